/*
 * Checks the encryption functions by round trips, by refusals and against Python's cryptography
 * package, which serves as an independent Fernet implementation. Each encryption test has its own
 * temporary folder, so whether an install secret file appears there depends on that test alone.
 */
#include "app/security/encryption.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/encoding.h"
#include "app/testing/python.h"
#include "app/testing/temp_dir.h"

namespace quorvia::security {
namespace {

using testing::run_python;
using testing::TempDir;

// Both scripts pass the plaintext as hex, so non-ASCII text crosses the command line and standard
// output unchanged.
constexpr const char* kDecryptWithPython =
    "import sys\n"
    "from cryptography.fernet import Fernet\n"
    "sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).hex())\n";
constexpr const char* kEncryptWithPython =
    "import sys\n"
    "from cryptography.fernet import Fernet\n"
    "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(bytes.fromhex(sys.argv[2])).decode())\n";

TEST(EncryptionTest, RoundTripUnderConfiguredSecret) {
  TempDir dir;
  SecretContext ctx("configured-secret", dir.path());
  for (std::string plain : {"", "x", "sk-0123456789abcdef", "中文密鑰🔑 with 16+ bytes of text"}) {
    const std::string token = encrypt_secret(plain, ctx);
    EXPECT_EQ(token.size() % 4, 0u) << "tokens are written padded";
    EXPECT_EQ(decrypt_secret(token, ctx), plain);
  }
  // An empty stored value is not a token, yet it reads as empty instead of throwing.
  EXPECT_EQ(decrypt_secret("", ctx), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "install-secret"));
}

TEST(EncryptionTest, KeyIsSha256OfEffectiveSecret) {
  TempDir dir;
  SecretContext ctx("configured-secret", dir.path());
  EXPECT_EQ(fernet_key_bytes(ctx), enc::sha256("configured-secret"));
  // 32 bytes in padded base64 take 44 characters.
  EXPECT_EQ(fernet_key_text(ctx).size(), 44u);
}

TEST(EncryptionTest, DefaultSettingCreatesInstallSecretOnFirstEncryption) {
  TempDir dir;
  SecretContext ctx(std::string(config::kDefaultAppSecret), dir.path());
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "install-secret"));
  const std::string token = encrypt_secret("api-key", ctx);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "install-secret"));
  // The file now exists, so this reads the stored value and shows that the key was derived from
  // it.
  EXPECT_EQ(fernet_key_bytes(ctx), enc::sha256(get_or_create_install_secret(dir.path())));
  // A second start of the program reads the same file and still opens the token.
  EXPECT_EQ(decrypt_secret(token, SecretContext("", dir.path())), "api-key");
}

TEST(EncryptionTest, AcceptsUnpaddedTokens) {
  TempDir dir;
  SecretContext ctx("configured-secret", dir.path());
  // The raw token is 25 + 16 + 32 = 73 bytes, which encodes to 100 characters ending in two '='
  // signs; 98 remain once they are removed.
  std::string token = encrypt_secret("abc", ctx);
  while (!token.empty() && token.back() == '=') token.pop_back();
  EXPECT_EQ(decrypt_secret(token, ctx), "abc");
}

TEST(EncryptionTest, RefusalsCarryTheDecryptErrorText) {
  TempDir dir;
  SecretContext ctx("configured-secret", dir.path());
  const std::string token = encrypt_secret("sk-live", ctx);
  std::string damaged = token;
  // Swaps in a different letter whatever was there. Position 30 falls within the IV, which the MAC
  // covers. The shortened case below keeps 92 of 100 characters, or 69 bytes, under the 73-byte
  // minimum.
  damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      encrypt_secret("sk-live", SecretContext("another-secret", dir.path())),  // another key
      damaged,
      token.substr(0, token.size() - 8),
      "not a token",
      "plain-api-key",
  };
  for (const std::string& bad : cases) {
    try {
      decrypt_secret(bad, ctx);
      ADD_FAILURE() << "decrypted: " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Secret cannot be decrypted with current APP_SECRET");
      // Callers may catch the general type, but the thrown object must still be the specific one.
      EXPECT_NE(dynamic_cast<const SecretDecryptError*>(&e), nullptr);
    }
  }
}

TEST(EncryptionTest, InteroperatesWithPythonCryptography) {
  TempDir dir;
  SecretContext ctx("cross-check-secret", dir.path());
  const std::string key = fernet_key_text(ctx);
  // The sizes cover an empty text, exactly one block, which gains a whole block of padding,
  // multi-byte characters and many blocks.
  for (std::string plain :
       {std::string(), std::string(16, 'a'), std::string("中文與 emoji 🔐 key"), std::string(1000, '\x7f')}) {
    // The fixed, long past timestamp does no harm: Python's decrypt checks the age only when given
    // a ttl.
    const std::string ours = fernet_encrypt(fernet_key_bytes(ctx), plain, 1700000000);
    EXPECT_EQ(run_python({"-c", kDecryptWithPython, key, ours}), enc::hex_encode(plain));
    const std::string theirs = run_python({"-c", kEncryptWithPython, key, enc::hex_encode(plain)});
    EXPECT_EQ(decrypt_secret(theirs, ctx), plain);
  }
}

// The limit lies between eight and nine characters. The Chinese rows show that characters count:
// eight of them take 24 bytes and are still fully masked.
TEST(MaskSecretTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "****"},
      {"abcdefgh", "****"},
      {"abcdefghi", "abc-****fghi"},
      {"sk-1234567890abcd", "sk--****abcd"},
      {"密鑰一二三四五六", "****"},
      {"密鑰一二三四五六七", "密鑰一-****四五六七"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_secret(in), want) << in;
}

}  // namespace
}  // namespace quorvia::security
