/*
 * Holds the UTF-8 text helpers to literal expectations and, for the scans over raw bytes, to a
 * slow model that works on decoded code points. Most tests run one table through several helpers,
 * so decoding, length, repair and validity have to agree about the same bytes. The model in the
 * scan comparison is built from to_u32, from_u32 and is_space, which the decoding and white-space
 * tests pin to literals; when those fail, look there first. The tests share no state and can run
 * in any order.
 */
#include "app/common/text.h"

#include <gtest/gtest.h>

namespace quorvia::text {
namespace {

TEST(CommonText, DecodingReplacesInvalidBytesOneAtATime) {
  struct Case {
    // Strings with their own length, because the last case holds a zero byte at which a plain C
    // string would end.
    std::string in;
    std::u32string want;
  } cases[] = {
      {"a中😀", U"a中😀"},
      {"a\xff"
       "b",
       U"a\uFFFDb"},
      {"\xe4\xbd", U"\uFFFD\uFFFD"},  // truncated 3-byte character
      {"\xe4\xbd"
       "a",
       U"\uFFFD\uFFFDa"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80x", U"\uFFFDx"},
      {std::string("\0z", 2), std::u32string(U"\0z", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_u32(c.in), c.want) << c.in;
    EXPECT_EQ(length(c.in), c.want.size()) << c.in;
    EXPECT_EQ(sanitize_utf8(c.in), from_u32(c.want)) << c.in;
    // Validity is derived from the expected text: a U+FFFD in it means a byte was replaced. That
    // works only while no case contains a genuine U+FFFD, which is itself valid UTF-8.
    EXPECT_EQ(is_valid_utf8(c.in), c.want.find(U'\uFFFD') == std::u32string::npos) << c.in;
  }
  // The encoder has its own replacement rule: a lone surrogate and a value past U+10FFFF each
  // become one U+FFFD, while U+10FFFF, the last code point, is still encoded.
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000, 0x10FFFF}), "\uFFFD\uFFFD\U0010FFFF");
}

TEST(CommonText, DropInvalidUtf8KeepsOnlyValidSequences) {
  EXPECT_EQ(drop_invalid_utf8("a中😀"), "a中😀");
  // The literal is broken after \xFF because a hex escape takes in every hex digit that follows,
  // and c and d are hex digits.
  EXPECT_EQ(drop_invalid_utf8("ab\x80\xFF"
                              "cd"),
            "abcd");
  EXPECT_EQ(drop_invalid_utf8("\xe4\xbd"
                              "a"),
            "a");                                              // truncated 3-byte character
  EXPECT_EQ(drop_invalid_utf8("\xc0\xaf/\xed\xa0\x80"), "/");  // overlong, surrogate
  // Both sides of the upper limit: after F4 the second byte may go up to 8F, so F4 90 80 80 loses
  // all four bytes and F4 8F BF BF stays as U+10FFFF.
  EXPECT_EQ(drop_invalid_utf8("\xf4\x90\x80\x80\xf4\x8f\xbf\xbf"), "\U0010FFFF");
}

TEST(CommonText, CodePointCuts) {
  // Seven code points in 20 bytes, so a cut that counted bytes would fail at once. The table steps
  // over the end: 6 leaves one character out, 7 is the exact length and 100 is clamped to the
  // whole text.
  const std::string s = "你好，世界😀!";
  struct Case {
    std::size_t n;
    const char* head;
    const char* tail;
  } cases[] = {
      {0, "", ""},
      {1, "你", "!"},
      {2, "你好", "😀!"},
      {6, "你好，世界😀", "好，世界😀!"},
      {7, "你好，世界😀!", "你好，世界😀!"},
      {100, "你好，世界😀!", "你好，世界😀!"},
  };
  EXPECT_EQ(length(s), 7u);
  for (const Case& c : cases) {
    EXPECT_EQ(head(s, c.n), c.head) << c.n;
    EXPECT_EQ(tail(s, c.n), c.tail) << c.n;
  }
}

TEST(CommonText, ByteCutsDropBrokenCharacters) {
  const std::string s = "你好世界";  // 12 bytes
  // Two characters fill 6 bytes; the seventh byte only begins 世, so it is left out.
  EXPECT_EQ(head_bytes(s, 7), "你好");
  EXPECT_EQ(head_bytes(s, 9), "你好世");
  EXPECT_EQ(head_bytes(s, 2), "");
  EXPECT_EQ(head_bytes(s, 100), s);
  // The last 7 bytes start with the final byte of 好, which is dropped before 世界.
  EXPECT_EQ(tail_bytes(s, 7), "世界");
  EXPECT_EQ(tail_bytes(s, 2), "");
  // The text is 1 + 4 + 1 bytes. Four bytes from the front hold the letter and three quarters of
  // the emoji, so only the letter remains; the fifth byte completes it.
  EXPECT_EQ(head_bytes("a😀b", 4), "a");
  EXPECT_EQ(head_bytes("a😀b", 5), "a😀");
  EXPECT_EQ(tail_bytes("a😀b", 4), "b");
  EXPECT_EQ(tail_bytes("a😀b", 5), "😀b");
}

TEST(CommonText, NoCutEverSplitsAChineseCharacter) {
  const std::string s = "中文测试：混合ASCII与emoji😀的文本。";
  // Tries every byte limit, including 0 and one past the end, so each possible position inside a
  // character is hit.
  for (std::size_t n = 0; n <= s.size() + 1; ++n) {
    const std::string hb = head_bytes(s, n), tb = tail_bytes(s, n);
    EXPECT_TRUE(is_valid_utf8(hb)) << n;
    EXPECT_TRUE(is_valid_utf8(tb)) << n;
    EXPECT_LE(hb.size(), n);
    EXPECT_LE(tb.size(), n);
    // A character has at most 4 bytes, so a cut may lose at most 3. Adding 4 on the left avoids an
    // unsigned subtraction that could wrap below zero.
    EXPECT_GT(hb.size() + 4, std::min(n, s.size()));  // only the one broken character is left out
    EXPECT_GT(tb.size() + 4, std::min(n, s.size()));
    // Validity and size alone would accept any short text; these two lines also demand a true
    // prefix and a true suffix of s.
    EXPECT_EQ(s.compare(0, hb.size(), hb), 0);
    EXPECT_EQ(s.compare(s.size() - tb.size(), tb.size(), tb), 0);
    EXPECT_TRUE(is_valid_utf8(head(s, n)));
    EXPECT_TRUE(is_valid_utf8(tail(s, n)));
    // n runs up to the byte count, which exceeds the number of characters here, so the larger
    // values also check that head stops at the whole text.
    EXPECT_EQ(length(head(s, n)), std::min(n, length(s)));
  }
}

TEST(CommonText, UnicodeWhiteSpace) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\x1c', U'\x1f', U'\u0085', U'\u00a0', U'\u1680',
                      U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_space(cp)) << static_cast<unsigned>(cp);
  }
  // Near misses: U+001B lies just below the blanks that start at U+001C, and U+200B just above the
  // run that ends at U+200A.
  for (char32_t cp : {U'a', U'\0', U'\u200b', U'\ufeff', U'\u180e', U'\u00ad', U'\x1b'}) {
    EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(CommonText, TrimAndBlank) {
  struct Case {
    const char* in;
    const char* trim;
    const char* ltrim;
    const char* rtrim;
  } cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000\u00a0名字\u3000", "名字", "名字\u3000", "\u3000\u00a0名字"},
      {"\u2028\x1cx\u0085", "x", "x\u0085", "\u2028\x1cx"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not blank
      {" \u3000 ", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.trim) << c.in;
    EXPECT_EQ(ltrim(c.in), c.ltrim) << c.in;
    EXPECT_EQ(rtrim(c.in), c.rtrim) << c.in;
    // Blank is expected exactly when the trimmed form is empty, which makes the empty text blank
    // as well.
    EXPECT_EQ(is_blank(c.in), std::string(c.trim).empty()) << c.in;
  }
  EXPECT_EQ(trim(" \xff "), "\xff");  // invalid bytes are content, kept as they are
}

// The scans that skip ASCII eight bytes at a time and find blanks by their bytes (trimming from the end
// included) against plain decoding, where the two could drift apart: invalid and cut-off sequences next to
// blanks and at the edges of an eight-byte step, blanks that lose their last byte, texts that end inside a
// character.
TEST(CommonText, ByteScansAgreeWithDecoding) {
  // Position matters in these texts: the bad byte is at index 7 in one and at index 8 in another,
  // the two sides of an eight-byte boundary.
  const std::vector<std::string> inputs = {
      "",
      "a",
      "中",
      "\xff",
      "abcdefg\xff"
      "abcdefgh",
      "abcdefgh\xff",
      "abcdefghi\xe4\xbd",
      "12345678中文12345678😀 ",
      " \xe3\x80",      // U+3000 without its last byte: two invalid bytes, not blank
      "x\xe3\x80\x80",  // U+3000 at the very end
      "\xe3\x80\x80x\xe3\x80",
      "\x80\u3000\x80",  // stray continuation bytes around a blank
      "\xe4\u3000",      // a cut-off lead byte right before a blank
      "\xc2\u00a0 \xc2",
      "\x85 \u0085",  // the byte 0x85 alone is invalid; U+0085 is blank
      "\xe2\x80\u2028\xe2\x80",
      "a\u2029\xed\xa0\x80 b\u202f",
      "\u3000\u3000\xf0\x9f\x98 ",
      "tab\tand\u1680ogham\u205f\u2000\u200a\u200bz",
      "        \x1c\x1f\x0b\x0c\r\n12345678",
  };
  for (const std::string& s : inputs) {
    // The reference: every cut and split below is redone on u, one code point at a time, and
    // encoded again.
    const std::u32string u = to_u32(s);
    std::size_t l = 0, r = u.size();
    while (l < u.size() && is_space(u[l])) ++l;
    while (r > 0 && is_space(u[r - 1])) --r;
    EXPECT_EQ(length(s), u.size()) << s;
    EXPECT_EQ(sanitize_utf8(s), from_u32(u)) << s;
    EXPECT_EQ(is_valid_utf8(s), sanitize_utf8(s) == s) << s;
    // The helpers keep invalid bytes while u already holds U+FFFD for them, so results are
    // sanitized before comparing. For a nonempty blank text l ends at u.size() and r at 0, where r
    // - l would wrap; the empty text is taken instead.
    EXPECT_EQ(sanitize_utf8(trim(s)), l < r ? from_u32(u.substr(l, r - l)) : "") << s;
    EXPECT_EQ(sanitize_utf8(ltrim(s)), from_u32(u.substr(l))) << s;
    EXPECT_EQ(sanitize_utf8(rtrim(s)), from_u32(u.substr(0, r))) << s;
    EXPECT_EQ(is_blank(s), l == u.size()) << s;
    std::vector<std::string> words;
    std::u32string word;
    // The added blank closes the last word, so nothing has to be flushed after the loop.
    for (char32_t c : u + U' ') {
      if (!is_space(c)) {
        word += c;
      } else if (!word.empty()) {
        words.push_back(from_u32(word));
        word.clear();
      }
    }
    std::vector<std::string> pieces;
    for (const std::string& piece : split_whitespace(s)) pieces.push_back(sanitize_utf8(piece));
    EXPECT_EQ(pieces, words) << s;
    EXPECT_EQ(sanitize_utf8(collapse_whitespace(s)), join(words, " ")) << s;
    for (std::size_t n = 0; n <= u.size() + 1; ++n) {
      EXPECT_EQ(sanitize_utf8(head(s, n)), from_u32(u.substr(0, n))) << s << " " << n;
      // n is clamped first, since u.size() - n would wrap for the last round, where n is one more
      // than the length.
      EXPECT_EQ(sanitize_utf8(tail(s, n)), from_u32(u.substr(u.size() - std::min(n, u.size())))) << s << " " << n;
    }
  }
}

TEST(CommonText, Splitting) {
  using V = std::vector<std::string>;
  // The parentheses around V{...} keep the preprocessor from reading its commas as macro argument
  // separators.
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // An empty text still gives one empty piece here, whereas split_whitespace and split_trimmed
  // give none.
  EXPECT_EQ(split("", ","), (V{""}));
  // A separator at the very end leaves an empty last piece, so the piece count is always one more
  // than the separators found.
  EXPECT_EQ(split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(split("甲、乙", "、"), (V{"甲", "乙"}));
  EXPECT_EQ(split_whitespace("a\u3000 b\u00a0\u00a0c\n\td"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_whitespace(" \u3000 "), V{});
  EXPECT_EQ(split_trimmed(" a , ,b,\u3000c\u3000,"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_trimmed("x; y", ';'), (V{"x", "y"}));
  EXPECT_EQ(split_trimmed(""), V{});
  EXPECT_EQ(collapse_whitespace("\u3000 你好 \n\t 世界\u00a0 "), "你好 世界");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
}

TEST(CommonText, CaseMapping) {
  // Expected forms written by Python's str.lower()/str.upper().
  const std::string upper = "HELLO ÀÉÎÕÜ Ÿ ĀĒĪŁŒŽ ΑΒΓΣΩ ΆΈΉ ДЖЯЁЄ Ѣ Ӂ ＡＢＣ 中文";
  // Each letter pairs one to one with its counterpart above, so the same two strings check both
  // directions; 中文 has no case and must pass through unchanged.
  const std::string lower = "hello àéîõü ÿ āēīłœž αβγσω άέή джяёє ѣ ӂ ａｂｃ 中文";
  EXPECT_EQ(to_lower(upper), lower);
  EXPECT_EQ(to_upper(lower), upper);
  // One-way mappings, kept out of the pair above: ß grows to SS, which lowers to ss, and ς shares
  // its capital with σ.
  EXPECT_EQ(to_upper("straße ĳ µ ς"), "STRASSE Ĳ Μ Σ");
  // One code point becomes two, i and a combining dot, so the result can be longer than its source
  // in characters too.
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("A\xff"
                     "B"),
            "a\xff"
            "b");
  // Only A to Z change; the two bytes of À are left alone.
  EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("abc", "abd"));
  EXPECT_FALSE(iequals_ascii("abc", "ab"));
}

TEST(CommonText, ReplaceAll) {
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left without overlap: the first two letters become b and the third
  // has no partner left.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("你好你好", "好", "们"), "你们你们");
  // An empty search text would match everywhere, so the input comes back unchanged.
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("abc", "b", ""), "ac");
}

}  // namespace
}  // namespace quorvia::text
