/*
 * Checks the path of a model call: a payload is prepared, built into a message list and fitted to
 * a token budget, and its answer is then recorded for the next stage call. The helpers build
 * messages, contexts and stage payloads, and send() joins the first three steps. Stage payloads
 * share their context through a pointer, so an exchange recorded by one call shows up in the next
 * send and in the test's own object. Other tests call the preparing, fitting or cutting functions
 * directly, with sizes that give exact token counts.
 */
#include "app/llm/projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/llm/stage_protocol.h"

namespace quorvia::llm {
namespace {

constexpr std::string_view kPrefix = "本轮输入（仅用于当前调用，不写入对话历史）：\n";

Json msg(std::string role, Json content) {
  Json m = Json::object();
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  return m;
}

// The mark sets a stage message apart from plain history, so the fitter drops it later and only in
// pairs. It must be gone from the fitted copy, as survivors() checks.
Json stage_msg(std::string role, std::string content) {
  Json m = msg(std::move(role), std::move(content));
  m[std::string(kTurnStageMessageMarker)] = true;
  return m;
}

Json image(std::string url) {
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = Json::object();
  part["image_url"]["url"] = std::move(url);
  return part;
}

// The context is shared with the payloads, not copied: record_stage_exchange adds the turn list to
// this same object, where the test and later stage calls read it. The fixed turn time makes the
// rendered header predictable.
std::shared_ptr<Json> context_with(Json messages) {
  auto context = std::make_shared<Json>(Json::object());
  (*context)["messages"] = std::move(messages);
  (*context)["metadata"] = Json::object();
  (*context)["metadata"]["current_turn_time"] = "2026-12-15 09:00";
  return context;
}

// When user_message equals the last user message of the context, that message leaves the history
// and is sent inside the rendered stage text; otherwise the history stays whole.
Payload stage(std::string phase, std::string user_message, std::shared_ptr<Json> context) {
  StagePayloadArgs args;
  args.phase = std::move(phase);
  args.user_message = std::move(user_message);
  args.conversation_context = std::move(context);
  args.instructions = "rules";
  args.output_contract = Json::object();
  args.output_contract["decision"] = "string";
  return stage_payload(args);
}

// What a model path sends: prepare, build, fit.
Messages send(const Payload& payload, std::int64_t budget = kDefaultInputTokenBudget) {
  return fit_request_messages(request_messages("system prompt\n\n", prepare_user_input(payload)), budget);
}

std::string content_text(const Json& message) { return text_of_content(message["content"]); }

TEST(ProjectionTest, TwoStageCallsOnOneContextShareTheTurnList) {
  auto context = context_with(Json::array({msg("user", "你好"), msg("assistant", "您好"), msg("user", "查订单 A1")}));

  const Payload router = stage("Router", "查订单 A1", context);
  const Messages first = send(router);
  ASSERT_EQ(first.size(), 4u);  // the current user message moved out of the history to the end
  EXPECT_EQ(first[0], msg("system", "system prompt"));
  EXPECT_EQ(first[1], msg("user", "你好"));
  EXPECT_EQ(first[2], msg("assistant", "您好"));
  const std::string first_input = content_text(first[3]);
  EXPECT_TRUE(first_input.starts_with("用户记忆：\n无\n\n本轮时间：\n2026-12-15 09:00\n\n本轮用户输入：\n查订单 A1"))
      << first_input;
  record_stage_exchange(router, "  {\"decision\":\"start_new_task\"}\n", first.back()["content"]);

  // The second stage sends the system message, two history messages, the recorded pair and its own
  // input: 1 + 2 + 2 + 1 = 6. Its text starts at the stage name, without the memory and time
  // header that the first exchange already carries.
  const Payload step = stage("Step Agent", "查订单 A1", context);
  const Messages second = send(step);
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[3], msg("user", first_input));  // the first exchange, unmarked once sent
  EXPECT_EQ(second[4], msg("assistant", "{\"decision\":\"start_new_task\"}"));
  EXPECT_TRUE(content_text(second[5]).starts_with("当前阶段：\nStep Agent\n\n")) << content_text(second[5]);
  record_stage_exchange(step, "done", second.back()["content"]);

