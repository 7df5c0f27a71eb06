/*
 * Turns bytes into base64, base64url, base32, hex and percent-encoded text and, base32 aside, back
 * again, and computes digests, HMACs and PBKDF2 keys through OpenSSL. Whole-text base64 decoding
 * has two steps: b64_decoded_size judges length and padding, then b64_decode_to checks the
 * characters while it writes, either to a new string or over the text itself. Base64StrictDecoder
 * does the same work on text that arrives in pieces, keeping the unfinished group between calls.
 * Malformed base64 or hex gives nullopt or false, a malformed percent escape is left as it stands,
 * and a failing OpenSSL call throws. Digests and keys are raw bytes unless the name says hex.
 */
#include "app/common/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quorvia::enc {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";  // escapes are written in upper case, as RFC 3986 advises

// Whole groups of three bytes are written as four characters into the sized result; a large file (tens of
// megabytes in an upload) is encoded at memory speed instead of a character append at a time.
std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  const std::size_t whole = n / 3 * 3;
  const std::size_t rest = n - whole;
  // The size must be exact, because the writes below go through a bare pointer. Five bytes give
  // one whole group and a rest of 2: 4 + 4 = 8 characters with padding, 4 + 3 = 7 without.
  std::string out(whole / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < whole; i += 3) {
    // Three bytes make one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // which gives 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v =
        static_cast<std::uint32_t>(p[i]) << 16 | static_cast<std::uint32_t>(p[i + 1]) << 8 | p[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  // The missing bytes count as zero bits. "M" gives the indexes 19 and 16, "TQ==" when padded;
  // "Ma" gives 19, 22 and 4, "TWE=".
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(p[whole]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(p[whole + 1]) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      *o++ = alphabet[(v >> 6) & 63];
    } else if (pad) {
      *o++ = '=';
    }
    // The last character of a padded group is "=" for either rest; with one byte left, the branch
    // above has already written the first "=".
    if (pad) *o++ = '=';
  }
  return out;
}

// The value of each character of an alphabet; kNotB64 for every other byte.
constexpr std::uint8_t kNotB64 = 0x80;
// Real values stay below 64 and never have the bit of kNotB64, so the decoders can OR four
// looked-up values and find a bad character with one test. Both tables are built at compile time.
constexpr std::array<std::uint8_t, 256> b64_values(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotB64;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kB64Values = b64_values(kB64);
constexpr std::array<std::uint8_t, 256> kB64UrlValues = b64_values(kB64Url);

// Padding is optional, but when present it must only be at the end and complete the last quantum. The bits a
// short last quantum leaves over are not looked at. The decoded length of `text`; npos when it is no base64.
std::size_t b64_decoded_size(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pads = 0;
  while (end > 0 && text[end - 1] == '=') {
    --end;
    ++pads;
  }
  if (pads > 2) return std::string_view::npos;
  const std::size_t rem = end % 4;
  if (rem == 1) return std::string_view::npos;  // one leftover character cannot carry a byte
  // Given padding must fill the group: "TQ==" passes and "TQ" passes without any, but "TQ=" has
  // three characters and is refused.
  if (pads > 0 && (end + pads) % 4 != 0) return std::string_view::npos;
  // Two leftover characters carry one byte and three carry two. "TWFuTQ==" has six characters
  // before the padding: 4 / 4 * 3 + 1 = 4 bytes.
  return (end - rem) / 4 * 3 + (rem == 0 ? 0 : rem - 1);
}

// Writes the decoded_size bytes of `text` (as b64_decoded_size gave them) from `o` on; false at a character outside
// the alphabet. Each group's four characters are read before its three bytes are written, so `o` may point into
// the text itself at or before its first character: the bytes land where the text was read.
bool b64_decode_to(std::string_view text, std::size_t decoded_size, char* o, bool url) {
  const std::array<std::uint8_t, 256>& values = url ? kB64UrlValues : kB64Values;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The groups are worked out again from the decoded size, so padding is never read as a
  // character. Four bytes mean one whole group and two more characters, five bytes one group and
  // three. A size from anywhere else could lead past the end of the text, as nothing here checks
  // it.
  const std::size_t whole = decoded_size / 3 * 4;
  const std::size_t rem = decoded_size % 3 == 0 ? 0 : decoded_size % 3 + 1;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
    if (((a | b | c | d) & kNotB64) != 0) return false;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  if (rem > 0) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < rem; ++i) {
      const std::uint32_t x = values[in[whole + i]];
      if ((x & kNotB64) != 0) return false;
      // The characters take the same places as in a full group, so the bytes come from the same
      // shifts. Leftover low bits drop out unseen: "TR" decodes to "M" just as "TQ" does.
      v |= x << (18 - 6 * i);
    }
    *o++ = static_cast<char>(v >> 16);
    if (rem == 3) *o++ = static_cast<char>(v >> 8);
  }
  return true;
}

