/*
 * Turns secrets into Fernet tokens and back. The effective secret is hashed to 32 bytes, of which
 * the first 16 key the HMAC and the last 16 key AES-128-CBC. Encryption builds version, timestamp,
 * IV and ciphertext, appends a MAC over all of them and encodes the result; decryption checks
 * layout and MAC before it runs the cipher. The primitives report a token that does not open as
 * nullopt, which decrypt_secret turns into SecretDecryptError.
 */
#include "app/security/encryption.h"

#include <openssl/evp.h>

#include <memory>

#include "app/common/encoding.h"
#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/common/time.h"

namespace quorvia::security {

namespace {

constexpr unsigned char kFernetVersion = 0x80;
constexpr std::size_t kHeaderBytes = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kBlockBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs both directions with OpenSSL's default PKCS#7 padding. When decrypting, the final call also
// fails on bad padding, which gives nullopt.
std::optional<std::string> aes128_cbc(bool encrypt, std::string_view key16, std::string_view iv16,
                                      std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  // Padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes of input encrypt to 32,
  // empty input to 16. The real length is set at the end.
  std::string out(input.size() + kBlockBytes, '\0');
  int len1 = 0;
  int len2 = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key16), bytes(iv16), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), bytes(out), &len1, bytes(input), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + len1, &len2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

std::string fernet_key_bytes(const SecretContext& ctx) { return enc::sha256(effective_secret(ctx)); }

std::string fernet_key_text(const SecretContext& ctx) {
  return enc::base64url_encode(fernet_key_bytes(ctx), /*pad=*/true);
}

std::string fernet_encrypt(std::string_view key32, std::string_view plaintext, std::int64_t now_unix_seconds) {
  if (key32.size() != 32) throw std::invalid_argument("a Fernet key has 32 bytes");
  const std::string_view mac_key = key32.substr(0, 16);
  const std::string_view aes_key = key32.substr(16, 16);
  std::string token;
  token.reserve(kHeaderBytes + plaintext.size() + kBlockBytes + kMacBytes);
  token.push_back(static_cast<char>(kFernetVersion));
  const auto ts = static_cast<std::uint64_t>(now_unix_seconds);
  // Big-endian, highest byte first: 1700000000 is written as 00 00 00 00 65 53 F1 00.
  for (int i = 7; i >= 0; --i) token.push_back(static_cast<char>((ts >> (8 * i)) & 0xff));
  // A fresh IV for each token, so equal plaintexts do not give equal tokens.
  const std::string iv = random_bytes(16);
  token += iv;
  std::optional<std::string> ciphertext = aes128_cbc(true, aes_key, iv, plaintext);
  if (!ciphertext) throw std::runtime_error("AES encryption failed");
  token += *ciphertext;
  // The MAC is computed over everything so far before it is appended, so it covers the header as
  // well as the ciphertext.
  token += enc::hmac_sha256(mac_key, token);
  return enc::base64url_encode(token, /*pad=*/true);
}

std::optional<std::string> fernet_decrypt(std::string_view key32, std::string_view token) {
  if (key32.size() != 32) return std::nullopt;
  std::optional<std::string> raw = enc::base64url_decode(token);
  // The smallest token is 25 + 16 + 32 = 73 bytes, since even an empty plaintext fills one block.
  // The size test must come first: it protects the read of byte 0 and keeps the unsigned
  // subtraction from wrapping.
  if (!raw || raw->size() < kHeaderBytes + kBlockBytes + kMacBytes ||
      static_cast<unsigned char>((*raw)[0]) != kFernetVersion ||
      (raw->size() - kHeaderBytes - kMacBytes) % kBlockBytes != 0) {
    return std::nullopt;
  }
  const std::string_view data(*raw);
  const std::string_view signed_part = data.substr(0, data.size() - kMacBytes);
  const std::string expected_mac = enc::hmac_sha256(key32.substr(0, 16), signed_part);
  // Checked before decrypting, so altered data never reaches the cipher or its padding check.
  if (!enc::constant_time_equals(expected_mac, data.substr(data.size() - kMacBytes))) return std::nullopt;
  // The IV starts at byte 9, after one version byte and eight timestamp bytes.
  return aes128_cbc(false, key32.substr(16, 16), data.substr(9, 16), signed_part.substr(kHeaderBytes));
}

std::string encrypt_secret(std::string_view value, const SecretContext& ctx) {
  return fernet_encrypt(fernet_key_bytes(ctx), value, timefmt::now_unix_seconds());
}

std::string encrypt_secret(std::string_view value) { return encrypt_secret(value, production_secret_context()); }

std::string decrypt_secret(std::string_view value, const SecretContext& ctx) {
  // Returns before the key is derived, so an empty value never causes an install secret to be
  // created.
  if (value.empty()) return "";
  std::optional<std::string> plain = fernet_decrypt(fernet_key_bytes(ctx), value);
  if (!plain) throw SecretDecryptError();
  return *plain;
}

std::string decrypt_secret(std::string_view value) {
  if (value.empty()) return "";
  return decrypt_secret(value, production_secret_context());
}

std::string mask_secret(std::string_view value) {
  if (value.empty()) return "";
  // Lengths count characters, not bytes. At nine characters, the shortest value shown in part, two
  // stay hidden.
  if (text::length(value) <= 8) return "****";
  return text::head(value, 3) + "-****" + text::tail(value, 4);
}

}  // namespace quorvia::security