  // The caller's own list holds both exchanges.
  const Json& turn = (*context)[std::string(kTurnStageMessagesKey)];
  ASSERT_EQ(turn.size(), 4u);
  EXPECT_EQ(turn[0]["content"], first_input);
  EXPECT_EQ(turn[1]["content"], "{\"decision\":\"start_new_task\"}");
  EXPECT_TRUE(turn[2]["content"].get<std::string>().starts_with("当前阶段："));
  EXPECT_EQ(turn[3], msg("assistant", "done"));
  EXPECT_EQ((*context)["messages"].size(), 3u);  // the history itself is never touched
}

TEST(ProjectionTest, ACompactedCopySendsItsOwnHistoryButKeepsTheTurnsOneList) {
  auto turn = context_with(Json::array({msg("user", "很长的历史"), msg("user", "查订单 A1")}));
  const Payload router = stage("Router", "查订单 A1", turn);
  record_stage_exchange(router, "first", send(router).back()["content"]);

  // A stage sends a cut-down copy of the turn's context; the copy's own list (a snapshot) is never used.
  auto copy = context_with(Json::array({msg("user", "查订单 A1")}));
  (*copy)[std::string(kTurnStageMessagesKey)] = Json::array({msg("user", "stale"), msg("assistant", "stale")});
  StagePayloadArgs args;
  args.phase = "Step Agent";
  args.user_message = "查订单 A1";
  args.conversation_context = copy;
  // With turn_context set, the turn list is read from and appended to turn, while the history
  // still comes from copy. The one message in that history equals the user input and leaves it, so
  // four messages are sent.
  args.turn_context = turn;
  const Payload step = stage_payload(args);
  const Messages sent = send(step);
  ASSERT_EQ(sent.size(), 4u);  // system, the exchange of the router, the current input
  EXPECT_EQ(sent[2], msg("assistant", "first"));
  record_stage_exchange(step, "second", sent.back()["content"]);

  const Json& list = (*turn)[std::string(kTurnStageMessagesKey)];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3], msg("assistant", "second"));
  EXPECT_EQ((*copy)[std::string(kTurnStageMessagesKey)].size(), 2u);
}

// The match is made with the last user message, not the last message, so a later assistant reply
// does not prevent it, and spaces around the text are ignored.
TEST(ProjectionTest, StagePayloadTakesImagesOnlyFromTheMatchingLastUserMessage) {
  Json with_images = Json::object();
  with_images["role"] = "user";
  with_images["content"] = "  看这张图  ";
  // Only the first entry is usable, after trimming its address; the part with an empty address and
  // the entry that is no object are dropped.
  with_images["images"] = Json::array({image(" https://img/1.png "), image(""), "junk"});

  // Matching: the message leaves the history, its image joins the current input, the reply after it stays.
  const Messages matched =
      send(stage("Router", "看这张图", context_with(Json::array({with_images, msg("assistant", "好的")}))));
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched[1], msg("assistant", "好的"));
  const Json& current = matched[2]["content"];
  ASSERT_TRUE(current.is_array());
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0]["type"], "text");
  EXPECT_EQ(current[1], image("https://img/1.png"));

  // Not matching: the history stays whole (with its image) and the current input is plain text.
  const Messages other = send(stage("Router", "另一个问题", context_with(Json::array({with_images}))));
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(json::dump_compact(other[1]["content"]),
            R"([{"type":"text","text":"看这张图"},{"type":"image_url","image_url":{"url":"https://img/1.png"}}])");
  EXPECT_TRUE(other[2]["content"].is_string());
}

