#include "app/common/pdf_content_scan.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvia::doctext {
namespace {

// Every measure is an upper bound of what the PDF reader could meet: where the file is ambiguous (an object
// defined more than once, a number that may be read in two ways), all readings are counted.

constexpr int kMaxObjectDepth = 64;               // nesting kept when an object is read; deeper values are skipped
constexpr int kMaxFormDepth = 32;                 // forms drawn inside forms
constexpr int kMaxTreeDepth = 64;                 // page tree levels and resource inheritance
constexpr std::size_t kMaxFormVisits = 20000;     // forms measured for one document
constexpr std::size_t kMaxNamesPerStream = 4096;  // distinct forms one content stream draws
constexpr std::size_t kMaxTokenBytes = 256;
constexpr std::size_t kMaxObjectStreamBytes = 32ull << 20;    // object streams decoded for one document, in all
constexpr std::size_t kMaxCrossReferenceBytes = 16ull << 20;  // one cross-reference stream, decoded
constexpr std::size_t kMaxCrossReferenceSections = 4096;      // sections followed through /Prev and /XRefStm
constexpr std::size_t kChunk = 64 << 10;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

bool is_white(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_delim(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool is_regular(unsigned char c) { return !is_white(c) && !is_delim(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A keyword or number found by searching the bytes is one the reader may read only where it is a token of its
// own: "1355 0 obj" defines object 1355, never 355, and "Mytrailer" is no trailer.
bool starts_token(std::string_view s, std::size_t pos) {
  return pos == 0 || !is_regular(static_cast<unsigned char>(s[pos - 1]));
}
bool ends_token(std::string_view s, std::size_t end) {
  return end >= s.size() || !is_regular(static_cast<unsigned char>(s[end]));
}

// Where `word` next stands as a token of its own, at or after `from`; npos when nowhere.
std::size_t find_token(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t i = s.find(word, from); i != std::string_view::npos; i = s.find(word, i + 1)) {
    if (starts_token(s, i) && ends_token(s, i + word.size())) return i;
  }
  return std::string_view::npos;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int> small_integer(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// ---- objects ----------------------------------------------------------------------------------------------------

struct Obj {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kName, kString, kArray, kDict, kRef };
  Kind kind = Kind::kNull;
  double number = 0;
  int ref = 0;
  int gen = 0;
  std::string text;               // a name without its "/", or the bytes of a string
  std::vector<std::string> keys;  // a dictionary's keys, beside their values in `items`
  std::vector<Obj> items;         // an array's items or a dictionary's values

  const Obj* get(std::string_view key) const {
    if (kind != Kind::kDict) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  bool is_name(std::string_view name) const { return kind == Kind::kName && text == name; }
  bool is_dict() const { return kind == Kind::kDict; }
};

class Lexer {
 public:
  Lexer(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  void skip_space() {
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (is_white(c)) {
        ++pos_;
      } else if (c == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string_view peek_word() {
    skip_space();
    std::size_t end = pos_;
    while (end < s_.size() && is_regular(static_cast<unsigned char>(s_[end]))) ++end;
    return s_.substr(pos_, end - pos_);
  }

  // Passes over `word` when it is the next token.
  bool take(std::string_view word) {
    if (peek_word() != word) return false;
    pos_ += word.size();
    return true;
  }

  bool parse(Obj& out, int depth = 0) {
    skip_space();
    if (pos_ >= s_.size()) return false;
    if (depth > kMaxObjectDepth) return skip_value();
    const char c = s_[pos_];
    if (c == '/') {
      ++pos_;
      out.kind = Obj::Kind::kName;
      out.text = name();
      return true;
    }
    if (c == '(') {
      ++pos_;
      out.kind = Obj::Kind::kString;
      out.text = literal();
      return true;
    }
    if (c == '[') {
      ++pos_;
      out.kind = Obj::Kind::kArray;
      for (;;) {
        skip_space();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        Obj item;
        if (!parse(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
      }
    }
    if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
      pos_ += 2;
      out.kind = Obj::Kind::kDict;
      for (;;) {
        skip_space();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == '>') {
          pos_ += pos_ + 1 < s_.size() && s_[pos_ + 1] == '>' ? 2 : 1;
          return true;
        }
        if (s_[pos_] != '/') {
          // Not a key: passed over, as a reader that recovers would.
          if (!skip_value()) return false;
          continue;
        }
        ++pos_;
        std::string key = name();
        Obj value;
        if (!parse(value, depth + 1)) return false;
        out.keys.push_back(std::move(key));
        out.items.push_back(std::move(value));
      }
    }
    if (c == '<') {
      ++pos_;
      out.kind = Obj::Kind::kString;
      out.text = hex();
      return true;
    }
    const std::string_view word = peek_word();
    if (word.empty()) {
      ++pos_;
      return false;
    }
    pos_ += word.size();
    if (word == "true" || word == "false") {
      out.kind = Obj::Kind::kBool;
      out.number = word == "true" ? 1 : 0;
      return true;
    }
    if (word == "null") return true;
    std::string_view digits = word.starts_with('+') ? word.substr(1) : word;
    double number = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || stop != digits.data() + digits.size()) return false;
    out.kind = Obj::Kind::kNumber;
    out.number = number;
    if (const std::optional<int> num = small_integer(word)) {
      const std::size_t save = pos_;
      const std::string_view gen_word = peek_word();
      if (const std::optional<int> gen = small_integer(gen_word)) {
        pos_ += gen_word.size();
        if (peek_word() == "R") {
          ++pos_;
          out.kind = Obj::Kind::kRef;
          out.ref = *num;
          out.gen = *gen;
          return true;
        }
      }
      pos_ = save;
    }
    return true;
  }

  // Passes over one value without keeping it (balanced brackets, strings as a whole).
  bool skip_value() {
    int level = 0;
    do {
      skip_space();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_];
      const bool double_bracket = pos_ + 1 < s_.size() && s_[pos_ + 1] == c;
      if (c == '(') {
        ++pos_;
        literal();
      } else if (c == '<' && double_bracket) {
        pos_ += 2;
        ++level;
      } else if (c == '<') {
        ++pos_;
        hex();
      } else if (c == '>') {
        pos_ += double_bracket ? 2 : 1;
        --level;
      } else if (c == '[') {
        ++pos_;
        ++level;
      } else if (c == ']') {
        ++pos_;
        --level;
      } else if (c == '/') {
        ++pos_;
        name();
      } else {
        const std::string_view word = peek_word();
        pos_ += word.empty() ? 1 : word.size();
      }
    } while (level > 0);
    return true;
  }

 private:
  std::string name() {
    std::string out;
    while (pos_ < s_.size() && is_regular(static_cast<unsigned char>(s_[pos_]))) {
      const char c = s_[pos_++];
      if (c == '#' && pos_ + 1 < s_.size()) {
        const int high = hex_value(static_cast<unsigned char>(s_[pos_]));
        const int low = hex_value(static_cast<unsigned char>(s_[pos_ + 1]));
        if (high >= 0 && low >= 0) {
          out += static_cast<char>(high * 16 + low);
          pos_ += 2;
          continue;
        }
      }
      out += c;
    }
    return out;
  }

  std::string literal() {
    std::string out;
    int depth = 1;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) break;
      } else if (c == '\\' && pos_ < s_.size()) {
        const char e = s_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            continue;
          case 'r':
            out += '\r';
            continue;
          case 't':
            out += '\t';
            continue;
          case 'b':
            out += '\b';
            continue;
          case 'f':
            out += '\f';
            continue;
          case '\r':
            if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
            continue;
          case '\n':
            continue;
          default:
            break;
        }
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
            value = value * 8 + (s_[pos_++] - '0');
          }
          out += static_cast<char>(value & 0xFF);
          continue;
        }
        out += e;
        continue;
      }
      out += c;
    }
    return out;
  }

  std::string hex() {
    std::string out;
    int high = -1;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '>') break;
      const int v = hex_value(c);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        out += static_cast<char>(high * 16 + v);
        high = -1;
      }
    }
    if (high >= 0) out += static_cast<char>(high * 16);
    return out;
  }

  std::string_view s_;
  std::size_t pos_;
};

