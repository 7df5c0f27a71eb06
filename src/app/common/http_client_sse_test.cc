/*
 * Checks that a server-sent event stream yields the same events wherever its chunk borders fall. A
 * table of streams goes through read_all, whole and in small pieces, and describe flattens the
 * events to one string per stream for comparison. Two further tests feed the readers by hand to
 * fix when an event or line is released. Feeding comes first and finish last, because finish gives
 * up a tail that nothing has ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/http_client.h"

namespace quorvia::http_client {
namespace {

// Feeds the stream in pieces of `step` bytes (0: whole) and collects every event, the final one included.
std::vector<SseEvent> read_all(std::string_view stream, std::size_t step) {
  SseReader reader;
  std::vector<SseEvent> out;
  // A whole feed is one step of the stream's own length; the floor of 1 keeps the step nonzero for
  // an empty stream.
  if (step == 0) step = stream.size() == 0 ? 1 : stream.size();
  for (std::size_t i = 0; i < stream.size(); i += step) {
    // substr cuts the last piece short at the stream's end: 17 bytes in steps of 5 go in as 5, 5,
    // 5 and 2.
    for (SseEvent& e : reader.feed(stream.substr(i, step))) out.push_back(std::move(e));
  }
  if (std::optional<SseEvent> last = reader.finish()) out.push_back(*std::move(last));
  return out;
}

std::string describe(const std::vector<SseEvent>& events) {
  std::string out;
  for (const SseEvent& e : events) {
    // The retry part appears only when the event has one: "[|b|]" against "[|a||r1500]".
    out += "[" + e.event + "|" + e.data + "|" + e.id + (e.retry ? "|r" + std::to_string(*e.retry) : "") + "]";
  }
  return out;
}

TEST(SseReader, ReadsTheFormatTheSameWhateverTheChunking) {
  struct Case {
    const char* name;
    std::string stream;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"lf lines, comment, default event", ": ping\ndata: a\n\n", "[|a|]"},
      {"crlf and named event", "event: delta\r\ndata: {\"x\":1}\r\n\r\n", "[delta|{\"x\":1}|]"},
      {"lone cr line ends", "data: a\rdata: b\r\r", "[|a\nb|]"},
      {"multi-line data joined with lf", "data: one\ndata:two\ndata\n\n", "[|one\ntwo\n|]"},
      {"only one blank after the colon is dropped", "data:  two blanks\n\n", "[| two blanks|]"},
      {"id carries over, event name does not", "id: 7\nevent: e\ndata: a\n\ndata: b\n\n", "[e|a|7][|b|7]"},
      {"event without data is not dispatched, its id stays", "id: 9\nevent: gone\n\ndata: c\n\n", "[|c|9]"},
      {"retry with digits only", "retry: 1500\ndata: a\n\nretry: x1\ndata: b\n\n", "[|a||r1500][|b|]"},
      {"byte-order mark at the start is skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       "[|a|]"},
      {"unknown fields ignored", "foo: bar\ndata: a\n\n", "[|a|]"},
      {"last event without blank line kept at the end", "data: a\n\ndata: tail", "[|a|][|tail|]"},
      {"empty stream", "", ""},
  };
  for (const Case& c : cases) {
    // Step 1 parts every "\r\n" pair and the three bytes of the byte-order mark.
    for (std::size_t step : {0, 1, 2, 5}) {
      EXPECT_EQ(describe(read_all(c.stream, step)), c.expected) << c.name << " (step " << step << ")";
    }
  }
}

TEST(SseReader, HandsOverAnEventAsSoonAsItsBlankLineArrives) {
  SseReader reader;
  EXPECT_TRUE(reader.feed("data: first\n").empty());
  // The "\n" completes the blank line and releases "first", while "data: sec" waits inside the
  // reader as an unended line.
  std::vector<SseEvent> events = reader.feed("\ndata: sec");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "first");
  // A "\r" that ends a chunk ends its line at once; the "\n" opening the next chunk is not a second, blank line.
  EXPECT_TRUE(reader.feed("ond\r").empty());
  EXPECT_TRUE(reader.feed("\ndata: more\r\n").empty());
  events = reader.feed("\r\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "second\nmore");
  EXPECT_FALSE(reader.finish().has_value());
}

TEST(LineSplitter, KeepsAnUnendedLineForFinish) {
  LineSplitter lines;
  // The second "\n" after c ends an empty line, hence the "" in the list.
  EXPECT_EQ(lines.feed("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a", "b", "c", ""}));
  EXPECT_EQ(lines.finish(), std::optional<std::string>("d"));
  // The first finish took "d" out, so nothing is left to return.
  EXPECT_EQ(lines.finish(), std::nullopt);
}

}  // namespace
}  // namespace quorvia::http_client
