/*
 * Pins down the byte encodings, digests and percent-coding of quorvia::enc through round trips,
 * fixed answers and comparison with OpenSSL. The tests share no state, so they can run alone or in
 * any order. In the base64 tests, valid and damaged texts go through the lenient, strict and
 * in-place decoders, which differ over missing padding: "Zm9vYg" is "foob" to the lenient form and
 * an error to the strict one. The digest tests compare one-shot results with known values, then
 * hold the streaming SHA-256 to the one-shot result.
 */
#include "app/common/encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace quorvia::enc {
namespace {

TEST(CommonEncoding, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    // Grows the input by one byte per pass, so lengths 1 to 40 meet all three remainders modulo 3.
    // The values wrap at 256 (250, then 287 becomes 31), which brings in bytes above 127 as well.
    bytes += static_cast<char>(i * 37 + 250);
    const std::string b = base64_encode(bytes);
    EXPECT_EQ(b.size() % 4, 0u);
    EXPECT_EQ(base64_decode(b), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, true)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, false)), bytes);
  }
}

// OpenSSL's encoder is the reference for every length and byte: each whole group and each short last group, of
// random bytes, a mebibyte among them (the decoder reads a large upload group by group).
TEST(CommonEncoding, Base64MatchesOpenSslOnRandomBytes) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 70; ++n) lengths.push_back(n);
  // 1048577 leaves remainder 2 modulo 3, so the large input also ends in a short group with one
  // '='.
  lengths.push_back((1u << 20) + 1);
  for (std::size_t n : lengths) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // EVP_EncodeBlock writes a closing NUL that its return value does not count, hence the extra
    // byte: for n = 4 the buffer is 9 and the result 8. The resize below cuts the NUL off again.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    expected.resize(static_cast<std::size_t>(written));
    ASSERT_EQ(base64_encode(bytes), expected) << n;
    ASSERT_EQ(base64_decode_strict(expected), bytes) << n;
    // In place, from the start and behind a lead (as a stored file lies behind its JSON key).
    for (const std::string lead : {"", "{\"content_base64\":\""}) {
      // Built anew for each lead because decoding overwrites it; the lead must be gone from the
      // result too.
      std::string text = lead + expected;
      ASSERT_TRUE(base64_decode_strict_in_place(text, lead.size())) << n;
      ASSERT_EQ(text, bytes) << n;
    }
    std::string unpadded = expected;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_EQ(base64_decode(unpadded), bytes) << n;
  }
}

TEST(CommonEncoding, Base64RejectsEveryOtherByteAnywhere) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string valid = "Zm9vYmFyYg==";  // a whole group, then a short one
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (alphabet.find(c) != std::string::npos) continue;
    // Stops before the two closing '=' at 10 and 11, since '=' is among the bytes tried and would
    // leave the text valid there. At 9 it makes three pads, which must fail.
    for (std::size_t at = 0; at < 10; ++at) {
      std::string text = valid;
      text[at] = c;
      EXPECT_FALSE(base64_decode(text).has_value()) << b << " at " << at;
    }
  }
}

// The in-place form refuses what the strict one refuses: a missing pad, a stray byte, a lead past the end.
TEST(CommonEncoding, Base64StrictInPlaceRefusesWhatStrictRefuses) {
  struct Case {
    std::string text;
    std::size_t from;
  };
  // "Zm9 YmFy" is eight characters long, so a check of the length alone would let it through.
  // "xxZm9" from 2 leaves a group of three, and 5 lies one past the end of "Zm9v".
  const Case cases[] = {{"Zg", 0}, {"Zg=", 0}, {"Zm9v YmFy", 0}, {"Zm9 YmFy", 0}, {"Zg===", 0},
                        {"Zm9v\n", 0}, {"xxZm9", 2}, {"Zm9v", 5}, {"Zm9vYm\x80y", 0}};
  for (const Case& c : cases) {
    // substr throws std::out_of_range for a start past the end, so that case is put to the
    // in-place form only.
    if (c.from <= c.text.size()) EXPECT_FALSE(base64_decode_strict(c.text.substr(c.from))) << c.text;
    std::string text = c.text;
    EXPECT_FALSE(base64_decode_strict_in_place(text, c.from)) << c.text;
  }
  // A start equal to the size is allowed: the empty rest decodes to nothing and the lead is
  // dropped.
  std::string empty_after_lead = "lead";
  ASSERT_TRUE(base64_decode_strict_in_place(empty_after_lead, 4));
  EXPECT_EQ(empty_after_lead, "");
}

