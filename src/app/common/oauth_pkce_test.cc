/*
 * Checks the login helpers against fixed strings where the output is determined, and against
 * length, alphabet and uniqueness where it is random. Each test calls the functions directly and
 * shares nothing with the others, so they can run in any order. The URL tests compare whole
 * strings, so a change in parameter order or escaping fails them.
 */
#include "app/common/oauth_pkce.h"

#include <gtest/gtest.h>

#include <set>

#include "app/common/encoding.h"

namespace quorvia::oauth {
namespace {

TEST(OAuthPkce, KnownValues) {
  // RFC 7636 Appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // SHA-256 of "abc" begins with the bytes BA 78 16. Their first 20 bits, 10111 01001 11100 00001,
  // are 23, 9, 28 and 1, which base32 writes as X, J, 4 and B.
  EXPECT_EQ(verification_code_from_state("abc"), "XJ4B");
}

TEST(OAuthPkce, GeneratedPairsAndStatesHaveTheirShapeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const PkceCodes pkce = generate_pkce();
    EXPECT_EQ(pkce.code_verifier.size(), 86u);
    EXPECT_EQ(pkce.code_challenge.size(), 43u);
    EXPECT_EQ(pkce.code_challenge, pkce_challenge(pkce.code_verifier));
    EXPECT_EQ(enc::base64url_decode(pkce.code_verifier)->size(), 64u);
    const std::string state = generate_state();
    EXPECT_EQ(state.size(), 43u);
    EXPECT_EQ(state.find_first_of("=+/"), std::string::npos);
    const std::string code = verification_code_from_state(state);
    EXPECT_EQ(code.size(), 4u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << code;
    seen.insert(pkce.code_verifier);
    seen.insert(state);
  }
  // Eight rounds add one verifier and one state each; a repeated value would leave fewer than 16
  // in the set.
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_TRUE(states_equal("abc", "abc"));
  EXPECT_FALSE(states_equal("abc", "abd"));
  // The first string is a prefix of the second, which catches a comparison that stops at the
  // shorter length.
  EXPECT_FALSE(states_equal("abc", "abc\xC3\xA9"));
}

TEST(OAuthPkce, AuthorizeUrlHasItsParametersInOrder) {
  const PkceCodes pkce{"verifier", "challenge"};
  // The base ends in "/" to show that no double slash appears before "api". The space in the scope
  // must come out as "+".
  EXPECT_EQ(build_authorize_url("https://store.example/", "http://127.0.0.1:5173/api/store/oauth/callback", pkce, "st"),
            "https://store.example/api/auth/oauth2/authorize?client_id=quorvia-desktop&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5173%2Fapi%2Fstore%2Foauth%2Fcallback&state=st"
            "&code_challenge=challenge&code_challenge_method=S256&scope=packs%3Aread+offline_access&prompt=consent");
}

TEST(OAuthPkce, LoopbackHostsAndRedirectUris) {
  for (const char* yes : {"127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(yes)) << yes;
  for (const char* no : {"", "localhost", "127.0.0.2", "[127.0.0.1", "example.com", "[]"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
  EXPECT_EQ(build_redirect_uri("::1", 5173), "http://[::1]:5173/api/store/oauth/callback");
  EXPECT_EQ(build_redirect_uri("[::1]", 5173), "http://[::1]:5173/api/store/oauth/callback");
  EXPECT_EQ(build_redirect_uri("127.0.0.1", 80), "http://127.0.0.1:80/api/store/oauth/callback");
}

TEST(OAuthPkce, LoggedUrlsHideEverySecretValue) {
  struct Case {
    const char* url;
    const char* logged;
  };
  // The expected text is re-encoded, so "<redacted>" appears as "%3Credacted%3E". "Refresh_Token"
  // matches despite its capitals and keeps its spelling, "bare" gains a "=", and "a+b" survives
  // being decoded to a space and encoded again.
  const Case cases[] = {
      {"http://127.0.0.1:5173/api/store/oauth/callback?code=c0de&state=s7&iss=https%3A%2F%2Fstore.example",
       "http://127.0.0.1:5173/api/store/oauth/callback?code=%3Credacted%3E&state=%3Credacted%3E"
       "&iss=https%3A%2F%2Fstore.example"},
      {"https://x.example/p", "https://x.example/p"},
      {"https://x.example/p#access_token=t", "https://x.example/p#access_token=t"},
      {"https://x.example/p?Refresh_Token=r&blank=&bare#frag",
       "https://x.example/p?Refresh_Token=%3Credacted%3E&blank=&bare="},
      {"https://x.example/p?api_key=k&id_token=i&client_secret=c&code_verifier=v&subject_token=s"
       "&requested_token=q&key=k&token=t&access_token=a&q=a+b",
       "https://x.example/p?api_key=%3Credacted%3E&id_token=%3Credacted%3E&client_secret=%3Credacted%3E"
       "&code_verifier=%3Credacted%3E&subject_token=%3Credacted%3E&requested_token=%3Credacted%3E"
       "&key=%3Credacted%3E&token=%3Credacted%3E&access_token=%3Credacted%3E&q=a+b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_url_for_logging(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace quorvia::oauth
