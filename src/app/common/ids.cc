#include "app/common/ids.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "app/common/encoding.h"

namespace quorvia {

namespace {

// A fork copies every buffer below into the child; the child must not hand out the ids its parent will.
std::atomic<unsigned> fork_generation{0};

unsigned current_generation() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

void fill_secure(unsigned char* out, std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) || RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

// Ids are drawn by the million while documents are ingested; one call into the secure source per id costs more
// than the rest of making it, so each thread draws a block at a time and hands it out in order.
class RandomPool {
 public:
  void take(unsigned char* out, std::size_t n) {
    const unsigned generation = current_generation();
    if (generation != generation_) {
      used_ = kSize;
      generation_ = generation;
    }
    if (kSize - used_ < n) {
      fill_secure(bytes_, kSize);
      used_ = 0;
    }
    std::memcpy(out, bytes_ + used_, n);
    std::memset(bytes_ + used_, 0, n);  // handed out once only
    used_ += n;
  }

 private:
  static constexpr std::size_t kSize = 4096;
  unsigned char bytes_[kSize] = {};
  std::size_t used_ = kSize;
  unsigned generation_ = 0;
};

void pooled_random(unsigned char* out, std::size_t n) {
  thread_local RandomPool pool;
  pool.take(out, n);
}

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  fill_secure(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string uuid4_hex() {
  unsigned char b[16];
  pooled_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hex_of(b, sizeof b);
}

std::string new_id(std::string_view prefix) {
  // The first 16 hex digits of a version-4 UUID: its first 8 bytes, the version in the 7th.
  unsigned char b[8];
  pooled_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  std::string out;
  out.reserve(prefix.size() + 1 + 2 * sizeof b);
  out += prefix;
  out += '_';
  out += hex_of(b, sizeof b);
  return out;
}

}  // namespace quorvia
