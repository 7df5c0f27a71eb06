// The stages that decode a PDF stream for the content scan: its filters and its stream ciphers.
#include "app/common/pdf_stream_decoders.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "app/common/pdf_lexer.h"

namespace quorvia::doctext::pdf {

// Decodes stream data piece by piece: each stage takes bytes in put() and hands its output to
// next_, so state has to survive between calls that may split the data anywhere. A false from
// put() means that next_ wants no more, and it travels back up the chain; the end of the data or
// damage returns true instead, and later input is swallowed. The stages built on BufferedDecoder
// supply take() for one byte and send results through emit(). The finish() methods here pass on
// held bytes without finishing next_, so stages have to be finished from the first onwards.
FlateDecoder::FlateDecoder(Sink& next) : next_(next) { ok_ = inflateInit(&z_) == Z_OK; }

FlateDecoder::~FlateDecoder() {
  // Only a stream that inflateInit() set up may be ended.
  if (ok_) inflateEnd(&z_);
}

bool FlateDecoder::put(const unsigned char* p, std::size_t n) {
  if (!ok_ || done_) return true;
  z_.next_in = const_cast<unsigned char*>(p);
  z_.avail_in = static_cast<uInt>(n);
  for (;;) {
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t got = out_.size() - z_.avail_out;
    // Passed on before the return code is judged, so bytes decoded ahead of damage still arrive.
    if (got > 0 && !next_.put(out_.data(), got)) return false;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
      done_ = true;  // the end, or damage: what came before it is all the reader gets
      return true;
    }
    // Room left in the output means that zlib holds nothing back. A full buffer may hide more
    // output even when the input is used up, so inflate() is called again.
    if (z_.avail_in == 0 && z_.avail_out != 0) return true;
    if (got == 0 && rc == Z_BUF_ERROR) return true;
  }
}

bool BufferedDecoder::put(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !done_; ++i) {
    if (!take(p[i])) return false;
  }
  // Emptied at the end of each call, so complete output does not wait for the next piece.
  return flush();
}

void BufferedDecoder::finish() { flush(); }

bool BufferedDecoder::emit(unsigned char c) {
  out_[used_++] = c;
  // Flushes as soon as the buffer is full, which leaves room for the next byte at each call.
  return used_ < out_.size() || flush();
}

bool BufferedDecoder::flush() {
  const std::size_t n = used_;
  used_ = 0;
  return n == 0 || next_.put(out_.data(), n);
}

bool AsciiHexDecoder::take(unsigned char c) {
  if (c == '>') {
    done_ = true;
    return true;
  }
  const int v = hex_value(c);
  if (v < 0) return true;
  // The first digit waits in high_, across calls if need be, until its partner comes.
  if (high_ < 0) {
    high_ = v;
    return true;
  }
  const auto byte = static_cast<unsigned char>(high_ * 16 + v);
  high_ = -1;
  return emit(byte);
}

// A last group of n characters stands for n - 1 bytes and is filled up with the highest digit, 84.
// "5l" has the digits 20 and 75, is filled up to 1090685999, and its top byte is 65, "A". A single
// character yields nothing.
void Ascii85Decoder::finish() {
  if (count_ > 1) {
    for (int k = count_; k < 5; ++k) group_ = group_ * 85 + 84;
    for (int k = 0; k < count_ - 1; ++k) emit(static_cast<unsigned char>((group_ >> (8 * (3 - k))) & 0xFF));
  }
  flush();
}

bool Ascii85Decoder::take(unsigned char c) {
  if (c == '~') {
    done_ = true;
    return true;
  }
  // Short for four zero bytes, but only between groups.
  if (c == 'z' && count_ == 0) return emit(0) && emit(0) && emit(0) && emit(0);
  if (c < '!' || c > 'u') return true;  // white space and stray bytes
  group_ = group_ * 85 + (c - '!');
  if (++count_ < 5) return true;
  const std::uint64_t group = group_;
  group_ = 0;
  count_ = 0;
  // Five digits make one number, sent highest byte first: "9jqo^" is 1298230816, or 4D 61 6E 20,
  // "Man ".
  for (int k = 3; k >= 0; --k) {
    if (!emit(static_cast<unsigned char>((group >> (8 * k)) & 0xFF))) return false;
  }
  return true;
}

