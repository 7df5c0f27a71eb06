/*
 * Tests two separate guards: the list of accepted host names, and the token that internal services
 * present. The token is derived from the effective secret alone, so equal contexts must agree on
 * it and different secrets must not.
 */
#include "app/security/host_guard.h"

#include <gtest/gtest.h>

#include "app/http/errors.h"
#include "app/security/internal_service.h"
#include "app/testing/temp_dir.h"

namespace quorvia::security {
namespace {

TEST(HostGuardTest, AllowedHostNames) {
  using Names = std::vector<std::string>;
  const Names loopback = {"localhost", "127.0.0.1", "::1", "[::1]"};
  Names with_private = loopback;
  with_private.push_back("192.168.1.20");
  // The padded address must come out trimmed, and blanks alone count as empty.
  const std::pair<std::string, Names> cases[] = {
      {"0.0.0.0", loopback},   {" 192.168.1.20 ", with_private},
      {"localhost", loopback}, {"[::1]", loopback},
      {"", loopback},          {"   ", loopback},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(allowed_host_names(host), want) << "'" << host << "'";
}

TEST(InternalServiceTest, TokenIsHexHmacUnderEffectiveSecretAndChecked) {
  testing::TempDir dir;
  const SecretContext ctx("configured-secret", dir.path());
  const std::string token = internal_service_token(ctx);
  // A 32-byte HMAC written as hex has 64 digits.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, internal_service_token(SecretContext("other-secret", dir.path())));
  EXPECT_NO_THROW(require_internal_service(token, ctx));

  // Besides a missing and an empty header, this tries one digit too few, one too many, and a
  // well-formed token made under another secret. All must get the same answer.
  const std::optional<std::string> refused[] = {std::nullopt, "", token.substr(1), token + "0",
                                                internal_service_token(SecretContext("other-secret", dir.path()))};
  for (const auto& header : refused) {
    try {
      require_internal_service(header, ctx);
      ADD_FAILURE() << "accepted " << header.value_or("<none>");
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_EQ(e.detail(), "Internal service authentication required");
    }
  }
}

TEST(InternalServiceTest, DefaultSettingUsesInstallSecret) {
  testing::TempDir dir;
  const std::string token = internal_service_token(SecretContext(std::string(config::kDefaultAppSecret), dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "install-secret"));
  // An empty setting resolves to the install secret just as the built-in default does, so this
  // call reads the file created by the first and gives the same token.
  EXPECT_EQ(token, internal_service_token(SecretContext("", dir.path())));
}

}  // namespace
}  // namespace quorvia::security
