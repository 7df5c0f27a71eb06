#include "app/security/install_secret.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::security {

namespace {

constexpr std::size_t kInstallSecretBytes = 48;

// Guards the first creation so that two threads finding no file agree on one value.
std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

const logging::Logger& security_log() {
  static const logging::Logger logger("tavrin.security");
  return logger;
}

std::filesystem::path secret_path(const std::filesystem::path& data_dir) {
  return data_dir / std::string(kInstallSecretFileName);
}

// nullopt: no file (or unreadable); "": an existing file holding only blanks.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  std::optional<std::string> content = fs::read_file(path);
  if (!content) return std::nullopt;
  return text::trim(*content);
}

std::string new_secret_value() { return enc::base64url_encode(random_bytes(kInstallSecretBytes), /*pad=*/false); }

std::string create_or_replace_locked(const std::filesystem::path& path) {
  std::optional<std::string> existing = read_trimmed(path);
  if (existing && !existing->empty()) return *existing;  // another thread created it while we waited
  const std::string value = new_secret_value();
  if (!existing && !fs::create_file_exclusive(path, value, 0600)) {
    // Another process won the race: its file is complete from the moment it appears.
    existing = read_trimmed(path);
    if (!existing) throw std::runtime_error("install-secret cannot be read: " + path.string());
    if (!existing->empty()) return *existing;
  }
  if (existing) {  // a file holding only blanks is replaced
    security_log().warning("install-secret 檔案存在但是空的,重新產生");
    fs::write_file_atomic(path, value, 0600);
  }
  security_log().info("已為這台安裝產生獨立加密金鑰:" + path.string());
  return value;
}

// What a stat tells of a file: a write in place changes its size or times, a replacement its inode too.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times advance by the kernel's coarse clock (a few milliseconds): two writes within one tick can leave
// the same times and size. Once the last change lies this far back, any later write stamps a later time.
bool settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec& last = stamp.ctime.tv_sec > stamp.mtime.tv_sec ? stamp.ctime : stamp.mtime;
  return now.tv_sec - last.tv_sec >= 2;  // whole seconds: at least one full second between
}

// What the calling thread last read, and the file as it was then.
struct KeptSecret {
  std::string data_dir;  // the context's folder, as given
  std::filesystem::path file;
  std::optional<FileStamp> stamp;  // set only for a value read from a settled file
  std::shared_ptr<const SecretKey> key;
};

}  // namespace

// OpenSSL's HMAC keyed once: a signature copies the keyed state and hashes only the message, where a fresh HMAC
// would set up the key (and look up the digest) every time.
struct SecretKey::Keyed {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;
  ~Keyed() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
};

SecretKey::SecretKey(std::string secret) : secret_(std::move(secret)), keyed_(std::make_unique<Keyed>()) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* key = secret_.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret_.data());
  keyed_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  keyed_->keyed = keyed_->mac != nullptr ? EVP_MAC_CTX_new(keyed_->mac) : nullptr;
  if (keyed_->keyed == nullptr || EVP_MAC_init(keyed_->keyed, key, secret_.size(), params) != 1) {
    throw std::runtime_error("HMAC key set-up failed");
  }
}

SecretKey::~SecretKey() = default;

std::array<unsigned char, 32> SecretKey::hmac_sha256(std::string_view message) const {
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_->keyed),
                                                                      &EVP_MAC_CTX_free);
  std::array<unsigned char, 32> out{};
  std::size_t n = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
    throw std::runtime_error("HMAC failed");
  }
  return out;
}

SecretContext production_secret_context() { return SecretContext(config::get_settings(), paths::user_data_dir()); }

std::string get_or_create_install_secret(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = secret_path(data_dir);
  if (std::optional<std::string> value = read_trimmed(path); value && !value->empty()) return *value;
  std::lock_guard<std::mutex> lock(creation_mutex());
  fs::ensure_dir(data_dir);
  return create_or_replace_locked(path);
}

std::string get_or_create_install_secret() { return get_or_create_install_secret(paths::user_data_dir()); }

std::string resolve_effective_secret(const std::string& configured, const std::filesystem::path& data_dir) {
  if (!configured.empty() && configured != config::kDefaultAppSecret) return configured;
  return get_or_create_install_secret(data_dir);
}

std::string resolve_effective_secret(const std::string& configured) {
  if (!configured.empty() && configured != config::kDefaultAppSecret) return configured;
  return get_or_create_install_secret();
}

std::string effective_secret(const SecretContext& ctx) { return effective_secret_key(ctx)->text(); }

std::shared_ptr<const SecretKey> effective_secret_key(const SecretContext& ctx) {
  if (!ctx.app_secret.empty() && ctx.app_secret != config::kDefaultAppSecret) {
    thread_local std::shared_ptr<const SecretKey> configured;
    if (!configured || configured->text() != ctx.app_secret) configured = std::make_shared<SecretKey>(ctx.app_secret);
    return configured;
  }
  thread_local KeptSecret kept;
  if (kept.data_dir != ctx.data_dir.native() || !kept.key) {
    kept = KeptSecret{ctx.data_dir.native(), secret_path(ctx.data_dir), std::nullopt, nullptr};
  } else if (kept.stamp && stamp_of(kept.file) == kept.stamp) {
    return kept.key;
  }
  // The stamps on both sides of the read tell that no write came between them.
  const std::optional<FileStamp> before = stamp_of(kept.file);
  std::string value = get_or_create_install_secret(ctx.data_dir);
  const std::optional<FileStamp> after = stamp_of(kept.file);
  if (!kept.key || kept.key->text() != value) kept.key = std::make_shared<SecretKey>(std::move(value));
  kept.stamp = before && after && before == after && settled(*after) ? after : std::nullopt;
  return kept.key;
}

}  // namespace quorvia::security
