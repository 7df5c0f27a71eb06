// The per-installation secret and the effective secret that keys tokens, the internal-service token and the
// encryption of stored secrets. The secret lives only in the file `install-secret` of the data folder, which is
// read again at every use: deleting it (or moving APP_SECRET to or from its default) voids every token and
// every stored secret.
#pragma once

#include <filesystem>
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

}  // namespace quorvia::security