// The output is sized before the characters are checked; a bad one discards the whole string, so
// no partial result gets out.
std::optional<std::string> b64_decode(std::string_view text, bool url) {
  const std::size_t size = b64_decoded_size(text);
  if (size == std::string_view::npos) return std::nullopt;
  std::string out(size, '\0');
  if (!b64_decode_to(text, size, out.data(), url)) return std::nullopt;
  return out;
}

// Returns -1 for anything but a hex digit, which callers must test before shifting. Both letter
// cases are read.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), buf.data(), &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  // The result is cut to the length the algorithm reports. It is binary and may hold zero bytes,
  // hence the explicit length.
  return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kB64, true); }
std::optional<std::string> base64_decode(std::string_view text) { return b64_decode(text, false); }
std::optional<std::string> base64_decode_strict(std::string_view text) {
  // With the length a multiple of four, padding can no longer be left out: "TQ" is refused here
  // though base64_decode reads it.
  if (text.size() % 4 != 0) return std::nullopt;
  return b64_decode(text, false);
}
// Decodes what starts at `from` and leaves only the decoded bytes: "abcd,TQ==" with from 5 becomes
// "M". This needs no second buffer for a large text. After false because of a bad character, the
// front of the string may already be overwritten, so the caller must not go on using it.
bool base64_decode_strict_in_place(std::string& text, std::size_t from) {
  if (from > text.size()) return false;
  const std::string_view encoded = std::string_view(text).substr(from);
  if (encoded.size() % 4 != 0) return false;
  const std::size_t size = b64_decoded_size(encoded);
  if (size == std::string_view::npos || !b64_decode_to(encoded, size, text.data(), false)) return false;
  // The string shrinks only now, since `encoded` is a view into its buffer and must stay valid
  // while it is being decoded.
  text.resize(size);
  return true;
}

// Takes one character into the current group. have_ counts the characters of the group, padding
// included, and pads_ the padding among them; bytes are appended only when the fourth arrives.
bool Base64StrictDecoder::put(unsigned char c, std::string& out) {
  // A padded group ends the text, so anything after it is refused, another "=" included.
  if (ended_) return false;
  if (c == '=') {
    if (have_ < 2) return false;  // a group needs two characters before its padding
    ++pads_;
  } else {
    if (pads_ > 0) return false;  // padding only at the end
    const std::uint32_t v = kB64Values[c];
    if ((v & kNotB64) != 0) return false;
    // The first character goes to the top six bits and each later one six bits lower; padding adds
    // nothing, so its bits stay zero.
    group_ |= v << (18 - 6 * have_);
  }
  if (++have_ < 4) return true;
  out += static_cast<char>(group_ >> 16);
  // A group gives three bytes less its padding: "TQ==" has two pads and yields only the first
  // byte, "TWE=" yields two.
  if (pads_ < 2) out += static_cast<char>(group_ >> 8);
  if (pads_ < 1) out += static_cast<char>(group_);
  ended_ = pads_ > 0;
  group_ = 0;
  have_ = 0;
  pads_ = 0;
  return true;
}