TEST(CommonEncoding, Base64KnownValues) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63 and 60, so both characters in which the two
  // alphabets differ appear.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64url_encode("\xfb\xff", false), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode("-_8="), "\xfb\xff");
  EXPECT_EQ(base64url_decode("Zg"), "f");
  EXPECT_EQ(base64_decode("Zg"), "f");
  EXPECT_EQ(base64_decode(""), "");
}

TEST(CommonEncoding, Base64RejectsInvalidInput) {
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg===", "Z=g=", "Zm 9v", "Zg=\n"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(base64_decode("-_8=").has_value());  // url alphabet is not the standard one
  EXPECT_FALSE(base64url_decode("+/8=").has_value());
}

TEST(CommonEncoding, StrictBase64WantsPaddingAndNoWhiteSpace) {
  EXPECT_EQ(base64_decode_strict("Zm9vYg=="), "foob");
  EXPECT_EQ(base64_decode_strict("Zm9v"), "foo");
  EXPECT_EQ(base64_decode_strict(""), "");
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v\nYmFy", "Zm9v YmE=", "Zm9vYg==\n", "Zm9v!A==", "-_8="}) {
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob") << "the lenient form still reads unpadded text";
}

TEST(CommonEncoding, Base32AndHex) {
  EXPECT_EQ(base32_encode("foobar"), "MZXW6YTBOI======");
  EXPECT_EQ(base32_encode("f"), "MY======");
  EXPECT_EQ(base32_encode(""), "");
  // The length is given because the literal starts with a NUL, at which a plain C string would
  // end.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

// Expected values computed once with Python's hashlib/hmac.
TEST(CommonEncoding, DigestsMatchKnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("你好"), "670d9743542cae3ea7ebe36af56bd53648b0a1126162e78d81a32934a711302e");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_encode(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(hex_encode(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hex_encode(pbkdf2_sha256("password", "salt", 1000, 32)),
            "632c2812e46d4604102ba7618e9d6d7d2f8128f6266b4a03264d2a0460b7dcb3");
  EXPECT_EQ(hex_encode(pbkdf2_sha256("密码", "NaCl", 100, 20)), "bf038620835c739cbac61fbd2fd19285775e62f8");
  EXPECT_THROW(pbkdf2_sha256("pw", "salt", 0, 32), std::invalid_argument);
}

TEST(CommonEncoding, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

TEST(CommonEncoding, PercentDecodeAndEncode) {
  struct Case {
    const char* in;
    // A '%' without two hex digits after it stays as text and decoding goes on at the next
    // character: in "%%41" the first '%' is kept and "%41" becomes 'A'.
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},   {"%E4%BD%A0%e5%a5%bd", "你好"},
      {"a+b", "a+b"},     {"100%", "100%"},
      {"%zz%4", "%zz%4"}, {"%%41", "%A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(percent_encode("a b/你~"), "a%20b%2F%E4%BD%A0~");
  // The second argument replaces the default set of kept characters, so '/' now passes through
  // unescaped.
  EXPECT_EQ(percent_encode("a b/", "/"), "a%20b/");
  EXPECT_EQ(percent_decode(percent_encode("x=1&y=中 文")), "x=1&y=中 文");
}

}  // namespace
TEST(CommonEncoding, Sha256StreamMatchesOneShotDigestWhateverTheChunks) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  // SHA-256 works on 64-byte blocks: these sizes feed it single bytes, pieces just short of a
  // block, exact blocks and many blocks at once. 5000 is no multiple of 64, so a partial block is
  // always left for the end.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096}}) {
    Sha256Stream stream;
    for (std::size_t at = 0; at < data.size(); at += chunk) stream.update(std::string_view(data).substr(at, chunk));
    EXPECT_EQ(stream.finish_hex(), sha256_hex(data)) << chunk;
  }
  // Finishing without any update must give the digest of empty input.
  Sha256Stream empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace quorvia::enc
