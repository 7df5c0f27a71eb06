// The keys of the standard security handler: the file's, from its /Encrypt dictionary, and each object's.
#include "app/common/pdf_decryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::doctext::pdf {
namespace {

// Derives the keys for encrypted PDF streams under the empty password. standard_decryption()
// settles the cipher from the dictionary, then computes the file key: for AES-256 by decrypting
// UE, otherwise by a chain of MD5 hashes over the pad, O, P and the first ID. object_key() turns
// that file key into the key of one object. A nullopt means that no decryption can be given, while
// a result with method kNone means that the streams are not encrypted.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Works on whole blocks: padding is off, so data whose size is no multiple of 16 fails at the
// final call and gives nullopt. The caller must pass 16 bytes of iv and a key of 16 or 32 bytes to
// suit `bits`, since only their pointers reach OpenSSL.
std::optional<std::string> aes_cbc(bool encrypt, int bits, std::string_view key, std::string_view iv,
                                   std::string_view data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::string out(data.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  const EVP_CIPHER* cipher = bits == 256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  bool ok =
      (encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, k, v) : EVP_DecryptInit_ex(ctx, cipher, nullptr, k, v)) == 1;
  // Has to come after the init and before the update. With padding on, encryption would add a
  // block, and decryption would check and strip the last one as if it were padding.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const int size = static_cast<int>(data.size());
  ok = ok && (encrypt ? EVP_EncryptUpdate(ctx, o, &n, in, size) : EVP_DecryptUpdate(ctx, o, &n, in, size)) == 1;
  ok = ok && (encrypt ? EVP_EncryptFinal_ex(ctx, o + n, &tail) : EVP_DecryptFinal_ex(ctx, o + n, &tail)) == 1;
  // Freed before the result is looked at, so a failure releases the context too.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The hash of revision 6 for the empty password.
std::string revision6_hash(std::string_view salt) {
  std::string k = digest(EVP_sha256(), salt);
  for (int round = 0;; ++round) {
    std::string block;
    // k is 32, 48 or 64 bytes long, depending on the hash picked last, so 64 copies of it are a
    // multiple of 16 each time, as aes_cbc() needs.
    block.reserve(64 * k.size());
    for (int i = 0; i < 64; ++i) block += k;
    const std::optional<std::string> e =
        aes_cbc(true, 128, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), block);
    if (!e) return {};
    int sum = 0;
    // 256 leaves 1 when divided by 3, so the sum of the bytes has the same remainder as the 16
    // bytes read as one large number.
    for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>((*e)[i]);
    const int pick = sum % 3;
    k = digest(pick == 0 ? EVP_sha256() : pick == 1 ? EVP_sha384() : EVP_sha512(), *e);
    // At least 64 rounds are run. Round 63 ends the loop if the last byte is at most 32, round 64
    // if it is at most 33, and by round 286 the bound is 255, which no byte exceeds.
    if (round >= 63 && static_cast<unsigned char>(e->back()) <= round - 31) break;
  }
  // The last hash may be 48 or 64 bytes long, but an AES-256 key takes 32.
  return k.substr(0, 32);
}

constexpr unsigned char kPasswordPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                            0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                            0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

}  // namespace

// Hashes the file key with three bytes of num and two of gen, lowest first: object 355 (0x163) of
// generation 0 adds 63 01 00 00 00. AES-256 uses the file key unchanged for each object.
std::string Decryption::object_key(int num, int gen) const {
  if (method == Method::kAes256) return file_key;
  std::string data = file_key;
  data += static_cast<char>(num & 0xFF);
  data += static_cast<char>((num >> 8) & 0xFF);
  data += static_cast<char>((num >> 16) & 0xFF);
  data += static_cast<char>(gen & 0xFF);
  data += static_cast<char>((gen >> 8) & 0xFF);
  if (method == Method::kAes128) data += "sAlT";
  // The salt does not count towards the length: a file key of 5 bytes gives 10, one of 16 would
  // give 21 and is held to the 16 that MD5 yields.
  return digest(EVP_md5(), data).substr(0, std::min<std::size_t>(file_key.size() + 5, 16));
}