// ---- decoding, through a fixed buffer ---------------------------------------------------------------------------

// A stage of a stream's decoding; put() answers false once nothing more is wanted.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool put(const unsigned char* p, std::size_t n) = 0;
  virtual void finish() {}
};

class FlateDecoder : public Sink {
 public:
  explicit FlateDecoder(Sink& next) : next_(next) { ok_ = inflateInit(&z_) == Z_OK; }
  ~FlateDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  bool put(const unsigned char* p, std::size_t n) override {
    if (!ok_ || done_) return true;
    z_.next_in = const_cast<unsigned char*>(p);
    z_.avail_in = static_cast<uInt>(n);
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = out_.size() - z_.avail_out;
      if (got > 0 && !next_.put(out_.data(), got)) return false;
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
        done_ = true;  // the end, or damage: what came before it is all the reader gets
        return true;
      }
      if (z_.avail_in == 0 && z_.avail_out != 0) return true;
      if (got == 0 && rc == Z_BUF_ERROR) return true;
    }
  }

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

  bool put(const unsigned char* p, std::size_t n) override {
    for (std::size_t i = 0; i < n && !done_; ++i) {
      if (!take(p[i])) return false;
    }
    return flush();
  }
  void finish() override { flush(); }

 protected:
  // One input byte; false once nothing more is wanted.
  virtual bool take(unsigned char c) = 0;

  bool emit(unsigned char c) {
    out_[used_++] = c;
    return used_ < out_.size() || flush();
  }
  bool flush() {
    const std::size_t n = used_;
    used_ = 0;
    return n == 0 || next_.put(out_.data(), n);
  }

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
  bool take(unsigned char c) override {
    if (c == '>') {
      done_ = true;
      return true;
    }
    const int v = hex_value(c);
    if (v < 0) return true;
    if (high_ < 0) {
      high_ = v;
      return true;
    }
    const auto byte = static_cast<unsigned char>(high_ * 16 + v);
    high_ = -1;
    return emit(byte);
  }

  int high_ = -1;
};

class Ascii85Decoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

  void finish() override {
    if (count_ > 1) {
      for (int k = count_; k < 5; ++k) group_ = group_ * 85 + 84;
      for (int k = 0; k < count_ - 1; ++k) emit(static_cast<unsigned char>((group_ >> (8 * (3 - k))) & 0xFF));
    }
    flush();
  }

 private:
  bool take(unsigned char c) override {
    if (c == '~') {
      done_ = true;
      return true;
    }
    if (c == 'z' && count_ == 0) return emit(0) && emit(0) && emit(0) && emit(0);
    if (c < '!' || c > 'u') return true;  // white space and stray bytes
    group_ = group_ * 85 + (c - '!');
    if (++count_ < 5) return true;
    const std::uint64_t group = group_;
    group_ = 0;
    count_ = 0;
    for (int k = 3; k >= 0; --k) {
      if (!emit(static_cast<unsigned char>((group >> (8 * k)) & 0xFF))) return false;
    }
    return true;
  }

  std::uint64_t group_ = 0;
  int count_ = 0;
};

class RunLengthDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 private:
  bool take(unsigned char c) override {
    if (literal_left_ > 0) {
      --literal_left_;
      return emit(c);
    }
    if (repeat_next_ > 0) {
      const int times = repeat_next_;
      repeat_next_ = 0;
      for (int k = 0; k < times; ++k) {
        if (!emit(c)) return false;
      }
      return true;
    }
    if (c == 128) {
      done_ = true;
    } else if (c < 128) {
      literal_left_ = c + 1;
    } else {
      repeat_next_ = 257 - c;
    }
    return true;
  }

  int literal_left_ = 0;
  int repeat_next_ = 0;
};

class LzwDecoder : public BufferedDecoder {
 public:
  LzwDecoder(Sink& next, bool early) : BufferedDecoder(next), early_(early) { reset(); }

 private:
  bool take(unsigned char c) override {
    bits_ = (bits_ << 8) | c;
    held_ += 8;
    while (held_ >= width_ && !done_) {
      const int code = static_cast<int>((bits_ >> (held_ - width_)) & ((1u << width_) - 1));
      held_ -= width_;
      if (!decode(code)) return false;
    }
    return true;
  }

  void reset() {
    next_code_ = 258;
    width_ = 9;
    previous_ = -1;
  }

  bool decode(int code) {
    if (code == 256) {
      reset();
      return true;
    }
    if (code == 257) {
      done_ = true;
      return true;
    }
    int length = 0;
    if (code < next_code_) {
      length = write_string(code);
    } else if (code == next_code_ && previous_ >= 0) {
      length = write_string(previous_);
      stack_[length++] = first_;
    } else {
      done_ = true;  // damaged
      return true;
    }
    for (int k = length - 1; k >= 0; --k) {
      if (!emit(stack_[k])) return false;
    }
    first_ = stack_[length - 1];
    if (previous_ >= 0 && next_code_ < 4096) {
      prefix_[next_code_] = previous_;
      suffix_[next_code_] = first_;
      ++next_code_;
    }
    previous_ = code;
    const int limit = (1 << width_) - (early_ ? 1 : 0);
    if (next_code_ >= limit && width_ < 12) ++width_;
    return true;
  }

