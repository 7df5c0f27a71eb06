#include "app/common/bulk_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/json.h"

namespace quorvia::json {
namespace {

// The text cut into pieces at the given offsets.
std::vector<std::string> cut(const std::string& text, const std::vector<std::size_t>& at) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t to : at) {
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

std::optional<std::string> decode_pieces(const std::vector<std::string>& pieces) {
  enc::Base64StrictDecoder decoder;
  std::string out;
  for (const std::string& piece : pieces) {
    if (!decoder.update(piece, out)) return std::nullopt;
  }
  if (!decoder.finish()) return std::nullopt;
  return out;
}

TEST(Base64StrictDecoderTest, AcceptsAndRefusesWhatTheWholeTextDecoderDoesWherEverItIsCut) {
  const std::vector<std::string> texts = {
      "", "aGVsbG8=", "aGVsbG8h", "aGk=", "QQ==", "QR==", enc::base64_encode(std::string(100, '\xfe')),
      // refused: short groups, padding in the middle or too long, characters outside the alphabet, blanks
      "aGVsbG8", "a", "A===", "====", "AB==CD==", "AB=A", "aGVs bG8=", "aGVsbG8=\n", "aGVs*G8=", "aGVsbG8-", "aGVsbG8_",
      "AB=", "ABC==", "AAAA="};
  for (const std::string& text : texts) {
    const std::optional<std::string> whole = enc::base64_decode_strict(text);
    EXPECT_EQ(decode_pieces({text}), whole) << text;
    for (std::size_t a = 0; a <= text.size(); ++a) {
      EXPECT_EQ(decode_pieces(cut(text, {a})), whole) << text << " cut at " << a;
      for (std::size_t b = a; b <= text.size() && b < a + 5; ++b) {
        EXPECT_EQ(decode_pieces(cut(text, {a, b})), whole) << text << " cut at " << a << "," << b;
      }
    }
  }
}

struct Scanned {
  std::optional<Json> rest;
  std::optional<std::string> member;  // the member's characters, escapes resolved
};

std::optional<Scanned> scan(const std::vector<std::string>& pieces, std::string_view name = "content_base64") {
  auto source = std::make_shared<TextPieces>(pieces);
  std::optional<ScannedObject> scanned = scan_object_member(*source, name);
  if (!scanned) return std::nullopt;
  Scanned out{try_parse(scanned->rest), std::nullopt};
  if (scanned->member) out.member = BulkText(source, *scanned->member).take();
  return out;
}

TEST(ScanObjectMemberTest, FindsTheMemberWhereItLiesAndKeepsTheOtherMembersAsWritten) {
  struct Case {
    std::string body;
    std::optional<Json> rest;           // nullopt: the scan leaves the body to the ordinary parse
    std::optional<std::string> member;  // the member's characters
  };
  const std::vector<Case> cases = {
      {R"({"filename":"a.md","content_base64":"aGk="})", Json{{"filename", "a.md"}, {"content_base64", ""}}, "aGk="},
      {" \r\n{ \"content_base64\" : \"aGk=\" , \"n\" : 1 }\n ", Json{{"content_base64", ""}, {"n", 1}}, "aGk="},
      // escapes in the other members are the parse's; the member's own ASCII escapes are resolved
      {R"({"filename":"a\"b\\c\u00e9\/.md","content_base64":"a\/k\u0041="})",
       Json{{"filename", "a\"b\\c\xc3\xa9/.md"}, {"content_base64", ""}}, "a/kA="},
      {R"({"content_base64":"a\nb"})", Json{{"content_base64", ""}}, "a\nb"},
      // nested values with the member's name, brackets and commas inside strings
      {R"({"metadata":{"content_base64":1,"x":["},{",{"y":"]"}]},"content_base64":""})",
       Json{{"metadata", {{"content_base64", 1}, {"x", Json::array({"},{", {{"y", "]"}}})}}}, {"content_base64", ""}},
       ""},
      // a member that is no string stays for the record's type check; none at all stays missing
      {R"({"content_base64":12,"title":null})", Json{{"content_base64", 12}, {"title", nullptr}}, std::nullopt},
      {R"({"content_base64":{"a":"b"}})", Json{{"content_base64", {{"a", "b"}}}}, std::nullopt},
      {R"({"filename":"a"})", Json{{"filename", "a"}}, std::nullopt},
      {"{}", Json::object(), std::nullopt},
      // other members the parse refuses: the rest does not parse (the route then parses the whole body)
      {R"({"n":01,"content_base64":"aGk="})", std::nullopt, "aGk="},
      {R"({"n":tru,"content_base64":"aGk="})", std::nullopt, "aGk="},
      {"{\"filename\":\"\xff\",\"content_base64\":\"aGk=\"}", std::nullopt, "aGk="},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= c.body.size(); ++at) {
      const std::optional<Scanned> got = scan(cut(c.body, {at}));
      ASSERT_TRUE(got.has_value()) << c.body << " cut at " << at;
      EXPECT_EQ(got->rest, c.rest) << c.body << " cut at " << at;
      EXPECT_EQ(got->member, c.member) << c.body << " cut at " << at;
    }
  }
}