// Pieces may be split anywhere: "TW" and then "Fu" gives "Man" on the second call. Once a call has
// failed, all later ones fail too. Bytes appended to `out` before the bad character remain there,
// so the caller has to discard them.
bool Base64StrictDecoder::update(std::string_view chars, std::string& out) {
  if (failed_) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(chars.data());
  std::size_t i = 0;
  const std::size_t n = chars.size();
  // Character by character up to a group's start, then whole groups at memory speed, then the tail again.
  while (i < n && have_ != 0) {
    // The assignment records the failure and its negation is the false that is returned.
    if (!put(in[i++], out)) return !(failed_ = true);
  }
  // After a padded group the fast loop must not run, as it does not look at ended_; the characters
  // left go to put, which refuses them.
  if (!ended_) {
    // An index into the piece, not a count. Either have_ is 0 here or the piece is used up, and
    // then the loop has nothing to do.
    const std::size_t whole = i + (n - i) / 4 * 4;
    out.reserve(out.size() + (whole - i) / 4 * 3);
    for (; i < whole; i += 4) {
      const std::uint32_t a = kB64Values[in[i]], b = kB64Values[in[i + 1]], c = kB64Values[in[i + 2]],
                          d = kB64Values[in[i + 3]];
      if (((a | b | c | d) & kNotB64) != 0) break;  // padding or a fault: looked at one by one below
      const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
      const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
      out.append(bytes, 3);
    }
  }
  while (i < n) {
    if (!put(in[i++], out)) return !(failed_ = true);
  }
  return true;
}

// Must be asked after the last piece: update cannot know that a group it left open will never be
// filled. Empty input passes.
bool Base64StrictDecoder::finish() { return !failed_ && have_ == 0; }

std::string base64url_encode(std::string_view bytes, bool pad) { return b64_encode(bytes, kB64Url, pad); }
std::optional<std::string> base64url_decode(std::string_view text) { return b64_decode(text, true); }

std::string base32_encode(std::string_view bytes) {
  static constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits pile up at the low end and leave in fives from the top of the waiting ones. At most
    // four wait between bytes; older bits pushed upwards do no harm, because the index is masked.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // The last bits are filled up with zeros on the right. For "f" (0x66) the first five bits give
  // 12, "M"; the remaining 110 becomes 11000, 24, "Y", and padding makes it "MY======".
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    // One bad digit refuses the whole text, where percent_decode would keep it as written.
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }
std::string sha1(std::string_view bytes) { return digest(EVP_sha1(), bytes); }
std::string md5(std::string_view bytes) { return digest(EVP_md5(), bytes); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here. Freeing
    // null is allowed, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("digest failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("digest failed");
  }
}

// Ends the digest: no update may follow, and the object serves for one digest only.
std::string Sha256Stream::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), buf.data(), &len) != 1) {
    throw std::runtime_error("digest failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  // OpenSSL takes the key length as an int; a longer key would be cut by the cast below.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("HMAC key too long");
  }
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), buf.data(), &len) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // All lengths are passed to OpenSSL as int, so they are checked before the output is allocated.
  // A length of zero is valid and gives an empty string without calling OpenSSL.
  if (iterations < 1 || length > kMax || password.size() > kMax || salt.size() > kMax) {
    throw std::invalid_argument("invalid PBKDF2 parameters");
  }
  std::string out(length, '\0');
  if (length == 0) return out;
  static const unsigned char kEmpty = 0;
  const auto* salt_p = salt.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(salt.data());
  const char* pw_p = password.empty() ? "" : password.data();
  if (PKCS5_PBKDF2_HMAC(pw_p, static_cast<int>(password.size()), salt_p, static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Different lengths are told apart at once, so only the length can show in the time taken; for
  // equal lengths the time does not depend on where the first difference is.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the "%", so "%4" at the end of the text is copied as it
    // is, and so is "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        // Skips the two digits, so decoded output is not decoded again: "%2541" becomes "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only letters and digits pass by themselves; "-", ".", "_" and "~" are escaped too unless
    // `keep` lists them.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Bytes of multibyte characters are escaped whatever `keep` holds, one escape per byte: "中"
    // becomes "%E4%B8%AD".
    if (unreserved || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

}  // namespace quorvia::enc