  // The code's bytes, last first, into stack_; its length.
  int write_string(int code) {
    int length = 0;
    while (code >= 258 && length < 4095) {
      stack_[length++] = suffix_[code];
      code = prefix_[code];
    }
    stack_[length++] = static_cast<unsigned char>(code & 0xFF);
    return length;
  }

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
  Rc4Decoder(Sink& next, std::string_view key) : next_(next) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
      j = (j + s_[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
      std::swap(s_[i], s_[j]);
    }
  }
  bool put(const unsigned char* p, std::size_t n) override {
    for (std::size_t done = 0; done < n;) {
      const std::size_t piece = std::min(out_.size(), n - done);
      for (std::size_t k = 0; k < piece; ++k) {
        i_ = (i_ + 1) & 0xFF;
        j_ = (j_ + s_[i_]) & 0xFF;
        std::swap(s_[i_], s_[j_]);
        out_[k] = p[done + k] ^ s_[(s_[i_] + s_[j_]) & 0xFF];
      }
      if (!next_.put(out_.data(), piece)) return false;
      done += piece;
    }
    return true;
  }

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
  ~AesDecoder() override { EVP_CIPHER_CTX_free(ctx_); }
  bool put(const unsigned char* p, std::size_t n) override {
    std::size_t i = 0;
    while (!started_ && i < n) {
      iv_[iv_used_++] = p[i++];
      if (iv_used_ == 16) start();
    }
    if (failed_) return true;
    while (i < n) {
      const int piece = static_cast<int>(std::min<std::size_t>(4096, n - i));
      int got = 0;
      if (EVP_DecryptUpdate(ctx_, out_.data(), &got, p + i, piece) != 1) {
        failed_ = true;
        return true;
      }
      if (got > 0 && !next_.put(out_.data(), static_cast<std::size_t>(got))) return false;
      i += static_cast<std::size_t>(piece);
    }
    return true;
  }
  void finish() override {
    if (started_ && !failed_) {
      int got = 0;
      if (EVP_DecryptFinal_ex(ctx_, out_.data(), &got) == 1 && got > 0) next_.put(out_.data(), got);
    }
  }

 private:
  void start() {
    started_ = true;
    const EVP_CIPHER* cipher = key_.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    if (ctx_ == nullptr || (key_.size() != 16 && key_.size() != 32) ||
        EVP_DecryptInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), iv_.data()) !=
            1) {
      failed_ = true;
    }
  }

  Sink& next_;
  std::string key_;
  EVP_CIPHER_CTX* ctx_;
  std::array<unsigned char, 16> iv_{};
  std::size_t iv_used_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::array<unsigned char, 4096 + 32> out_{};
};

// ---- standard security handler ----------------------------------------------------------------------------------

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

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
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const int size = static_cast<int>(data.size());
  ok = ok && (encrypt ? EVP_EncryptUpdate(ctx, o, &n, in, size) : EVP_DecryptUpdate(ctx, o, &n, in, size)) == 1;
  ok = ok && (encrypt ? EVP_EncryptFinal_ex(ctx, o + n, &tail) : EVP_DecryptFinal_ex(ctx, o + n, &tail)) == 1;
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
    block.reserve(64 * k.size());
    for (int i = 0; i < 64; ++i) block += k;
    const std::optional<std::string> e =
        aes_cbc(true, 128, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), block);
    if (!e) return {};
    int sum = 0;
    for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>((*e)[i]);
    const int pick = sum % 3;
    k = digest(pick == 0 ? EVP_sha256() : pick == 1 ? EVP_sha384() : EVP_sha512(), *e);
    if (round >= 63 && static_cast<unsigned char>(e->back()) <= round - 31) break;
  }
  return k.substr(0, 32);
}