TEST(ProjectionTest, HistoryProjectionKeepsOnlyUsableChatMessages) {
  Json assistant_image = Json::object();
  assistant_image["role"] = "assistant";
  assistant_image["content"] = "";
  assistant_image["images"] = Json::array({image("https://a")});
  Json image_only = Json::object();
  image_only["role"] = "user";
  image_only["images"] = Json::array({image("https://u")});
  // Six entries leave three. The system message, the user message with blank text and the
  // non-object go, while roles and texts are trimmed. A user message with only images stays and
  // gets a placeholder text.
  auto context = context_with(Json::array(
      {msg("system", "x"), msg(" user ", "  "), "junk", msg(" user ", " 早 "), assistant_image, image_only}));
  Json value = Json::object();
  value["k"] = "v";
  const PreparedInput prepared = prepare_user_input(Payload(value, context));
  ASSERT_EQ(prepared.history.size(), 3u);
  EXPECT_EQ(prepared.history[0], msg("user", "早"));
  EXPECT_EQ(prepared.history[1], msg("assistant", ""));  // images of an assistant message are dropped
  EXPECT_EQ(prepared.history[2]["content"][0]["text"], "（用户上传了图片附件）");
}

// The expected list leaves out the system message, so its entry i is compared with sent message i
// + 1.
struct MappingCase {
  const char* name;
  Payload payload;
  std::vector<Json> expected_after_system;
};

TEST(ProjectionTest, PlainPayloadsTable) {
  const Json history = Json::array({msg("user", "查订单"), msg("assistant", "请提供单号")});
  Json repeats = Json::object();
  repeats["user_message"] = " 请提供单号 ";  // equals an assistant text, not the last user message: kept
  repeats["order"] = "A1";
  Json dedup = Json::object();
  dedup["user_message"] = "查订单";
  dedup["order"] = "A1";
  // Dropped with its key, since both elements are empty; the number 0 below counts as a value and
  // stays in the rendered input.
  dedup["empty"] = Json::array({"", Json::object()});
  dedup["zero"] = 0;
  dedup["名"] = "王";

  const MappingCase cases[] = {
      {"empty mapping with history sends no current message",
       Payload(Json::object(), context_with(history)),
       {history[0], history[1]}},
      {"empty mapping without history sends {}", Payload(Json::object()), {msg("user", "{}")}},
      {"text {} sends {}", Payload("{}"), {msg("user", "{}")}},
      {"text is trimmed and gets no prefix", Payload("  你好  "), {msg("user", "你好")}},
      {"user message equal to the last history user message is not repeated",
       Payload(dedup, context_with(history)),
       {history[0], history[1], msg("user", std::string(kPrefix) + R"({"order": "A1", "zero": 0, "名": "王"})")}},
      {"a different user message stays in the input",
       Payload(repeats, context_with(history)),
       {history[0], history[1],
        msg("user", std::string(kPrefix) + R"({"user_message": " 请提供单号 ", "order": "A1"})")}},
  };
  for (const MappingCase& c : cases) {
    const Messages sent = send(c.payload);
    ASSERT_EQ(sent.size(), c.expected_after_system.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.expected_after_system.size(); ++i) {
      EXPECT_EQ(sent[i + 1], c.expected_after_system[i]) << c.name << " at " << i;
    }
  }
}

TEST(ProjectionTest, ImagesCountNothingTowardTheBudget) {
  Json parts = Json::array({Json{{"type", "text"}, {"text", "图"}}});
  // The 40 images carry 4,000,000 bytes of data yet add no tokens. A message costs 6 plus its text
  // bytes divided by 4, rounded up; the texts here have 1 to 3 bytes, so each message costs 7 and
  // the total is 28.
  for (int i = 0; i < 40; ++i) parts.push_back(image("data:image/png;base64," + std::string(100000, 'A')));
  const Messages messages = {msg("system", "s"), msg("user", parts), msg("assistant", "ok"), msg("user", "再")};
  EXPECT_EQ(request_tokens(messages), 4 * 7);
  EXPECT_EQ(fit_request_messages(messages, 100), messages);
}

