/*
 * Pins the stored password format to fixed texts and checks what verification refuses. The fixed
 * texts matter because hashes already stored must keep verifying: a change to the salt, iteration
 * count or encoding fails here.
 */
#include "app/security/passwords.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvia::security {
namespace {

config::Settings settings_with_secret(std::string secret) {
  config::Settings s;
  s.app_secret = std::move(secret);
  return s;
}

// Expected texts computed once with Debian's python3 (hashlib.pbkdf2_hmac, base64.urlsafe_b64encode).
TEST(PasswordsTest, MatchesKnownAnswers) {
  struct Case {
    std::string app_secret, password, hash;
  };
  // The first three share a salt because they share the app secret; the last changes the secret
  // and with it both salt and digest. Non-ASCII text and an empty password are hashed like any
  // other bytes.
  const Case cases[] = {
      {config::kDefaultAppSecret, "vrmq",
       "pbkdf2_sha256$35456921f93d4b9f$gxUPnMf7mFNwvXfk5UDmfXF4n1lkWFDJG7YpckbtA-8="},
      {config::kDefaultAppSecret, "密碼Pässword!",
       "pbkdf2_sha256$35456921f93d4b9f$9saiV38eMHC0ttcxrXQYaYPXoYVrjvONMUW_gnTjZ-U="},
      {config::kDefaultAppSecret, "", "pbkdf2_sha256$35456921f93d4b9f$N-7vgH3VVL-_ivrTFVkq7qlBZJNciysQJgNwH_TScG0="},
      {"custom-secret-值", "vrmq", "pbkdf2_sha256$f1101546dcfeaa40$gYWaYttxR70BSsVPyU0e0544F3OdqYyFIC6_ltDOAn8="},
  };
  for (const Case& c : cases) {
    const config::Settings s = settings_with_secret(c.app_secret);
    const std::string hash = hash_password(c.password, s);
    EXPECT_EQ(hash, c.hash) << c.password;
    EXPECT_EQ(hash.size(), 75u);
    EXPECT_TRUE(verify_password(c.password, c.hash, s));
  }
}

TEST(PasswordsTest, VerifyRefusesWrongPasswordOtherSecretAndAlteredText) {
  const config::Settings s = settings_with_secret(config::kDefaultAppSecret);
  const std::string hash = "pbkdf2_sha256$35456921f93d4b9f$gxUPnMf7mFNwvXfk5UDmfXF4n1lkWFDJG7YpckbtA-8=";
  EXPECT_FALSE(verify_password("vrmQ", hash, s));
  // The right password fails here because the other secret yields another salt.
  EXPECT_FALSE(verify_password("vrmq", hash, settings_with_secret("changed")));
  // Dropping the 75th character removes just the final '=', and even that must be refused.
  EXPECT_FALSE(verify_password("vrmq", hash.substr(0, 74), s));
  EXPECT_FALSE(verify_password("vrmq", "", s));
}

}  // namespace
}  // namespace quorvia::security
