#include "app/security/install_secret.h"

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

}  // namespace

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
  if (!configured.empty() && configured != config::DEFAULT_APP_SECRET) return configured;
  return get_or_create_install_secret(data_dir);
}

std::string resolve_effective_secret(const std::string& configured) {
  if (!configured.empty() && configured != config::DEFAULT_APP_SECRET) return configured;
  return get_or_create_install_secret();
}

std::string effective_secret(const SecretContext& ctx) {
  return resolve_effective_secret(ctx.app_secret, ctx.data_dir);
}

}  // namespace quorvia::security
