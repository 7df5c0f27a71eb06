// The decoding of a PDF stream for the content scan, as a chain of stages that each pass what they decode on to
// the next through a fixed buffer: the filters a content stream may name (Flate, ASCIIHex, ASCII85, RunLength,
// LZW) and the stream ciphers of the standard security handler (RC4, AES). No stage ever holds a whole stream.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvia::doctext::pdf {

inline constexpr std::size_t kChunk = 64 << 10;

// A stage of a stream's decoding; put() answers false once nothing more is wanted.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool put(const unsigned char* p, std::size_t n) = 0;
  virtual void finish() {}
};

class FlateDecoder : public Sink {
 public:
  explicit FlateDecoder(Sink& next);
  ~FlateDecoder() override;
  bool put(const unsigned char* p, std::size_t n) override;

 private:
  Sink& next_;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
  std::array<unsigned char, kChunk> out_{};
};

// A decoder that takes its input byte by byte and passes its output on through a small buffer.
class BufferedDecoder : public Sink {
 public:
  explicit BufferedDecoder(Sink& next) : next_(next) {}

  bool put(const unsigned char* p, std::size_t n) override;
  void finish() override;

 protected:
  // One input byte; false once nothing more is wanted.
  virtual bool take(unsigned char c) = 0;

  bool emit(unsigned char c);
  bool flush();

  bool done_ = false;  // the end of the data was read

 private:
  Sink& next_;
  std::array<unsigned char, 4096> out_{};
  std::size_t used_ = 0;
};

class AsciiHexDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 private:
  bool take(unsigned char c) override;

  int high_ = -1;
};

class Ascii85Decoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

  void finish() override;

 private:
  bool take(unsigned char c) override;

  std::uint64_t group_ = 0;
  int count_ = 0;
};

class RunLengthDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 private:
  bool take(unsigned char c) override;

  int literal_left_ = 0;
  int repeat_next_ = 0;
};

class LzwDecoder : public BufferedDecoder {
 public:
  LzwDecoder(Sink& next, bool early);

 private:
  bool take(unsigned char c) override;
  void reset();
  bool decode(int code);
  // The code's bytes, last first, into stack_; its length.
  int write_string(int code);

  bool early_;
  std::uint64_t bits_ = 0;
  int held_ = 0;
  int width_ = 9;
  int next_code_ = 258;
  int previous_ = -1;
  unsigned char first_ = 0;
  std::array<int, 4096> prefix_{};
  std::array<unsigned char, 4096> suffix_{};
  std::array<unsigned char, 4097> stack_{};
};

class Rc4Decoder : public Sink {
 public:
  Rc4Decoder(Sink& next, std::string_view key);
  bool put(const unsigned char* p, std::size_t n) override;

 private:
  Sink& next_;
  std::array<unsigned char, 256> s_{};
  int i_ = 0;
  int j_ = 0;
  std::array<unsigned char, 4096> out_{};
};

class AesDecoder : public Sink {
 public:
  AesDecoder(Sink& next, std::string_view key) : next_(next), key_(key), ctx_(EVP_CIPHER_CTX_new()) {}
  ~AesDecoder() override;
  bool put(const unsigned char* p, std::size_t n) override;
  void finish() override;

 private:
  void start();

  Sink& next_;
  std::string key_;
  EVP_CIPHER_CTX* ctx_;
  std::array<unsigned char, 16> iv_{};
  std::size_t iv_used_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::array<unsigned char, 4096 + 32> out_{};
};

}  // namespace quorvia::doctext::pdf
