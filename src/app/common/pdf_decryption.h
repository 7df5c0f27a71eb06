// The standard security handler of PDF files, as far as the content scan needs it: the keys that decrypt the
// streams of a file (RC4 or AES), found from its /Encrypt dictionary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/pdf_lexer.h"

namespace quorvia::doctext::pdf {

// Stream decryption of the standard security handler with the empty user password (the PDF reader refuses the
// files that need another one before any scan).
struct Decryption {
  enum class Method { kNone, kRc4, kAes128, kAes256 } method = Method::kNone;
  std::string file_key;

  std::string object_key(int num, int gen) const;
};

// The decryption an /Encrypt dictionary names, given the first item of the trailer's /ID; none when it is not one
// of the standard security handler that the scan can read.
std::optional<Decryption> standard_decryption(const Obj& encrypt, std::string_view first_id);

}  // namespace quorvia::doctext::pdf
