// Byte encodings and digests shared by every subsystem (OpenSSL behind them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::enc {

std::string base64_encode(std::string_view bytes);                   // standard alphabet, padded
std::optional<std::string> base64_decode(std::string_view text);     // padding optional; nullopt if invalid
// The strict form for uploads: standard alphabet, padding required (whole quanta), no white space or line break.
std::optional<std::string> base64_decode_strict(std::string_view text);
// The same decoding of text[from..] written over `text` itself, which becomes the bytes: a large upload is decoded
// without a second buffer. False when that part is no such base64 (or `from` lies past the end); `text` is then
// left in an unspecified state.
bool base64_decode_strict_in_place(std::string& text, std::size_t from = 0);
// The strict decoding above, of a text handed in piece by piece (an upload read where it was received): each
// piece's bytes are appended to `out` as far as its whole groups go. The same texts are accepted and give the same
// bytes as base64_decode_strict.
class Base64StrictDecoder {
 public:
  // False at the first character that a strict base64 text cannot have at its place; the decoder stays failed.
  bool update(std::string_view chars, std::string& out);
  // False when the characters seen do not end a strict base64 text (a group left short, or an earlier fault).
  bool finish();

 private:
  bool put(unsigned char c, std::string& out);

  std::uint32_t group_ = 0;  // the values of the group's characters so far, six bits each
  int have_ = 0;             // characters of the group so far, padding included
  int pads_ = 0;             // '=' in the group
  bool ended_ = false;       // a padded group was complete: nothing may follow
  bool failed_ = false;
};
std::string base64url_encode(std::string_view bytes, bool pad);      // "-_" alphabet
std::optional<std::string> base64url_decode(std::string_view text);  // padding optional; nullopt if invalid
std::string base32_encode(std::string_view bytes);                   // RFC 4648, padded
std::string hex_encode(std::string_view bytes);                      // lower case
std::optional<std::string> hex_decode(std::string_view text);

std::string sha256(std::string_view bytes);  // raw 32 bytes
std::string sha1(std::string_view bytes);    // raw 20 bytes
std::string md5(std::string_view bytes);     // raw 16 bytes
std::string sha256_hex(std::string_view bytes);

// SHA-256 over data handed in piece by piece (files read in chunks, never held whole).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything handed in, as lower-case hex; the stream is used up afterwards.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};
std::string hmac_sha256(std::string_view key, std::string_view message);  // raw 32 bytes
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);
// Constant-time comparison of two byte strings (false when the lengths differ).
bool constant_time_equals(std::string_view a, std::string_view b);

// Percent-decoding of URL text ("+" is left as it is).
std::string percent_decode(std::string_view text);
std::string percent_encode(std::string_view text, std::string_view keep = "-._~");

}  // namespace quorvia::enc