constexpr unsigned char kPasswordPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                            0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                            0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Stream decryption of the standard security handler with the empty user password (the PDF reader refuses the
// files that need another one before any scan).
struct Decryption {
  enum class Method { kNone, kRc4, kAes128, kAes256 } method = Method::kNone;
  std::string file_key;

  std::string object_key(int num, int gen) const {
    if (method == Method::kAes256) return file_key;
    std::string data = file_key;
    data += static_cast<char>(num & 0xFF);
    data += static_cast<char>((num >> 8) & 0xFF);
    data += static_cast<char>((num >> 16) & 0xFF);
    data += static_cast<char>(gen & 0xFF);
    data += static_cast<char>((gen >> 8) & 0xFF);
    if (method == Method::kAes128) data += "sAlT";
    return digest(EVP_md5(), data).substr(0, std::min<std::size_t>(file_key.size() + 5, 16));
  }
};

std::optional<Decryption> standard_decryption(const Obj& encrypt, std::string_view first_id) {
  if (!encrypt.get("Filter") || !encrypt.get("Filter")->is_name("Standard")) return std::nullopt;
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
  const auto p = static_cast<std::uint32_t>(static_cast<std::int64_t>(number("P", 0)));
  std::string data(reinterpret_cast<const char*>(kPasswordPad), 32);
  data += o.substr(0, 32);
  for (int k = 0; k < 4; ++k) data += static_cast<char>((p >> (8 * k)) & 0xFF);
  data += first_id;
  const Obj* encrypt_metadata = encrypt.get("EncryptMetadata");
  if (r >= 4 && encrypt_metadata && encrypt_metadata->kind == Obj::Kind::kBool && encrypt_metadata->number == 0) {
    data += std::string(4, '\xFF');
  }
  std::string hash = digest(EVP_md5(), data);
  if (r >= 3) {
    for (int k = 0; k < 50; ++k) hash = digest(EVP_md5(), std::string_view(hash).substr(0, key_bytes));
  }
  out.file_key = hash.substr(0, key_bytes);
  return out;
}

// ---- content streams --------------------------------------------------------------------------------------------

struct Tally {
  std::uint64_t content = 0;
  std::uint64_t shown = 0;
  bool over = false;  // past a limit, or not measurable
};

void add(Tally& into, const Tally& more, std::uint64_t times = 1) {
  into.content = saturating_add(into.content, saturating_mul(more.content, times));
  into.shown = saturating_add(into.shown, saturating_mul(more.shown, times));
  into.over = into.over || more.over;
}

bool past(const Tally& t, const PdfPageBudget& budget) {
  return t.over || t.content > budget.content_bytes || t.shown > budget.shown_bytes;
}

// Reads content-stream operators as they inflate: what strings (and comments) hold counts as shown, inline image
// data only as content, and the forms drawn by name are collected.
class ContentCounter : public Sink {
 public:
  ContentCounter(const PdfPageBudget& budget, std::uint64_t& scanned) : budget_(budget), scanned_(scanned) {}

  bool put(const unsigned char* p, std::size_t n) override {
    scanned_ = saturating_add(scanned_, n);
    if (scanned_ > budget_.scan_bytes) tally.over = true;
    for (std::size_t i = 0; i < n && !tally.over; ++i) step(p[i]);
    if (past(tally, budget_)) tally.over = true;
    return !tally.over;
  }
  void finish() override { end_token(); }

  Tally tally;
  std::map<std::string, std::uint64_t> drawn;  // form name -> times drawn

 private:
  enum class State { kNormal, kComment, kString, kLess, kHex, kImage };

  void step(unsigned char c) {
    ++tally.content;
    switch (state_) {
      case State::kNormal:
        normal(c);
        return;
      case State::kComment:
        ++tally.shown;
        if (c == '\n' || c == '\r') state_ = State::kNormal;
        return;
      case State::kString:
        ++tally.shown;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '(') {
          ++depth_;
        } else if (c == ')' && --depth_ == 0) {
          state_ = State::kNormal;
        }
        return;
      case State::kLess:
        if (c == '<') {
          state_ = State::kNormal;  // a dictionary opens
        } else {
          state_ = State::kHex;
          step_hex(c);
        }
        return;
      case State::kHex:
        step_hex(c);
        return;
      case State::kImage:
        step_image(c);  // image data is painted, not shown as text
        return;
    }
  }

  void step_hex(unsigned char c) {
    ++tally.shown;
    if (c == '>') state_ = State::kNormal;
  }

  // Inline image data ends at the first "EI" between white space (or a delimiter after it).
  void step_image(unsigned char c) {
    switch (image_) {
      case 0:
        if (is_white(c)) image_ = 1;
        return;
      case 1:
        image_ = c == 'E' ? 2 : is_white(c) ? 1 : 0;
        return;
      case 2:
        image_ = c == 'I' ? 3 : is_white(c) ? 1 : 0;
        return;
      default:
        if (is_white(c) || is_delim(c)) {
          state_ = State::kNormal;
          image_ = 0;
          normal(c);
        } else {
          image_ = 0;
        }
    }
  }

  void normal(unsigned char c) {
    if (is_regular(c)) {
      if (token_.size() < kMaxTokenBytes) {
        token_ += static_cast<char>(c);
      } else {
        long_token_ = true;
      }
      return;
    }
    end_token();
    switch (c) {
      case '%':
        state_ = State::kComment;
        break;
      case '(':
        state_ = State::kString;
        depth_ = 1;
        break;
      case '<':
        state_ = State::kLess;
        break;
      case '/':
        token_ = "/";
        break;
      default:
        break;
    }
  }

  void end_token() {
    if (token_.empty()) return;
    std::string token = std::move(token_);
    token_.clear();
    const bool was_long = long_token_;
    long_token_ = false;
    if (token[0] == '/') {
      name_ = token.substr(1);
      long_name_ = was_long;
      return;
    }
    const char first = token[0];
    if (is_digit(static_cast<unsigned char>(first)) || first == '+' || first == '-' || first == '.') return;
    if (token == "Do") {
      if (long_name_ || (drawn.size() >= kMaxNamesPerStream && !drawn.count(name_))) {
        tally.over = true;
      } else if (!name_.empty()) {
        ++drawn[name_];
      }
    } else if (token == "ID") {
      state_ = State::kImage;
      image_ = 0;
    }
    name_.clear();
    long_name_ = false;
  }

  const PdfPageBudget& budget_;
  std::uint64_t& scanned_;
  State state_ = State::kNormal;
  int depth_ = 0;
  bool escaped_ = false;
  int image_ = 0;
  std::string token_;
  bool long_token_ = false;
  std::string name_;
  bool long_name_ = false;
};

// Keeps what a stream decodes to, up to a cap.
class Collector : public Sink {
 public:
  explicit Collector(std::size_t cap) : cap_(cap) {}
  bool put(const unsigned char* p, std::size_t n) override {
    if (out.size() + n > cap_) {
      over = true;
      return false;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  }
  std::string out;
  bool over = false;

 private:
  std::size_t cap_;
};

// The rows of a cross-reference stream's data with their predictor undone (PNG predictors, or TIFF predictor 2, over
// rows of `columns` samples); nullopt when the data is not of that shape.
std::optional<std::string> undo_predictor(std::string_view data, int predictor, int colors, int bits, int columns) {
  if (predictor <= 1) return std::string(data);
  if (colors < 1 || colors > 32 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) || columns < 1 ||
      columns > (1 << 20)) {
    return std::nullopt;
  }
  const std::size_t pixel = std::max<std::size_t>(1, static_cast<std::size_t>(colors * bits) / 8);
  const std::size_t row = (static_cast<std::size_t>(columns) * colors * bits + 7) / 8;
  std::string out;
  if (predictor == 2) {
    if (bits != 8 || data.size() % row != 0) return std::nullopt;
    out.assign(data);
    for (std::size_t at = 0; at < out.size(); at += row) {
      for (std::size_t i = pixel; i < row; ++i) out[at + i] = static_cast<char>(out[at + i] + out[at + i - pixel]);
    }
    return out;
  }
  if (predictor < 10) return std::nullopt;
  // Each row carries its own PNG filter in a leading byte.
  std::string previous(row, '\0');
  for (std::size_t at = 0; at + 1 + row <= data.size(); at += 1 + row) {
    const auto filter = static_cast<unsigned char>(data[at]);
    std::string current(data.substr(at + 1, row));
    for (std::size_t i = 0; i < row; ++i) {
      const int left = i >= pixel ? static_cast<unsigned char>(current[i - pixel]) : 0;
      const int up = static_cast<unsigned char>(previous[i]);
      const int corner = i >= pixel ? static_cast<unsigned char>(previous[i - pixel]) : 0;
      int add = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          add = left;
          break;
        case 2:
          add = up;
          break;
        case 3:
          add = (left + up) / 2;
          break;
        case 4: {
          const int guess = left + up - corner;
          const int to_left = std::abs(guess - left);
          const int to_up = std::abs(guess - up);
          const int to_corner = std::abs(guess - corner);
          add = to_left <= to_up && to_left <= to_corner ? left : to_up <= to_corner ? up : corner;
          break;
        }
        default:
          return std::nullopt;
      }
      current[i] = static_cast<char>(static_cast<unsigned char>(current[i]) + add);
    }
    out += current;
    previous = std::move(current);
  }
  return out;
}

// ---- the file -------------------------------------------------------------------------------------------------

// Where an object is defined: in the file or in a decoded object stream.
struct Definition {
  int source = 0;  // 0: the file; n: object stream n - 1
  std::size_t offset = 0;
  int num = 0;
  int gen = 0;
};

