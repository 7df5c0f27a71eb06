// The per-installation secret and the effective secret that keys tokens, the internal-service token and the
// encryption of stored secrets. The secret lives only in the file `install-secret` of the data folder, which is
// looked at again at every use: deleting it (or moving APP_SECRET to or from its default) voids every token and
// every stored secret, and a value another process writes there is used from the next call on.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/config/settings.h"

namespace quorvia::security {

inline constexpr std::string_view kInstallSecretFileName = "install-secret";

// What every secret-dependent function needs: the APP_SECRET setting and the folder that holds install-secret.
// Tests build their own; production code uses production_secret_context().
struct SecretContext {
  std::string app_secret;
  std::filesystem::path data_dir;

  SecretContext(const config::Settings& settings, std::filesystem::path data_dir)
      : app_secret(settings.app_secret), data_dir(std::move(data_dir)) {}
  SecretContext(std::string app_secret, std::filesystem::path data_dir)
      : app_secret(std::move(app_secret)), data_dir(std::move(data_dir)) {}
};

// get_settings() and paths::user_data_dir().
SecretContext production_secret_context();

// The trimmed content of `data_dir`/install-secret. A missing file is created owner-only from the start with
// 48 random bytes as unpadded base64url (64 characters); an empty one is replaced with a warning. Concurrent
// first calls, in this process or in others, all end up with the one value that reached the file.
// Throws std::system_error / std::runtime_error when the folder or the file cannot be written or read.
std::string get_or_create_install_secret(const std::filesystem::path& data_dir);
std::string get_or_create_install_secret();

// `configured` when it is non-empty and not the built-in default, else the install secret (created on demand).
std::string resolve_effective_secret(const std::string& configured, const std::filesystem::path& data_dir);
std::string resolve_effective_secret(const std::string& configured);
std::string effective_secret(const SecretContext& ctx);

// An effective secret with its HMAC-SHA256 key prepared once, for the callers that sign with it on every request.
class SecretKey {
 public:
  explicit SecretKey(std::string secret);
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  const std::string& text() const { return secret_; }
  // HMAC-SHA256 of `message` under the secret: the same 32 bytes as enc::hmac_sha256(text(), message).
  std::array<unsigned char, 32> hmac_sha256(std::string_view message) const;

 private:
  struct Keyed;
  std::string secret_;
  std::unique_ptr<Keyed> keyed_;
};

// The effective secret of `ctx` as effective_secret() gives it, kept by the calling thread between calls while
// install-secret stays the same file with the same size and times (one stat per call instead of reading it).
// A value seen while the file's last change is still recent enough to share its time stamp with a later one
// is read again on every call until it settles, so a rewrite is never taken for the value it replaced.
std::shared_ptr<const SecretKey> effective_secret_key(const SecretContext& ctx);

}  // namespace quorvia::security
