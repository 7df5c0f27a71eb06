// Password hashes: "pbkdf2_sha256$" + salt + "$" + digest (75 characters). The salt derives from the APP_SECRET
// setting itself (never the install secret), so changing APP_SECRET makes every stored hash fail to verify.
#pragma once

#include <string>
#include <string_view>

#include "app/config/settings.h"

namespace quorvia::security {

inline constexpr int kPasswordIterations = 120000;

// The first 16 lower-case hex digits of SHA-256 of the app_secret setting.
std::string password_salt(std::string_view app_secret);

std::string hash_password(std::string_view password, const config::Settings& settings);

// Recomputes the hash and compares the whole stored text in constant time.
bool verify_password(std::string_view password, std::string_view stored_hash, const config::Settings& settings);

// A hash of a random password made once per process under the first settings it is asked with (the cost of every
// hash is the same): a login for a name without account checks the given password against it, so that refusal
// takes as long as a wrong password. No password verifies against it.
const std::string& dummy_password_hash(const config::Settings& settings);

}  // namespace quorvia::security