class PdfFile {
 public:
  PdfFile(std::string_view bytes, const PdfPageBudget& budget) : file_(bytes), budget_(budget) {}

  std::vector<std::size_t> pages_past_budget(std::size_t page_count) {
    const auto every_page = [page_count] {
      std::vector<std::size_t> all(page_count);
      for (std::size_t i = 0; i < page_count; ++i) all[i] = i;
      return all;
    };
    cross_references_read_ = read_cross_references();
    index_file();
    if (!read_trailers()) return every_page();
    expand_object_streams();
    if (unmeasurable_) return every_page();

    // Every dictionary that may be a page: typed as one, or a leaf of some page tree.
    std::set<int> kids;
    for_each_dict([&](const Definition&, const Obj& dict) {
      const Obj* list = dict.get("Kids");
      if (list == nullptr) return;
      for (const Obj& kid : list->items) {
        if (kid.kind == Obj::Kind::kRef) kids.insert(kid.ref);
      }
    });
    std::set<int> heavy;
    for_each_dict([&](const Definition& def, const Obj& dict) {
      const bool typed = dict.get("Type") && dict.get("Type")->is_name("Page");
      const bool leaf = kids.count(def.num) > 0 && dict.get("Kids") == nullptr;
      if (!typed && !leaf) return;
      if (heavy.count(def.num) > 0) return;
      if (past(page_cost(dict), budget_)) heavy.insert(def.num);
    });
    if (unmeasurable_) return every_page();
    if (heavy.empty()) return {};

    // Some page is past the budget: find where the heavy ones stand in the reader's page order, when that order is
    // certain.
    std::vector<int> order;
    if (!page_order(order) || order.size() != page_count) return every_page();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (heavy.count(order[i]) > 0) out.push_back(i);
    }
    return out;
  }

 private:
  std::string_view source(int index) const {
    return index == 0 ? file_ : std::string_view(object_streams_[static_cast<std::size_t>(index - 1)]);
  }

  // Every "num gen obj" of the file whose number starts a token: the reader reads those through its cross-reference
  // table, and finds them again when it rebuilds a damaged one. A number read from inside a longer one ("355" of
  // "1355") is a reading only where the cross-reference sections point into it, or when the scan could not read
  // them all.
  void index_file() {
    const std::string_view s = file_;
    for (std::size_t i = find_token(s, "obj", 0); i != std::string_view::npos; i = find_token(s, "obj", i + 3)) {
      std::size_t j = i;
      if (j == 0 || !is_white(static_cast<unsigned char>(s[j - 1]))) continue;
      while (j > 0 && is_white(static_cast<unsigned char>(s[j - 1]))) --j;
      const std::size_t gen_end = j;
      while (j > 0 && is_digit(static_cast<unsigned char>(s[j - 1]))) --j;
      if (j == gen_end || j == 0 || !is_white(static_cast<unsigned char>(s[j - 1]))) continue;
      const std::optional<int> gen = small_integer(s.substr(j, std::min<std::size_t>(gen_end - j, 10)));
      while (j > 0 && is_white(static_cast<unsigned char>(s[j - 1]))) --j;
      const std::size_t num_end = j;
      while (j > 0 && is_digit(static_cast<unsigned char>(s[j - 1]))) --j;
      if (j == num_end) continue;
      const auto define = [&](std::size_t start) {
        if (const std::optional<int> num = small_integer(s.substr(start, num_end - start))) {
          add_definition(Definition{0, i + 3, *num, gen.value_or(0)});
        }
      };
      // Only the last ten digits can make a number.
      for (std::size_t start = std::max(j, num_end >= 10 ? num_end - 10 : 0); start < num_end; ++start) {
        const bool token = start == j && starts_token(s, j);
        if (token || !cross_references_read_ || pointed_at_.count(start) > 0) define(start);
      }
    }
  }

  // The offsets of objects in use that the cross-reference sections name, followed from every "startxref" through
  // their /Prev and /XRefStm; false when a section cannot be read through, since the reader may read it all the
  // same. An offset that leads to no section at all is passed over: the reader rebuilds its table from the
  // objects' own "num gen obj" then.
  bool read_cross_references() {
    const std::string_view s = file_;
    std::vector<std::size_t> pending;
    for (std::size_t i = find_token(s, "startxref", 0); i != std::string_view::npos;
         i = find_token(s, "startxref", i + 9)) {
      Lexer lexer(s, i + 9);
      Obj at;
      if (lexer.parse(at) && at.kind == Obj::Kind::kNumber && at.number >= 0 &&
          at.number < static_cast<double>(s.size())) {
        pending.push_back(static_cast<std::size_t>(at.number));
      }
    }
    std::set<std::size_t> seen;
    bool complete = true;
    while (!pending.empty()) {
      const std::size_t at = pending.back();
      pending.pop_back();
      if (!seen.insert(at).second) continue;
      if (seen.size() > kMaxCrossReferenceSections) return false;
      std::optional<Obj> trailer;
      const SectionRead read = read_cross_reference_section(at, trailer);
      if (read == SectionRead::kNone) continue;
      if (read == SectionRead::kBroken) {
        complete = false;
        continue;
      }
      for (const char* key : {"Prev", "XRefStm"}) {
        const Obj* next = trailer->get(key);
        if (next && next->kind == Obj::Kind::kNumber && next->number >= 0 &&
            next->number < static_cast<double>(s.size())) {
          pending.push_back(static_cast<std::size_t>(next->number));
        }
      }
    }
    return complete;
  }

  enum class SectionRead { kRead, kNone, kBroken };

  // One cross-reference section at `at`: a table and its trailer, or a cross-reference stream (whose dictionary is
  // its trailer). Its offsets go into pointed_at_.
  SectionRead read_cross_reference_section(std::size_t at, std::optional<Obj>& trailer) {
    const std::string_view s = file_;
    Lexer lexer(s, at);
    if (lexer.take("xref")) {
      for (;;) {
        if (lexer.take("trailer")) {
          Obj dict;
          if (!lexer.parse(dict) || !dict.is_dict()) return SectionRead::kBroken;
          trailer = std::move(dict);
          return SectionRead::kRead;
        }
        Obj first;
        Obj count;
        if (!lexer.parse(first) || !lexer.parse(count) || first.kind != Obj::Kind::kNumber ||
            count.kind != Obj::Kind::kNumber || count.number < 0 || count.number > static_cast<double>(s.size())) {
          return SectionRead::kBroken;
        }
        for (double k = 0; k < count.number; ++k) {
          Obj offset;
          Obj gen;
          if (!lexer.parse(offset) || !lexer.parse(gen) || offset.kind != Obj::Kind::kNumber) {
            return SectionRead::kBroken;
          }
          if (lexer.take("n")) {
            if (offset.number >= 0 && offset.number < static_cast<double>(s.size())) {
              pointed_at_.insert(static_cast<std::size_t>(offset.number));
            }
          } else if (!lexer.take("f")) {
            return SectionRead::kBroken;
          }
        }
      }
    }
    Obj num;
    Obj gen;
    if (!lexer.parse(num) || !lexer.parse(gen) || num.kind != Obj::Kind::kNumber || gen.kind != Obj::Kind::kNumber ||
        !lexer.take("obj")) {
      return SectionRead::kNone;
    }
    const Definition def{0, lexer.pos(), static_cast<int>(num.number), static_cast<int>(gen.number)};
    Obj dict;
    if (!lexer.parse(dict) || !dict.is_dict() || !dict.get("Type") || !dict.get("Type")->is_name("XRef")) {
      return SectionRead::kNone;
    }
    // Cross-reference streams are never encrypted, and no decryption is known yet.
    Collector collector(kMaxCrossReferenceBytes);
    if (!decode_stream(def, collector) || collector.over) return SectionRead::kBroken;
    const auto number = [](const Obj* dictionary, std::string_view key, int fallback) {
      const Obj* v = dictionary ? dictionary->get(key) : nullptr;
      return v && v->kind == Obj::Kind::kNumber && std::abs(v->number) < 1e9 ? static_cast<int>(v->number) : fallback;
    };
    const Obj* widths = dict.get("W");
    if (!widths || widths->kind != Obj::Kind::kArray || widths->items.size() < 3) return SectionRead::kBroken;
    int width[3];
    for (int k = 0; k < 3; ++k) {
      width[k] = widths->items[k].kind == Obj::Kind::kNumber ? static_cast<int>(widths->items[k].number) : -1;
      if (width[k] < 0 || width[k] > 8) return SectionRead::kBroken;
    }
    const Obj* parms = dict.get("DecodeParms");
    if (parms && parms->kind == Obj::Kind::kArray) parms = parms->items.empty() ? nullptr : &parms->items.back();
    const std::optional<std::string> data =
        undo_predictor(collector.out, number(parms, "Predictor", 1), number(parms, "Colors", 1),
                       number(parms, "BitsPerComponent", 8), number(parms, "Columns", 1));
    if (!data) return SectionRead::kBroken;
    const std::size_t entry = static_cast<std::size_t>(width[0] + width[1] + width[2]);
    if (entry == 0) return SectionRead::kBroken;
    const auto field = [&](std::size_t from, int bytes) {
      std::uint64_t value = 0;
      for (int k = 0; k < bytes; ++k) value = value << 8 | static_cast<unsigned char>((*data)[from + k]);
      return value;
    };
    // Whatever subsections /Index names, the entries of type 1 hold the offsets.
    for (std::size_t e = 0; e + entry <= data->size(); e += entry) {
      const std::uint64_t type = width[0] == 0 ? 1 : field(e, width[0]);
      if (type != 1) continue;
      const std::uint64_t offset = field(e + width[0], width[1]);
      if (offset < s.size()) pointed_at_.insert(static_cast<std::size_t>(offset));
    }
    trailer = std::move(dict);
    return SectionRead::kRead;
  }

  void add_definition(const Definition& def) {
    definitions_[def.num].push_back(all_.size());
    all_.push_back(def);
  }

  std::optional<Obj> parse_at(const Definition& def) const {
    Lexer lexer(source(def.source), def.offset);
    Obj out;
    if (!lexer.parse(out)) return std::nullopt;
    return out;
  }

  // All definitions of a referenced object, parsed (a direct value is its own single reading).
  std::vector<Obj> resolve(const Obj& value) const {
    if (value.kind != Obj::Kind::kRef) return {value};
    std::vector<Obj> out;
    auto it = definitions_.find(value.ref);
    if (it == definitions_.end()) return out;
    for (std::size_t index : it->second) {
      if (std::optional<Obj> parsed = parse_at(all_[index])) out.push_back(std::move(*parsed));
    }
    return out;
  }

  template <class F>
  void for_each_dict(F&& f) const {
    for (const Definition& def : all_) {
      std::optional<Obj> parsed = parse_at(def);
      if (parsed && parsed->is_dict()) f(def, *parsed);
    }
  }

  // The decoded data of a stream definition into `sink`; false when the stream cannot be measured.
  bool decode_stream(const Definition& def, Sink& sink) {
    if (def.source != 0) return true;  // object streams hold no streams
    const std::string_view s = file_;
    Lexer lexer(s, def.offset);
    Obj dict;
    if (!lexer.parse(dict) || !dict.is_dict()) return true;
    if (lexer.peek_word() != "stream") return true;
    std::size_t start = lexer.pos() + 6;
    if (start < s.size() && s[start] == '\r') ++start;
    if (start < s.size() && s[start] == '\n') ++start;
    std::size_t end = s.find("endstream", start);
    if (end == std::string_view::npos) end = s.size();
    if (const Obj* length = dict.get("Length")) {
      for (const Obj& v : resolve(*length)) {
        if (v.kind == Obj::Kind::kNumber && v.number > 0 && v.number < static_cast<double>(s.size())) {
          end = std::max(end, std::min(s.size(), start + static_cast<std::size_t>(v.number)));
        }
      }
    }
    if (start > end) return true;

    // The filters, last applied first, in front of the sink.
    std::vector<std::unique_ptr<Sink>> stages;
    Sink* head = &sink;
    std::vector<Obj> filters;
    if (const Obj* filter = dict.get("Filter")) {
      for (Obj& f : resolve(*filter)) {
        if (f.kind == Obj::Kind::kArray) {
          for (const Obj& item : f.items) filters.push_back(item);
        } else {
          filters.push_back(f);
        }
        break;
      }
    }
    const Obj* parms = dict.get("DecodeParms");
    for (std::size_t k = filters.size(); k-- > 0;) {
      const Obj& f = filters[k];
      if (f.kind != Obj::Kind::kName) return false;
      const std::string& name = f.text;
      if (name == "FlateDecode" || name == "Fl") {
        stages.push_back(std::make_unique<FlateDecoder>(*head));
      } else if (name == "ASCIIHexDecode" || name == "AHx") {
        stages.push_back(std::make_unique<AsciiHexDecoder>(*head));
      } else if (name == "ASCII85Decode" || name == "A85") {
        stages.push_back(std::make_unique<Ascii85Decoder>(*head));
      } else if (name == "RunLengthDecode" || name == "RL") {
        stages.push_back(std::make_unique<RunLengthDecoder>(*head));
      } else if (name == "LZWDecode" || name == "LZW") {
        bool early = true;
        const Obj* p = parms && parms->kind == Obj::Kind::kArray && k < parms->items.size() ? &parms->items[k] : parms;
        if (p != nullptr) {
          if (const Obj* e = p->get("EarlyChange"); e && e->kind == Obj::Kind::kNumber) early = e->number != 0;
        }
        stages.push_back(std::make_unique<LzwDecoder>(*head, early));
      } else if (name == "Crypt") {
        continue;
      } else {
        return false;  // an image codec on a content stream: not measured, so not read
      }
      head = stages.back().get();
    }
    if (decryption_ && decryption_->method != Decryption::Method::kNone) {
      const std::string key = decryption_->object_key(def.num, def.gen);
      if (decryption_->method == Decryption::Method::kRc4) {
        stages.push_back(std::make_unique<Rc4Decoder>(*head, key));
      } else {
        stages.push_back(std::make_unique<AesDecoder>(*head, key));
      }
      head = stages.back().get();
    }
    const auto* data = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t at = start; at < end; at += kChunk) {
      if (!head->put(data + at, std::min(kChunk, end - at))) break;
    }
    // Each stage finishes into the next, innermost (the decryption) first.
    for (std::size_t k = stages.size(); k-- > 0;) stages[k]->finish();
    sink.finish();
    return true;
  }

  // The /Encrypt dictionaries of the trailers and cross-reference streams; false when streams are encrypted in a
  // way the scan cannot read.
  bool read_trailers() {
    std::vector<Obj> trailers;
    const std::string_view s = file_;
    for (std::size_t i = find_token(s, "trailer", 0); i != std::string_view::npos;
         i = find_token(s, "trailer", i + 7)) {
      Lexer lexer(s, i + 7);
      Obj dict;
      if (lexer.parse(dict) && dict.is_dict()) trailers.push_back(std::move(dict));
    }
    for_each_dict([&](const Definition&, const Obj& dict) {
      if (dict.get("Type") && dict.get("Type")->is_name("XRef")) trailers.push_back(dict);
    });
    for (const Obj& trailer : trailers) {
      if (const Obj* root = trailer.get("Root"); root && root->kind == Obj::Kind::kRef) roots_.insert(root->ref);
    }
    for (const Obj& trailer : trailers) {
      const Obj* encrypt = trailer.get("Encrypt");
      if (encrypt == nullptr) continue;
      std::string first_id;
      if (const Obj* ids = trailer.get("ID"); ids && ids->kind == Obj::Kind::kArray && !ids->items.empty()) {
        first_id = ids->items[0].text;
      }
      for (const Obj& dict : resolve(*encrypt)) {
        std::optional<Decryption> found = standard_decryption(dict, first_id);
        if (!found) return false;
        if (decryption_ && (decryption_->method != found->method || decryption_->file_key != found->file_key)) {
          return false;
        }
        decryption_ = std::move(found);
      }
      if (!decryption_) return false;
    }
    return true;
  }

  void expand_object_streams() {
    const std::size_t file_definitions = all_.size();
    std::size_t decoded = 0;
    for (std::size_t d = 0; d < file_definitions; ++d) {
      const Definition def = all_[d];
      std::optional<Obj> dict = parse_at(def);
      if (!dict || !dict->is_dict() || !dict->get("Type") || !dict->get("Type")->is_name("ObjStm")) continue;
      Collector collector(kMaxObjectStreamBytes - decoded);
      if (!decode_stream(def, collector) || collector.over) {
        unmeasurable_ = true;
        return;
      }
      decoded += collector.out.size();
      const Obj* count = dict->get("N");
      const Obj* first = dict->get("First");
      if (!count || !first || count->kind != Obj::Kind::kNumber || first->kind != Obj::Kind::kNumber) continue;
      object_streams_.push_back(std::move(collector.out));
      const int index = static_cast<int>(object_streams_.size());
      const std::string_view data = object_streams_.back();
      Lexer header(data, 0);
      for (double k = 0; k < count->number; ++k) {
        Obj num;
        Obj offset;
        if (!header.parse(num) || !header.parse(offset) || num.kind != Obj::Kind::kNumber ||
            offset.kind != Obj::Kind::kNumber) {
          break;
        }
        const double at = first->number + offset.number;
        if (num.number < 0 || num.number > INT_MAX || at < 0 || at >= static_cast<double>(data.size())) continue;
        add_definition(Definition{index, static_cast<std::size_t>(at), static_cast<int>(num.number), 0});
      }
    }
  }

  // ---- costs ----

  // A resource dictionary in force, innermost last.
  using ResourceStack = std::vector<const Obj*>;

  // The forms `name` may draw through the stack: the innermost dictionary that has the name decides.
  std::vector<std::size_t> forms_named(const ResourceStack& stack, const std::string& name) const {
    for (std::size_t level = stack.size(); level-- > 0;) {
      std::vector<std::size_t> found;
      bool named = false;
      for (const Obj& resources : resolve(*stack[level])) {
        const Obj* xobjects = resources.get("XObject");
        if (xobjects == nullptr) continue;
        for (const Obj& dict : resolve(*xobjects)) {
          const Obj* entry = dict.get(name);
          if (entry == nullptr) continue;
          named = true;
          if (entry->kind != Obj::Kind::kRef) continue;
          auto it = definitions_.find(entry->ref);
          if (it != definitions_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
        }
      }
      if (named) return found;
    }
    return {};
  }

  // What a form (or an annotation appearance) costs each time it is drawn.
  Tally form_cost(std::size_t definition, const ResourceStack& outer, int depth) {
    Tally none;
    // Forms nested past the depth are not measured (and count as showing nothing): nesting is no text, and the
    // reader runs in a child process whose memory is capped whatever it lays out.
    if (depth > kMaxFormDepth) return none;
    if (++form_visits_ > kMaxFormVisits) {
      none.over = true;
      return none;
    }
    const Definition def = all_[definition];
    std::optional<Obj> dict = parse_at(def);
    if (!dict || !dict->is_dict()) return none;
    const Obj* subtype = dict->get("Subtype");
    if (subtype && !subtype->is_name("Form")) return none;  // images show nothing
    const Obj* own = dict->get("Resources");
    if (own) {
      if (auto it = form_costs_.find(definition); it != form_costs_.end()) return it->second;
    }
    if (in_progress_.count(definition) > 0) {
      none.over = true;  // a form that draws itself
      return none;
    }
    in_progress_.insert(definition);
    ResourceStack stack = outer;
    if (own) stack.push_back(own);
    Tally cost = content_cost({definition}, stack, depth);
    in_progress_.erase(definition);
    if (own) form_costs_[definition] = cost;
    return cost;
  }

  // The content of the streams (read as one, in order) and of the forms they draw.
  Tally content_cost(const std::vector<std::size_t>& streams, const ResourceStack& stack, int depth) {
    ContentCounter counter(budget_, scanned_);
    for (std::size_t definition : streams) {
      if (!decode_stream(all_[definition], counter)) counter.tally.over = true;
      if (counter.tally.over) break;
    }
    Tally cost = counter.tally;
    for (const auto& [name, times] : counter.drawn) {
      if (past(cost, budget_)) break;
      Tally heaviest;
      for (std::size_t form : forms_named(stack, name)) {
        const Tally one = form_cost(form, stack, depth + 1);
        heaviest.content = std::max(heaviest.content, one.content);
        heaviest.shown = std::max(heaviest.shown, one.shown);
        heaviest.over = heaviest.over || one.over;
      }
      add(cost, heaviest, times);
    }
    if (past(cost, budget_)) cost.over = true;
    return cost;
  }

  // The definitions of every stream a value names (a reference, or an array of them).
  std::vector<std::size_t> stream_definitions(const Obj& value) const {
    std::vector<std::size_t> out;
    const auto add_ref = [&](const Obj& item) {
      if (item.kind != Obj::Kind::kRef) return;
      auto it = definitions_.find(item.ref);
      if (it != definitions_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    if (value.kind == Obj::Kind::kArray) {
      for (const Obj& item : value.items) add_ref(item);
      return out;
    }
    add_ref(value);
    for (const Obj& resolved : resolve(value)) {
      if (resolved.kind == Obj::Kind::kArray) {
        for (const Obj& item : resolved.items) add_ref(item);
      }
    }
    return out;
  }

  Tally page_cost(const Obj& page) {
    // Resources: the page's own, else the nearest ancestor's.
    std::deque<Obj> inherited;  // keeps its items in place as it grows
    ResourceStack stack;
    if (const Obj* own = page.get("Resources")) {
      stack.push_back(own);
    } else {
      const Obj* parent = page.get("Parent");
      std::set<int> seen;
      for (int level = 0; parent && parent->kind == Obj::Kind::kRef && level < kMaxTreeDepth; ++level) {
        if (!seen.insert(parent->ref).second) break;
        std::vector<Obj> nodes = resolve(*parent);
        if (nodes.empty()) break;
        inherited.push_back(std::move(nodes.back()));
        const Obj& node = inherited.back();
        if (const Obj* resources = node.get("Resources")) {
          stack.push_back(resources);
          break;
        }
        parent = node.get("Parent");
      }
    }
    Tally cost;
    if (const Obj* contents = page.get("Contents")) cost = content_cost(stream_definitions(*contents), stack, 0);
    if (past(cost, budget_)) return cost;
    // Annotation appearances are drawn with the page.
    if (const Obj* annots = page.get("Annots")) {
      for (const Obj& list : resolve(*annots)) {
        for (const Obj& item : list.items) {
          for (const Obj& annot : resolve(item)) {
            const Obj* appearance = annot.get("AP");
            if (appearance == nullptr) continue;
            for (const Obj& ap : resolve(*appearance)) {
              const Obj* normal = ap.get("N");
              if (normal == nullptr) continue;
              std::vector<std::size_t> forms = stream_definitions(*normal);
              for (const Obj& states : resolve(*normal)) {
                for (const Obj& state : states.items) {
                  std::vector<std::size_t> more = stream_definitions(state);
                  forms.insert(forms.end(), more.begin(), more.end());
                }
              }
              for (std::size_t form : forms) {
                add(cost, form_cost(form, stack, 1));
                if (past(cost, budget_)) return cost;
              }
            }
          }
        }
      }
    }
    return cost;
  }

  // The page objects in the reader's order, walked from the catalog; false when the tree is broken or an object
  // on the way has more than one reading that could serve there (the reader's cross-reference table decides which
  // one it takes). Readings that cannot serve (a number read inside a longer one that names a font, say) are no
  // doubt.
  bool page_order(std::vector<int>& out) const {
    if (roots_.size() != 1) return false;
    const auto single = [&](int num, bool catalog) -> std::optional<Obj> {
      auto it = definitions_.find(num);
      if (it == definitions_.end()) return std::nullopt;
      std::optional<Obj> found;
      for (std::size_t index : it->second) {
        std::optional<Obj> dict = parse_at(all_[index]);
        if (!dict || !dict->is_dict()) continue;
        const Obj* type = dict->get("Type");
        const bool serves = catalog ? dict->get("Pages") != nullptr
                                    : dict->get("Kids") || dict->get("Contents") ||
                                          (type && (type->is_name("Page") || type->is_name("Pages")));
        if (!serves) continue;
        if (found) return std::nullopt;
        found = std::move(dict);
      }
      return found;
    };
    std::optional<Obj> catalog = single(*roots_.begin(), true);
    if (!catalog) return false;
    const Obj* pages = catalog->get("Pages");
    if (!pages || pages->kind != Obj::Kind::kRef) return false;
    std::set<int> seen;
    return walk_pages(pages->ref, 0, seen, single, out);
  }

  template <class Single>
  bool walk_pages(int num, int depth, std::set<int>& seen, const Single& single, std::vector<int>& out) const {
    if (depth > kMaxTreeDepth || !seen.insert(num).second) return false;
    std::optional<Obj> node = single(num, false);
    if (!node) return false;
    const Obj* kids = node->get("Kids");
    if (kids == nullptr) {
      out.push_back(num);
      return true;
    }
    if (kids->kind != Obj::Kind::kArray) return false;
    for (const Obj& kid : kids->items) {
      if (kid.kind != Obj::Kind::kRef || !walk_pages(kid.ref, depth + 1, seen, single, out)) return false;
    }
    return true;
  }

  std::string_view file_;
  const PdfPageBudget& budget_;
  std::vector<Definition> all_;
  std::unordered_map<int, std::vector<std::size_t>> definitions_;
  std::deque<std::string> object_streams_;
  std::set<int> roots_;
  std::set<std::size_t> pointed_at_;  // offsets the cross-reference sections name
  bool cross_references_read_ = false;
  std::optional<Decryption> decryption_;
  std::map<std::size_t, Tally> form_costs_;
  std::set<std::size_t> in_progress_;
  std::size_t form_visits_ = 0;
  std::uint64_t scanned_ = 0;
  bool unmeasurable_ = false;
};

}  // namespace

std::vector<std::size_t> pdf_pages_past_budget(std::string_view bytes, std::size_t page_count,
                                               const PdfPageBudget& budget) {
  PdfFile file(bytes, budget);
  return file.pages_past_budget(page_count);
}

}  // namespace quorvia::doctext