std::optional<Decryption> standard_decryption(const Obj& encrypt, std::string_view first_id) {
  if (!encrypt.get("Filter") || !encrypt.get("Filter")->is_name("Standard")) return std::nullopt;
  // An entry of another kind counts as absent, here and in `text`, so the size checks further down
  // also catch a missing or mistyped string.
  const auto number = [&](std::string_view key, double fallback) {
    const Obj* v = encrypt.get(key);
    return v && v->kind == Obj::Kind::kNumber ? v->number : fallback;
  };
  const auto text = [&](std::string_view key) -> std::string {
    const Obj* v = encrypt.get(key);
    return v && v->kind == Obj::Kind::kString ? v->text : std::string();
  };
  const int v = static_cast<int>(number("V", 0));
  const int r = static_cast<int>(number("R", 0));
  Decryption out;
  if (v == 1 || v == 2) {
    out.method = Decryption::Method::kRc4;
  } else if (v == 4 || v == 5) {
    // The crypt filter that streams use.
    std::string stream_filter = "Identity";
    if (const Obj* stmf = encrypt.get("StmF"); stmf && stmf->kind == Obj::Kind::kName) stream_filter = stmf->text;
    // Not a failure: the method is still kNone, and the caller learns that streams need no key.
    if (stream_filter == "Identity") return out;
    const Obj* filters = encrypt.get("CF");
    const Obj* filter = filters ? filters->get(stream_filter) : nullptr;
    const Obj* cfm = filter ? filter->get("CFM") : nullptr;
    if (!cfm) return std::nullopt;
    if (cfm->is_name("V2")) {
      out.method = Decryption::Method::kRc4;
    } else if (cfm->is_name("AESV2")) {
      out.method = Decryption::Method::kAes128;
    } else if (cfm->is_name("AESV3")) {
      out.method = Decryption::Method::kAes256;
    } else if (cfm->is_name("None")) {
      return Decryption{};
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  const std::string o = text("O");
  const std::string u = text("U");
  if (out.method == Decryption::Method::kAes256) {
    const std::string ue = text("UE");
    // Checked before the cuts below: the salt for the key sits in bytes 40 to 47 of U, and
    // substr() throws when its start lies past the end.
    if (u.size() < 48 || ue.size() < 32) return std::nullopt;
    const std::string salt = u.substr(40, 8);
    const std::string intermediate = r >= 6 ? revision6_hash(salt) : digest(EVP_sha256(), salt);
    const std::string zero_iv(16, '\0');
    std::optional<std::string> key = aes_cbc(false, 256, intermediate, zero_iv, std::string_view(ue).substr(0, 32));
    if (!key || key->size() != 32) return std::nullopt;
    out.file_key = *key;
    return out;
  }
  if (o.size() < 32) return std::nullopt;
  // Revision 2 keys are 40 bits, crypt filters of version 4 always 128.
  const std::size_t key_bytes =
      r <= 2   ? 5
      : v == 4 ? 16
               : std::clamp<std::size_t>(static_cast<std::size_t>(std::max(number("Length", 40), 0.0)) / 8, 5, 16);
  // P is usually negative, and converting a negative double straight to an unsigned type is
  // undefined, hence the step through int64. -44 becomes 0xFFFFFFD4 and is hashed as D4 FF FF FF.
  const auto p = static_cast<std::uint32_t>(static_cast<std::int64_t>(number("P", 0)));
  std::string data(reinterpret_cast<const char*>(kPasswordPad), 32);
  data += o.substr(0, 32);
  for (int k = 0; k < 4; ++k) data += static_cast<char>((p >> (8 * k)) & 0xFF);
  data += first_id;
  const Obj* encrypt_metadata = encrypt.get("EncryptMetadata");
  // Only an explicit false adds these bytes; a missing entry counts as true.
  if (r >= 4 && encrypt_metadata && encrypt_metadata->kind == Obj::Kind::kBool && encrypt_metadata->number == 0) {
    data += std::string(4, '\xFF');
  }
  std::string hash = digest(EVP_md5(), data);
  if (r >= 3) {
    // Each round hashes just the first key_bytes of the last result, so the key length shapes the
    // outcome and is not merely a final cut.
    for (int k = 0; k < 50; ++k) hash = digest(EVP_md5(), std::string_view(hash).substr(0, key_bytes));
  }
  out.file_key = hash.substr(0, key_bytes);
  return out;
}

}  // namespace quorvia::doctext::pdf