TEST(ProjectionTest, HugeCurrentInputIsCutHeadSeventyTailThirty) {
  // Different letters in the two halves show which end a kept byte came from. About 128000 bytes
  // fit, so a head of some 89600 and a tail of some 38400 each stay inside their own half.
  const std::string input = std::string(100000, 'h') + std::string(100000, 't');
  const Messages sent = send(Payload(input));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LE(request_tokens(sent), kDefaultInputTokenBudget + 6);
  EXPECT_GE(request_tokens(sent), kDefaultInputTokenBudget - 6);

  const std::string cut = sent[1]["content"];
  const std::size_t marker = cut.find(kTrimMarker);
  ASSERT_NE(marker, std::string::npos);
  const std::string head = cut.substr(0, marker);
  const std::string tail = cut.substr(marker + kTrimMarker.size());
  EXPECT_EQ(head.find_first_not_of('h'), std::string::npos);
  EXPECT_EQ(tail.find_first_not_of('t'), std::string::npos);
  const std::size_t kept = head.size() + tail.size();
  EXPECT_EQ(head.size(), kept * 7 / 10);
  EXPECT_EQ(kept + kTrimMarker.size(), cut.size());
  // At 4 bytes a token the budget is 128000 bytes. The system message takes 10 tokens (13 bytes of
  // text make 4, plus 6) and the user message's overhead 6 more, together 64 bytes.
  EXPECT_NEAR(static_cast<double>(cut.size()), 4.0 * static_cast<double>(kDefaultInputTokenBudget), 64.0);
}

TEST(ProjectionTest, ByteCutsNeverSplitACharacter) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "中文";  // 600 bytes, 3 per character

  // 101 bytes: 51 kept, head 35 bytes (11 characters, the broken 12th left out), tail 16 bytes (5 characters).
  const std::string cut = cut_text_bytes(chinese, 101);
  // The marker itself is 50 bytes, which leaves 51 of the 101. The 11 characters use 33 of the
  // head's 35 bytes, and the 5 characters 15 of the tail's 16.
  EXPECT_TRUE(text::is_valid_utf8(cut));
  const std::size_t marker = cut.find(kTrimMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(text::length(cut.substr(0, marker)), 11u);
  EXPECT_EQ(cut.substr(marker + kTrimMarker.size()), "文中文中文");

  // Under 58 bytes the cut keeps 8 bytes and ends up longer than asked.
  const std::string tiny = cut_text_bytes(chinese, 10);
  // The 8 bytes split into 5 and 3, room for one character on each side; with the marker the
  // result has 56 bytes against the 10 asked for.
  EXPECT_EQ(tiny, "中" + std::string(kTrimMarker) + "文");
  EXPECT_EQ(cut_text_bytes("短文本", 9), "短文本");
}

// Labels the messages that survive fitting by the first letter of their text.
std::string survivors(const Messages& messages) {
  std::string labels;
  for (const Json& m : messages) {
    const std::string t = text::trim(content_text(m));
    // A label is the two characters after the first '#', wherever it stands, or "?" for a text
    // without one.
    const std::size_t at = t.find('#');
    labels += at == std::string::npos ? "?" : t.substr(at + 1, 2);
    labels += ' ';
    EXPECT_FALSE(m.contains(std::string(kTurnStageMessageMarker)));
  }
  return labels;
}