bool RunLengthDecoder::take(unsigned char c) {
  // Data bytes are dealt with before length bytes, or a 128 inside a literal run would be taken
  // for the end.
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
    // 254 repeats the next byte 257 - 254 = 3 times, while a length byte of 2 copies the next 3 as
    // they are.
    repeat_next_ = 257 - c;
  }
  return true;
}

LzwDecoder::LzwDecoder(Sink& next, bool early) : BufferedDecoder(next), early_(early) { reset(); }

bool LzwDecoder::take(unsigned char c) {
  // Codes are packed from the highest bit down. At a width of 9, the first byte gives no code;
  // after the second, 16 bits are held, the top 9 are taken and 7 stay for the next code.
  bits_ = (bits_ << 8) | c;
  held_ += 8;
  while (held_ >= width_ && !done_) {
    const int code = static_cast<int>((bits_ >> (held_ - width_)) & ((1u << width_) - 1));
    held_ -= width_;
    if (!decode(code)) return false;
  }
  return true;
}

void LzwDecoder::reset() {
  // 256 and 257 are the reset and end codes, so new entries start at 258. A previous_ of -1 keeps
  // the first code after a reset from adding an entry.
  next_code_ = 258;
  width_ = 9;
  previous_ = -1;
}

bool LzwDecoder::decode(int code) {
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
  // The new entry is the previous string plus the first byte of this one: after codes 97 and 98,
  // entry 258 is "ab". A full table of 4096 takes no more until a reset.
  if (previous_ >= 0 && next_code_ < 4096) {
    prefix_[next_code_] = previous_;
    suffix_[next_code_] = first_;
    ++next_code_;
  }
  previous_ = code;
  // Codes grow to 10 bits when next_code_ reaches 511 with early_ set, or 512 without it, and stop
  // growing at 12.
  const int limit = (1 << width_) - (early_ ? 1 : 0);
  if (next_code_ >= limit && width_ < 12) ++width_;
  return true;
}

// Follows the prefixes from the last byte back to the first, so stack_ holds the string reversed
// and decode() emits it from the top down.
int LzwDecoder::write_string(int code) {
  int length = 0;
  while (code >= 258 && length < 4095) {
    stack_[length++] = suffix_[code];
    code = prefix_[code];
  }
  stack_[length++] = static_cast<unsigned char>(code & 0xFF);
  return length;
}

// Mixes the key into the table, repeating it as needed; it must hold at least one byte, as the
// index is taken modulo its size.
Rc4Decoder::Rc4Decoder(Sink& next, std::string_view key) : next_(next) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s_[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s_[i], s_[j]);
  }
}

bool Rc4Decoder::put(const unsigned char* p, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(out_.size(), n - done);
    for (std::size_t k = 0; k < piece; ++k) {
      // i_, j_ and the table carry over between calls, so the bytes must come in order, each once,
      // but may be split at will.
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

AesDecoder::~AesDecoder() { EVP_CIPHER_CTX_free(ctx_); }

bool AesDecoder::put(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  // The first 16 bytes of the data are the IV and may arrive over several calls; the cipher starts
  // once they are complete.
  while (!started_ && i < n) {
    iv_[iv_used_++] = p[i++];
    if (iv_used_ == 16) start();
  }
  if (failed_) return true;
  while (i < n) {
    // OpenSSL may write up to one block more than it is given, so out_ needs room for 4096 + 16
    // bytes.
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

void AesDecoder::finish() {
  if (started_ && !failed_) {
    int got = 0;
    // Padding is on, so the last block is held back until here. If its padding is wrong, that
    // block is dropped and the earlier output stands.
    if (EVP_DecryptFinal_ex(ctx_, out_.data(), &got) == 1 && got > 0) next_.put(out_.data(), got);
  }
}

void AesDecoder::start() {
  // Set even when the setup fails, so that put() stops filling iv_; failed_ then makes it swallow
  // the rest.
  started_ = true;
  const EVP_CIPHER* cipher = key_.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  if (ctx_ == nullptr || (key_.size() != 16 && key_.size() != 32) ||
      EVP_DecryptInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), iv_.data()) != 1) {
    failed_ = true;
  }
}

}  // namespace quorvia::doctext::pdf