TEST(ScanObjectMemberTest, LeavesEveryOtherShapeToTheOrdinaryParse) {
  const std::vector<std::string> bodies = {
      "", "  ", "[]", R"("content_base64")", "\xef\xbb\xbf{}",  // no object (a byte-order mark too)
      R"({"content_base64":"aGk=")", R"({"content_base64":"aGk=)", R"({"content_base64":)", R"({"a":1)",  // truncated
      R"({"a":1}x)", R"({"a":1}{})", R"({"a" 1})", R"({"a":1 "b":2})", R"({"a":1,})", R"({,"a":1})", R"({"a":})",
      R"({a:1})", R"({"a":tr ue})",
      // the member twice, whatever its values
      R"({"content_base64":"aGk=","content_base64":"aGk="})", R"({"content_base64":1,"content_base64":"aGk="})",
      // a key that may name the member through escapes
      R"({"content\u005fbase64":"aGk="})",
      // the member's string with what only the parse judges: bytes beyond ASCII, control characters, escapes
      // beyond U+007F or malformed
      "{\"content_base64\":\"aGk\xc3\xa9\"}", "{\"content_base64\":\"aG\tk=\"}", R"({"content_base64":"\u00e9"})",
      R"({"content_base64":"\ud83d\ude00"})", R"({"content_base64":"\u12"})", R"({"content_base64":"\x"})",
      R"({"content_base64":"aGk=\"})"};
  for (const std::string& body : bodies) {
    EXPECT_FALSE(scan({body}).has_value()) << body;
    EXPECT_FALSE(scan(cut(body, {body.size() / 2})).has_value()) << body;
  }
}

TEST(BulkTextTest, DecodingGivesBackEachPieceOnceReadAndNeverHoldsTheWholeFile) {
  const std::string file(300 * 1024, 'x');
  const std::string encoded = enc::base64_encode(file);
  const std::string body = R"({"filename":"a.bin","content_base64":")" + encoded + "\"}";
  std::vector<std::size_t> cuts;
  for (std::size_t at = 100 * 1024; at < body.size(); at += 100 * 1024) cuts.push_back(at);
  auto source = std::make_shared<TextPieces>(cut(body, cuts));
  const std::size_t whole = source->held_bytes();
  std::optional<ScannedObject> scanned = scan_object_member(*source, "content_base64");
  ASSERT_TRUE(scanned && scanned->member);
  BulkText text(source, *scanned->member);
  EXPECT_FALSE(text.empty());

  std::string decoded;
  std::size_t largest = 0;
  std::vector<std::size_t> held;
  EXPECT_TRUE(decode_base64_strict(text, [&](std::string_view bytes) {
    decoded += bytes;
    largest = std::max(largest, bytes.size());
    held.push_back(source->held_bytes());
  }));
  EXPECT_EQ(decoded, file);
  EXPECT_LE(largest, BulkText::kReadPiece);
  ASSERT_GE(held.size(), 4u);
  EXPECT_LT(held.back(), whole / 2) << "the pieces already decoded are still held";
  EXPECT_EQ(source->held_bytes(), 0u);

  // A fault half-way stops there, and the pieces are given back all the same.
  const std::string bad = R"({"content_base64":")" + encoded.substr(0, 200 * 1024) + "*" + encoded + "\"}";
  auto bad_source = std::make_shared<TextPieces>(cut(bad, {64 * 1024, 128 * 1024, 300 * 1024}));
  std::optional<ScannedObject> bad_scan = scan_object_member(*bad_source, "content_base64");
  ASSERT_TRUE(bad_scan && bad_scan->member);
  BulkText bad_text(bad_source, *bad_scan->member);
  std::size_t bad_bytes = 0;
  EXPECT_FALSE(decode_base64_strict(bad_text, [&](std::string_view bytes) { bad_bytes += bytes.size(); }));
  EXPECT_LE(bad_bytes, 150u * 1024);
  EXPECT_EQ(bad_source->held_bytes(), 0u);

  // Into one text with a cap: past it nothing more is kept; a text that is no base64 says so whatever its size.
  bool too_large = false;
  BulkText own = enc::base64_encode("hello");
  EXPECT_EQ(decode_base64_strict(own, 5, &too_large), "hello");
  BulkText over = enc::base64_encode("hello!");
  EXPECT_EQ(decode_base64_strict(over, 5, &too_large), std::nullopt);
  EXPECT_TRUE(too_large);
  BulkText over_and_bad = enc::base64_encode("hello!") + "*";
  EXPECT_EQ(decode_base64_strict(over_and_bad, 5, &too_large), std::nullopt);
  EXPECT_FALSE(too_large);
}

}  // namespace
}  // namespace quorvia::json
