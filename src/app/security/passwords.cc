/*
 * Hashes and verifies passwords with a salt rederived from the settings, not parsed from the
 * stored text, so verification is a fresh hash plus one comparison.
 */
#include "app/security/passwords.h"

#include "app/common/encoding.h"
#include "app/common/ids.h"

namespace quorvia::security {

std::string password_salt(std::string_view app_secret) { return enc::sha256_hex(app_secret).substr(0, 16); }

std::string hash_password(std::string_view password, const config::Settings& settings) {
  const std::string salt = password_salt(settings.app_secret);
  const std::string digest = enc::pbkdf2_sha256(password, salt, kPasswordIterations, 32);
  // Padding keeps the 32-byte digest at 44 characters, giving 14 + 16 + 1 + 44 = 75 in all.
  return "pbkdf2_sha256$" + salt + "$" + enc::base64url_encode(digest, /*pad=*/true);
}

bool verify_password(std::string_view password, std::string_view stored_hash, const config::Settings& settings) {
  return enc::constant_time_equals(hash_password(password, settings), stored_hash);
}

const std::string& dummy_password_hash(const config::Settings& settings) {
  static const std::string hash = hash_password(new_id("unknown-account"), settings);
  return hash;
}

}  // namespace quorvia::security
