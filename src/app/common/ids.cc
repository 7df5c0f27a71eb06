#include "app/common/ids.h"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

#include "app/common/encoding.h"

namespace quorvia {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  return enc::hex_encode(b);
}

std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  out += '_';
  out += uuid4_hex().substr(0, 16);
  return out;
}

}  // namespace quorvia