TEST(ProjectionTest, FittingDropsPlainHistoryThenSummariesThenStageExchanges) {
  // Each plain message and summary is 4000 bytes (1006 tokens), each stage message 400 bytes (106 tokens).
  auto sized = [](std::string start, std::size_t bytes) { return start + std::string(bytes - start.size(), 'x'); };
  // Summaries are assistant messages known by their opening words, with leading white space
  // ignored, as in s2. A plain message after the last summary, p3, is still dropped before any
  // summary.
  const Messages messages = {
      msg("system", "#SY"),
      msg("user", sized("#p1", 4000)),
      msg("assistant", sized("历史的信息可以被总结为：#s1", 4000)),
      msg("user", sized("#p2", 4000)),
      msg("assistant", sized("\n 近期的历史信息总结为：#s2", 4000)),
      msg("assistant", sized("#p3", 4000)),
      stage_msg("user", sized("#u1", 400)),
      stage_msg("assistant", sized("#a1", 400)),
      stage_msg("user", sized("#u2", 400)),
      stage_msg("assistant", sized("#a2", 400)),
      msg("user", "#go"),
  };
  ASSERT_EQ(request_tokens(messages), 5468);
  // The cost falls to 4462 without p1, to 3456 without p2 and to 2450 without p3, which is the
  // first sum under 3000. It is 1444 without s1, 438 without s2 and 226 without u1 and a1. At
  // budget 100 the last pair stays although 226 exceeds it.
  const struct {
    std::int64_t budget;
    std::string expected;
  } cases[] = {
      {5468, "SY p1 s1 p2 s2 p3 u1 a1 u2 a2 go "},
      {5000, "SY s1 p2 s2 p3 u1 a1 u2 a2 go "},  // the oldest plain message first
      {3000, "SY s1 s2 u1 a1 u2 a2 go "},        // every plain message before any summary
      {2000, "SY s2 u1 a1 u2 a2 go "},           // then the summaries, oldest first
      {500, "SY u1 a1 u2 a2 go "},
      {300, "SY u2 a2 go "},  // stage exchanges go in pairs
      {100, "SY u2 a2 go "},  // two stage messages always survive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(survivors(fit_request_messages(messages, c.budget)), c.expected) << "budget " << c.budget;
  }
  EXPECT_EQ(request_tokens(messages), 5468);  // fitting works on a copy
}

TEST(ProjectionTest, LongStageMessageIsShortenedBeforeExchangesAreDropped) {
  const Messages messages = {msg("system", "s"), stage_msg("user", "#u1" + std::string(2997, 'x')),
                             stage_msg("assistant", "#a1"), msg("user", "#go")};
  // The long message costs 756 and the other three 7 each. To reach 400 it must come down to 379,
  // and cutting its middle keeps the "#u1" at its start.
  ASSERT_EQ(request_tokens(messages), 777);
  const Messages fitted = fit_request_messages(messages, 400);
  EXPECT_EQ(survivors(fitted), "? u1 a1 go ");
  EXPECT_NE(content_text(fitted[1]).find(kTrimMarker), std::string::npos);
  EXPECT_LE(request_tokens(fitted), 400);
}

TEST(ProjectionTest, RecordingEdgeCases) {
  auto context = context_with(Json::array());
  const Payload payload = stage("Router", "你好", context);

  record_stage_exchange(payload, " \n ", Json("x"));
  EXPECT_FALSE(context->contains(std::string(kTurnStageMessagesKey)));  // an empty answer records nothing

  record_stage_exchange(Payload("plain text"), "answer", std::nullopt);
  // A conversation_context key does not turn a plain mapping into a stage payload, so this call
  // records nothing either.
  Json plain = Json::object();
  plain["conversation_context"] = *context;
  record_stage_exchange(Payload(plain), "answer", std::nullopt);
  EXPECT_FALSE(context->contains(std::string(kTurnStageMessagesKey)));

  // The user side is the content as sent: a cut request is recorded cut.
  const Payload long_input = stage("Router", std::string(10000, 'q'), context);
  const Messages sent = send(long_input, 500);
  record_stage_exchange(long_input, "ok", sent.back()["content"]);
  // This reference is read again after the next record, which works because that call appends to
  // the same list instead of replacing it.
  const Json& turn = (*context)[std::string(kTurnStageMessagesKey)];
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["content"], sent.back()["content"]);
  EXPECT_NE(turn[0]["content"].get<std::string>().find(kTrimMarker), std::string::npos);

  // Without the sent content the payload is rendered again, without a turn header once an exchange exists.
  record_stage_exchange(stage("Reflection", "你好", context), "fine", std::nullopt);
  ASSERT_EQ(turn.size(), 4u);
  EXPECT_TRUE(turn[2]["content"].get<std::string>().starts_with("当前阶段：\nReflection"));

  (*context)[std::string(kTurnStageMessagesKey)] = "not a list";
  // A value under the key that is not a list is neither replaced nor extended, and the call
  // returns normally.
  record_stage_exchange(payload, "ignored", std::nullopt);
  EXPECT_EQ((*context)[std::string(kTurnStageMessagesKey)], "not a list");
}

}  // namespace
}  // namespace quorvia::llm
