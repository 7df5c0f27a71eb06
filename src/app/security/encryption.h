// Encryption of secrets stored in the database (model API keys, login credentials) as Fernet tokens keyed by
// the effective secret, and their masked display form.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/security/install_secret.h"

namespace quorvia::security {

inline constexpr const char* kSecretDecryptErrorText = "Secret cannot be decrypted with current APP_SECRET";

// A stored secret that the current key cannot open: another key, a damaged token or no token at all.
class SecretDecryptError : public std::invalid_argument {
 public:
  SecretDecryptError() : std::invalid_argument(kSecretDecryptErrorText) {}
};

// The 32-byte Fernet key: SHA-256 of the effective secret (first half HMAC key, second half AES key).
std::string fernet_key_bytes(const SecretContext& ctx);
// The same key as padded base64url text, the form Fernet libraries take.
std::string fernet_key_text(const SecretContext& ctx);

// Fernet token primitives over a raw 32-byte key. Tokens are written padded; decryption also accepts them
// unpadded and never checks their age. nullopt when the token does not open.
std::string fernet_encrypt(std::string_view key32, std::string_view plaintext, std::int64_t now_unix_seconds);
std::optional<std::string> fernet_decrypt(std::string_view key32, std::string_view token);

// The stored form of a secret text.
std::string encrypt_secret(std::string_view value, const SecretContext& ctx);
std::string encrypt_secret(std::string_view value);
// Empty gives empty; otherwise the plain text, or throws SecretDecryptError.
std::string decrypt_secret(std::string_view value, const SecretContext& ctx);
std::string decrypt_secret(std::string_view value);

// Empty gives empty; up to 8 characters "****"; else the first 3, "-****" and the last 4 characters.
std::string mask_secret(std::string_view value);

}  // namespace quorvia::security
