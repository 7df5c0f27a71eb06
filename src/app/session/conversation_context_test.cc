// The conversation context: what is carried, how a long history is folded into the two summaries, how the cursor
// carries over to later turns, and how the result is fitted to the budget; on a real database with the scripted
// model server as summariser for the turn-side parts.
#include "app/session/conversation_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/config/settings.h"
#include "app/core/agent_loop.h"
#include "app/db/models/conversations.h"
#include "app/llm/projection.h"
#include "app/security/encryption.h"
#include "app/session/attachments.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::session {
namespace {

using testing::FakeReply;

// Each summary message is the prefix, a line break and then the summary text, so expected contents
// can be written as this head plus the bare summary.
const std::string kLongHead = std::string(kLongSummaryPrefix) + "\n";
const std::string kMediumHead = std::string(kMediumSummaryPrefix) + "\n";
// The state a build returns when nothing is folded yet. All four keys are present even if the
// stored value was null or of the wrong type, so the comparisons are on the whole object.
const Json kEmptyState = Json::parse(
    R"({"long_term_summary": "", "medium_term_summary": "", "summarized_through_message_id": "",
        "compaction_count": 0})");

// 6000 bytes: 1500 tokens, so 8 rounds of two such messages (24,128 tokens) pass the trigger of 22,400.
const std::string kFiller(6000, 'x');

// The break and the two blanks sit inside the text on purpose: a carried message keeps them, a
// transcript line does not, so a test can tell which form it was given. The text starts and ends
// with visible characters, so trimming leaves it as it is.
std::string round_content(int round, const char* who) {
  return "第" + std::to_string(round) + "轮" + who + "\n  问题：" + kFiller;
}
// The transcript line of that content: its line break and blanks collapsed.
std::string round_line(int round, const char* role, const char* who) {
  return std::string(role) + ": 第" + std::to_string(round) + "轮" + who + " 问题：" + kFiller;
}

// Pads the round to two digits, so round 2 of the assistant is "m02a" and round 10 of the user
// "m10u". The min keeps the unsigned subtraction from wrapping for numbers of three or more
// digits, which get no padding.
std::string round_id(int round, char side) {
  std::string number = std::to_string(round);
  return "m" + std::string(2 - std::min<std::size_t>(2, number.size()), '0') + number + side;
}

// Rounds [first, last] of big messages as builder input.
Json big_rounds(int first, int last) {
  // User and assistant alternate, so round r starts at index 2 * (r - first). With rounds 1 to 8,
  // round 3 begins at index 4 and indexes 0 to 3 are what a compaction folds.
  Json out = Json::array();
  for (int r = first; r <= last; ++r) {
    out.push_back({{"id", round_id(r, 'u')}, {"role", "user"}, {"content", round_content(r, "用户")}});
    out.push_back({{"id", round_id(r, 'a')}, {"role", "assistant"}, {"content", round_content(r, "助手")}});
  }
  return out;
}

// Reduces a context to its texts in order, summary messages included, so one comparison checks
// selection, order and content together.
std::vector<std::string> contents(const Json& context) {
  std::vector<std::string> out;
  for (const Json& message : context["messages"]) out.push_back(message["content"].get<std::string>());
  return out;
}

// The message contents of these rounds, in order.
std::vector<std::string> round_contents(int first, int last) {
  std::vector<std::string> out;
  for (int r = first; r <= last; ++r) {
    out.push_back(round_content(r, "用户"));
    out.push_back(round_content(r, "助手"));
  }
  return out;
}

// The head is taken by value and extended, so the caller's list stays unchanged and calls can be
// nested.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The count is in bytes, not characters: "你好" has 6 bytes and gives 2, "你好世界" has 12 and gives 3.
// An empty text still costs 1 because of the lower bound, and 4,001 bytes round up to 1,001.
TEST(ConversationContextEstimateTest, CountsUtf8BytesInFours) {
  struct Case {
    std::string text;
    std::int64_t tokens;
  };
  const std::vector<Case> cases = {
      {"", 1}, {"abc", 1}, {"abcd", 1}, {"abcde", 2}, {"你好", 2}, {"你好世界", 3}, {std::string(4001, 'a'), 1001}};
  for (const Case& c : cases) {
    EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text.size() << " bytes";
  }

  // role + content + 6; images are free, and a missing content counts as an empty text.
  const Json user{{"role", "user"}, {"content", "abcdefgh"}, {"images", Json::array({{{"type", "image_url"}}})}};
  const Json assistant{{"role", "assistant"}, {"content", "你好世界"}};
  // "user" has 4 bytes (1 token) and the content 8 (2 tokens), which with the fixed 6 makes 9; the
  // image adds nothing. "assistant" has 9 bytes and so costs 3 tokens for the role alone.
  EXPECT_EQ(estimate_message_tokens(user), 1 + 2 + 6);
  EXPECT_EQ(estimate_message_tokens(assistant), 3 + 3 + 6);
  EXPECT_EQ(estimate_message_tokens(Json{{"role", "user"}}), 1 + 1 + 6);
  // A list is the plain sum of its messages with no cost of its own, so the empty list gives 0
  // although an empty text gives 1.
  EXPECT_EQ(estimate_messages_tokens(Json::array({user, assistant})), 9 + 12);
  EXPECT_EQ(estimate_messages_tokens(Json::array()), 0);
}

TEST(ConversationContextEstimateTest, CutsTextToATokenBudgetInBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t budget;
    std::string expected;
  };
  // A budget of 2 keeps 8 bytes. Of "你好世界" that is two whole characters and two bytes of the
  // third, which are dropped; of the text with the wide blank it is "abcde" plus that blank, which
  // is trimmed. The dots are added after the cut and not counted in it: "abcdefgh..." has 11
  // bytes, 3 tokens by the estimate.
  const std::vector<Case> cases = {
      {"within the budget", "abcdefgh", 2, "abcdefgh"},
      {"over by one byte", "abcdefghi", 2, "abcdefgh..."},
      {"a broken character is dropped", "你好世界", 2, "你好..."},
      {"trailing blanks go before the dots", "abcde\u3000xyzw", 2, "abcde..."},
      {"a budget under one keeps four bytes", "abcdefghij", 0, "abcd..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_text_to_tokens(c.text, c.budget), c.expected) << c.name;
  }
}

TEST(ConversationContextBuildTest, ShortHistoryIsCarriedWholeInStoredOrder) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
  Json input = Json::array();
  for (int i = 1; i <= 10; ++i) {
    // The blanks around the text are there to be trimmed: the expected contents further down are
    // without them.
    Json entry{{"id", "m" + std::to_string(i)},
               {"role", i % 2 == 1 ? "user" : "assistant"},
               {"content", "  第" + std::to_string(i) + "条  "},
               {"created_at", "2026-03-01T08:00:0" + std::to_string(i - 1)}};
    input.push_back(entry);
  }
  input[0]["images"] = Json::array({image});  // a user message's images travel with it
  input[1]["images"] = Json::array({image});  // an assistant never carries images
  input[2]["images"] = Json::array();         // an empty list is no images
  // A missing id does not keep a message out of the context; this one is still expected in fourth
  // place.
  input[3].erase("id");
  // Never carried: other roles and blank texts.
  input.insert(input.begin() + 4, Json{{"id", "sys"}, {"role", "system"}, {"content", "系统"}});
  // Blanks around a role are ignored before it is compared, and what remains here is still not a
  // role that is carried.
  input.insert(input.begin() + 5, Json{{"id", "tool"}, {"role", " tool "}, {"content", "工具"}});
  // The wide blank U+3000 counts as blank too, so this text is empty after trimming.
  input.insert(input.begin() + 6, Json{{"id", "blank"}, {"role", "user"}, {"content", " \n\u3000"}});
  input.push_back(Json{{"id", "late"}, {"role", "assistant"}, {"content", ""}});
  // The three entries inserted above moved the later ones, so index 10 is the eighth original
  // message. It was an assistant's and becomes a user's, which the check of messages[7] below
  // confirms after the role is trimmed.
  input[10]["role"] = " user ";
  // Index 12 is the tenth original message, the last one carried. The blank entry behind it has no
  // say in current_turn_time, and the time is trimmed but otherwise kept as text.
  input[12]["created_at"] = " 2026-03-01T08:00:09.250000 ";

  const Json context = build_conversation_context(input);

  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) expected.push_back("第" + std::to_string(i) + "条");
  EXPECT_EQ(contents(context), expected);
  // The whole object is compared: a carried message has its role, content and images, while id and
  // created_at of the entry stay behind.
  EXPECT_EQ(context["messages"][0], Json({{"role", "user"}, {"content", "第1条"}, {"images", Json::array({image})}}));
  EXPECT_FALSE(context["messages"][1].contains("images"));
  EXPECT_FALSE(context["messages"][2].contains("images"));
  EXPECT_EQ(context["messages"][7]["role"], "user");
  EXPECT_EQ(context["messages"].back()["role"], "assistant");
  EXPECT_EQ(context["compacted_summary"], "");
  EXPECT_EQ(context["context_state"], kEmptyState);

  const Json& metadata = context["metadata"];
  EXPECT_EQ(metadata["token_budget"], 32000);
  EXPECT_EQ(metadata["compaction_trigger_ratio"], 0.7);
  // The trigger is the budget times the ratio: 32,000 * 0.7 = 22,400.
  EXPECT_EQ(metadata["compaction_trigger_tokens"], 22400);
  EXPECT_EQ(metadata["estimated_tokens"], estimate_messages_tokens(context["messages"]));
  // Only messages that can be carried are counted; the four skipped entries appear in neither the
  // total nor the omitted number.
  EXPECT_EQ(metadata["total_messages"], 10);
  EXPECT_EQ(metadata["included_messages"], 10);
  EXPECT_EQ(metadata["omitted_messages"], 0);
  EXPECT_EQ(metadata["compacted"], false);
  EXPECT_EQ(metadata["compacted_now"], false);
  EXPECT_EQ(metadata["long_term_summary"], false);
  EXPECT_EQ(metadata["medium_term_summary"], false);
  EXPECT_EQ(metadata["recent_round_limit"], 6);
  EXPECT_EQ(metadata["current_turn_time"], "2026-03-01T08:00:09.250000") << "of the last carried message";

  // With no carried message there is no turn time, and the value is null rather than an empty
  // text.
  EXPECT_EQ(build_conversation_context(Json::array())["metadata"]["current_turn_time"], nullptr);
  // Input that is not an array is treated as an empty history instead of raising an error.
  EXPECT_EQ(build_conversation_context("not a list")["messages"], Json::array());
}

// The cursor must name a message even if the entry has no id, so the builder makes one from the
// zero-based position: index 3 gives "context_message_3". Such an id finds its message again only
// while later input has it at the same position, as in the second build here. Index 2 of that
// result is the first message after the two summary messages.
TEST(ConversationContextBuildTest, AMessageWithoutIdStillServesAsTheCursor) {
  Json input = big_rounds(1, 8);
  input[3].erase("id");  // the last message folded
  const Json context = build_conversation_context(input);
  EXPECT_EQ(context["context_state"]["summarized_through_message_id"], "context_message_3");
  EXPECT_EQ(contents(build_conversation_context(input, kDefaultContextTokenBudget, context["context_state"]))[2],
            round_content(3, "用户"));
}

TEST(ConversationContextBuildTest, FittingDropsTheOldestToldMessagesThenCutsTheLastOne) {
  // 4 user rounds of 10,000-token messages: over the trigger, but nothing lies before the 6th-last user message.
  const std::string big(40000, 'y');
  Json input = Json::array();
  for (int r = 1; r <= 4; ++r) {
    input.push_back({{"id", "u" + std::to_string(r)}, {"role", "user"}, {"content", std::to_string(r) + big}});
    // The last round has no answer, so the list has 7 messages and ends with the user's newest
    // one, which fitting has to keep.
    if (r < 4) input.push_back({{"id", "a" + std::to_string(r)}, {"role", "assistant"}, {"content", big}});
  }
  Json context = build_conversation_context(input);
  // A user message costs 1 + 10,001 + 6 = 10,008 tokens and an assistant's 3 + 10,000 + 6 =
  // 10,009. The last three make 30,025 and fit 32,000; a fourth would make 40,034.
  EXPECT_EQ(contents(context), (std::vector<std::string>{"3" + big, big, "4" + big}));
  EXPECT_EQ(context["metadata"]["compacted"], false);
  EXPECT_EQ(context["metadata"]["total_messages"], 7);
  EXPECT_EQ(context["metadata"]["included_messages"], 3);
  // Four messages were dropped to fit, yet this stays 0: it counts the messages up to the cursor,
  // not those that gave way to the budget.
  EXPECT_EQ(context["metadata"]["omitted_messages"], 0);
  EXPECT_LE(context["metadata"]["estimated_tokens"].get<std::int64_t>(), 32000);

  // One message too big for the whole budget: cut to 32000 - 1 (role) - 6 tokens of bytes, a broken character
  // dropped, "..." at its end.
  const std::string huge = text::from_u32(std::u32string(70000, U'字'));
  context = build_conversation_context(Json::array({{{"id", "only"}, {"role", "user"}, {"content", huge}}}));
  const std::string cut = context["messages"][0]["content"];
  // The cut keeps 31,993 * 4 = 127,972 bytes. At 3 bytes a character that is 42,657 whole
  // characters and one leftover byte, which goes; the integer division gives the same number.
  EXPECT_EQ(cut, text::from_u32(std::u32string(31993 * 4 / 3, U'字')) + "...");

  // The summary messages stay at the head while the oldest told messages give way.
  const Json state{
      {"long_term_summary", "长期"}, {"medium_term_summary", "近期"}, {"summarized_through_message_id", "u1"}};
  context = build_conversation_context(input, kDefaultContextTokenBudget, state);
  // The two summary messages cost 18 and 17 tokens, so with the 30,025 of the last three messages
  // the context still fits. The cursor at "u1" leaves six messages to tell, and the oldest three
  // of them are dropped.
  EXPECT_EQ(contents(context),
            (std::vector<std::string>{kLongHead + "长期", kMediumHead + "近期", "3" + big, big, "4" + big}));
  // Only "u1" lies up to the cursor. The three messages dropped by fitting are again left out of
  // the count.
  EXPECT_EQ(context["metadata"]["omitted_messages"], 1);
  // The joined summary has the bare texts with a line break between them and without the prefixes
  // the messages carry.
  EXPECT_EQ(context["compacted_summary"], "长期\n近期");
}

TEST(ConversationContextBuildTest, StoredStatesAreReadLeniently) {
  const Json input = Json::array({{{"id", "m1"}, {"role", "user"}, {"content", "你好"}}});
  struct Case {
    const char* name;
    Json stored;
    Json expected;
  };
  // Each stored field is repaired by itself: a null text becomes empty and a negative count 0,
  // while usable neighbours are kept. In the last case there is no cursor, and the summary still
  // survives; an empty cursor is not the same as one that names an absent message, which resets
  // the state.
  const std::vector<Case> cases = {
      {"not an object", Json::array({1, 2}), kEmptyState},
      {"null", nullptr, kEmptyState},
      {"negative count", Json{{"compaction_count", -3}}, kEmptyState},
      {"texts trimmed",
       Json{{"long_term_summary", "  旧摘要 \n"}, {"medium_term_summary", nullptr}, {"compaction_count", 2}},
       Json{{"long_term_summary", "旧摘要"},
            {"medium_term_summary", ""},
            {"summarized_through_message_id", ""},
            {"compaction_count", 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_conversation_context(input, kDefaultContextTokenBudget, c.stored)["context_state"], c.expected)
        << c.name;
  }
}

// The answer over the budget has 20,000 bytes, 5,000 tokens, and is cut to 4,000 * 4 = 16,000
// bytes plus the dots. A builder that throws and one that answers blank end alike, so a caller
// sees a usable summary in both cases.
TEST(ConversationContextBuildTest, SummaryBuilderAnswersAreTrimmedCutOrReplacedByTheMechanicalSummary) {
  // The older part is rounds 1 and 2; its mechanical summary takes the transcript lines that fit 4000 tokens.
  const std::string mechanical = round_line(1, "user", "用户") + "\n" + round_line(1, "assistant", "助手");
  struct Case {
    const char* name;
    SummaryBuilder builder;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no builder", nullptr, mechanical},
      {"a failing builder",
       [](std::string_view, std::string_view, std::int64_t) -> std::string { throw std::runtime_error("model down"); },
       mechanical},
      {"a blank answer", [](std::string_view, std::string_view, std::int64_t) { return std::string(" \n "); },
       mechanical},
      {"an answer trimmed", [](std::string_view, std::string_view, std::int64_t) { return std::string("  摘要 \n"); },
       "摘要"},
      {"an answer over the budget",
       [](std::string_view, std::string_view, std::int64_t) { return std::string(20000, 'z'); },
       std::string(16000, 'z') + "..."},
  };
  for (const Case& c : cases) {
    const Json context = build_conversation_context(big_rounds(1, 8), kDefaultContextTokenBudget, nullptr, c.builder);
    EXPECT_EQ(context["context_state"]["medium_term_summary"], c.expected) << c.name;
    // Empty even for the builders that do answer: with no earlier summaries there is nothing to
    // fold into the long-term one, so it is not taken from the builder.
    EXPECT_EQ(context["context_state"]["long_term_summary"], "") << c.name;
    // A failed summary does not call off the compaction: the older rounds are folded with the
    // mechanical text.
    EXPECT_EQ(context["metadata"]["compacted_now"], true) << c.name;
  }
}

// ---- the turn side (the turn engine's reading of a session), on a real database ----

using core::AgentLoop;
using core::AgentLoopContext;

constexpr const char* kTenant = "tenant_ctx";
constexpr const char* kSession = "session_ctx";

// Plays turns against one stored session: messages are inserted and committed, a fresh loop builds
// the context from the database, and the state is read back over another database session. What
// one build stores is thus what the next one starts from. The scripted model server answers the
// summariser and records its requests, so tests can check how often it was asked and with what.
class TurnContextTest : public ::testing::Test {
 protected:
  TurnContextTest() : secrets_("context-test-secret", data_dir_.path()) {
    std::filesystem::create_directories(resources_ / "app/llm/prompts");
    // The line breaks around the prompt text are there to be trimmed; the recorded system message
    // is expected without them.
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "\n统一协议\n");
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // Encrypted with the same secret context that context() hands to the loop, since the loop has
    // to decrypt the key before it can call the model.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);

    // The session row has to exist before a test starts: build() and the state helpers dereference
    // the result of find() without a check.
    db::Session s = database_.db.session();
    db::ChatSession chat;
    chat.id = kSession;
    chat.tenant_id = kTenant;
    s.insert(chat);
    s.commit();
  }

  AgentLoopContext context() const {
    return AgentLoopContext{
        .settings = settings_, .secrets = secrets_, .database = database_.db, .resource_dir = resources_.path()};
  }

  void add_message(const std::string& id, const std::string& role, const std::string& content,
                   const Json& metadata = Json::object(), std::optional<Timestamp> created_at = std::nullopt) {
    db::Message m;
    m.id = id;
    m.tenant_id = kTenant;
    m.session_id = kSession;
    m.role = role;
    m.content = content;
    m.metadata_json = metadata;
    // The argument of value_or is evaluated even when a time is given, so each call moves the
    // clock on by a second. Messages without an explicit time therefore get increasing times in
    // the order they are added.
    m.created_at = created_at.value_or(next_time());
    db::Session s = database_.db.session();
    s.insert(m);
    s.commit();
  }

  void add_big_rounds(int first, int last) {
    for (int r = first; r <= last; ++r) {
      add_message(round_id(r, 'u'), "user", round_content(r, "用户"));
      add_message(round_id(r, 'a'), "assistant", round_content(r, "助手"));
    }
  }

  // The clock is raised before it is used, so the first time is one second after base_time_ and no
  // two calls return the same one.
  Timestamp next_time() { return base_time_ + std::chrono::seconds(++clock_); }

  // One turn's build: a fresh loop, the session row as stored, the queued state committed.
  Json build(bool with_model) {
    // The loop only queues the new state on this session; without the commit below, stored_state()
    // and the next build would still see the old one.
    db::Session s = database_.db.session();
    AgentLoop loop(s, context());
    db::ChatSession chat = *s.find<db::ChatSession>(kSession);
    std::shared_ptr<Json> built =
        loop._conversation_context(chat, with_model ? std::optional<db::ModelConfig>(config_) : std::nullopt);
    s.commit();
    return *built;
  }

  Json stored_state() {
    db::Session s = database_.db.session();
    // Read over a new session, so a test sees what was committed and not the row copy a build
    // worked on.
    return s.find<db::ChatSession>(kSession)->context_state_json;
  }

  void store_state(const Json& state) {
    db::Session s = database_.db.session();
    db::ChatSession chat = *s.find<db::ChatSession>(kSession);
    chat.context_state_json = state;
    // Only the named column is written, so the rest of the stored row stays as it is.
    s.update(chat, {"context_state_json"});
    s.commit();
  }

  // The stage text the summariser sent in request i.
  std::string summary_request(std::size_t i) const {
    // The summariser's stage text is the last message of the request; the first one holds the
    // protocol prompt.
    return llm::text_of_content(model_.requests()[i].body["messages"].back()["content"]);
  }

  config::Settings settings_;
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  testing::TempDir data_dir_{"quorvia-context-data"};
  testing::TempDir resources_{"quorvia-context-resources"};
  testing::FakeModelServer model_;
  // Members are initialised in the order they are declared, and the constructor passes
  // data_dir_.path() here, so data_dir_ has to stay above this member.
  security::SecretContext secrets_;
  db::ModelConfig config_;
  // Two hours back, so the seconds the tests add keep the message times in the past.
  Timestamp base_time_ = utc_now() - std::chrono::hours(2);
  int clock_ = 0;
};

TEST_F(TurnContextTest, ReadsTheSessionOldestFirstAndStoresTheEmptyStateOnce) {
  // Two messages share this time and are inserted with msg_b before msg_a. The expected order has
  // msg_a first, so equal times are settled by id and not by insertion.
  const Timestamp same = next_time();
  add_message("msg_c", "user", "第三条", Json::object(), same + std::chrono::seconds(5));
  add_message("msg_b", "assistant", "第二条", Json::object(), same);
  add_message("msg_a", "user", "第一条", Json::object(), same);
  // Another session's message and another tenant's are never read.
  {
    db::Session s = database_.db.session();
    db::Message other;
    other.tenant_id = kTenant;
    other.session_id = "session_other";
    other.role = "user";
    other.content = "别的会话";
    s.insert(other);
    // The same object is inserted again, now under this session's id but another tenant, so a read
    // that filters by session alone would pick it up.
    other.id = "msg_other_tenant";
    other.tenant_id = "tenant_other";
    other.session_id = kSession;
    s.insert(other);
    s.commit();
  }

  db::Session s = database_.db.session();
  AgentLoop loop(s, context());
  db::ChatSession chat = *s.find<db::ChatSession>(kSession);
  // A writer on another connection changes the status while this turn holds its copy of the row.
  {
    // The copy in chat keeps the old status. Were the turn to write its whole row back, it would
    // undo the "running" committed here, which the check of stored.status would show.
    db::Session other = database_.db.session();
    db::ChatSession fresh = *other.find<db::ChatSession>(kSession);
    fresh.status = "running";
    other.update(fresh, {"status"});
    other.commit();
  }
  std::shared_ptr<Json> built = loop._conversation_context(chat);
  EXPECT_EQ(contents(*built), (std::vector<std::string>{"第一条", "第二条", "第三条"}));
  EXPECT_EQ((*built)["metadata"]["current_turn_time"], timefmt::to_iso(same + std::chrono::seconds(5)));
  EXPECT_FALSE(AgentLoop::_context_compacted_now(*built));
  // The build also puts the new state into the caller's row object, before anything is committed.
  EXPECT_EQ(chat.context_state_json, kEmptyState);
  s.commit();

  db::Session check = database_.db.session();
  db::ChatSession stored = *check.find<db::ChatSession>(kSession);
  EXPECT_EQ(stored.context_state_json, kEmptyState);
  EXPECT_EQ(stored.status, "running") << "only the context columns are written";

  // The state is unchanged now: the next build queues no write.
  db::Session again = database_.db.session();
  AgentLoop next(again, context());
  db::ChatSession row = *again.find<db::ChatSession>(kSession);
  next._conversation_context(row);
  // Nothing is queued when the state the build arrives at equals the stored one, so an ordinary
  // turn causes no write to the session row.
  EXPECT_EQ(again.pending_count(), 0u);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(TurnContextTest, CompactsWithTheModelCarriesTheCursorAndFoldsTheSummariesAtTheNextCompaction) {
  add_big_rounds(1, 8);
  model_.push(FakeReply::text("  第一二轮：用户要报销差旅费。 \n"));

  // The 6th-last user message is that of round 3: rounds 1 and 2 are folded. There were no summaries before, so
  // the long-term one is empty without asking the model.
  Json context = build(true);
  // One request and not two: only the medium-term summary needs the model at a first compaction.
  ASSERT_EQ(model_.request_count(), 1u);
  // The placeholder sentence for a missing long-term summary exists only in the message. The
  // stored state, the long_term_summary flag and compacted_summary all treat that summary as
  // empty, so the sentence cannot be folded into a later summary.
  EXPECT_EQ(contents(context), concat({kLongHead + "暂无长期历史摘要。", kMediumHead + "第一二轮：用户要报销差旅费。"},
                                      round_contents(3, 8)));
  EXPECT_EQ(context["messages"][0]["role"], "user");
  EXPECT_EQ(context["messages"][1]["role"], "user");
  EXPECT_TRUE(AgentLoop::_context_compacted_now(context));
  EXPECT_EQ(context["metadata"]["omitted_messages"], 4);
  EXPECT_EQ(context["metadata"]["total_messages"], 16);
  // The 12 messages of rounds 3 to 8 plus the two summary messages.
  EXPECT_EQ(context["metadata"]["included_messages"], 14);
  EXPECT_EQ(context["metadata"]["compacted"], true);
  EXPECT_EQ(context["metadata"]["long_term_summary"], false);
  EXPECT_EQ(context["metadata"]["medium_term_summary"], true);
  EXPECT_EQ(context["compacted_summary"], "第一二轮：用户要报销差旅费。");
  const Json first_state{{"long_term_summary", ""},
                         {"medium_term_summary", "第一二轮：用户要报销差旅费。"},
                         {"summarized_through_message_id", "m02a"},
                         {"compaction_count", 1}};
  EXPECT_EQ(context["context_state"], first_state);
  EXPECT_EQ(stored_state(), first_state);

  // What the summariser was sent: the stage protocol with the transcript of the folded stretch only.
  const testing::RecordedRequest request = model_.requests()[0];
  EXPECT_EQ(request.body["max_tokens"], 2048);
  EXPECT_EQ(request.body["messages"][0]["content"], "统一协议");
  const std::string sent = summary_request(0);
  const std::string transcript = round_line(1, "user", "用户") + "\n" + round_line(1, "assistant", "助手") + "\n" +
                                 round_line(2, "user", "用户") + "\n" + round_line(2, "assistant", "助手");
  // The transcript is sent as a JSON value, so its line breaks are escaped and the search text
  // needs the same dump. All four lines are there, over 6,000 tokens: the 4,000 limit the summary,
  // not its source.
  EXPECT_NE(sent.find(json::dump_compact(Json{{"history_to_compress", transcript}})), std::string::npos);
  for (const char* part :
       {"请压缩近期历史信息", "Context Compression", "只输出一段纯文本摘要，控制在约 4000 tokens 以内。",
        "把输入的历史对话压缩成一段可供后续对话继续使用的中文事实摘要。保留用户身份与偏好、已确认事实、未完成任务、"
        "关键约束、工具或知识结论；删除寒暄、重复内容、内部 ID、时间戳和推理过程，不新增原文没有的信息。"}) {
    EXPECT_NE(sent.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(sent.find("第3轮"), std::string::npos);
  EXPECT_EQ(request.body["messages"].size(), 2u) << "no history of the turn goes with the summariser";

  // The next turn stays under the trigger: the same summaries, then only what follows the cursor; no model call.
  add_message("m09u", "user", "短问题");
  add_message("m09a", "assistant", "短回答");
  context = build(true);
  // The six rounds after the cursor cost about 18,200 tokens and the short messages hardly
  // anything, which is below 22,400. Folded rounds no longer count towards the trigger.
  EXPECT_EQ(model_.request_count(), 1u);
  EXPECT_EQ(contents(context),
            concat(concat({kLongHead + "暂无长期历史摘要。", kMediumHead + "第一二轮：用户要报销差旅费。"},
                          round_contents(3, 8)),
                   {"短问题", "短回答"}));
  EXPECT_FALSE(AgentLoop::_context_compacted_now(context));
  // Still 4, since the count follows the cursor, while compacted_now speaks of this turn alone and
  // is false again.
  EXPECT_EQ(context["metadata"]["omitted_messages"], 4);
  EXPECT_EQ(stored_state(), first_state);

  // Two more big rounds pass the trigger again: rounds 3 to 5 are folded (the 6th-last user message is round 6's),
  // the former medium-term summary becomes the long-term one.
  add_big_rounds(10, 11);
  // The long-term summary is asked for first, so its answer has to be queued first; swapped, the
  // two texts would end up in the wrong fields.
  model_.push(FakeReply::text("长期：用户在报销差旅费。"));
  model_.push(FakeReply::text("近期：第三到五轮的确认。"));
  context = build(true);
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_EQ(contents(context),
            concat(concat({kLongHead + "长期：用户在报销差旅费。", kMediumHead + "近期：第三到五轮的确认。"},
                          round_contents(6, 8)),
                   concat({"短问题", "短回答"}, round_contents(10, 11))));
  EXPECT_TRUE(AgentLoop::_context_compacted_now(context));
  // The 4 messages of the first compaction and the 6 of rounds 3 to 5: the number covers
  // everything up to the cursor, not just this turn's share.
  EXPECT_EQ(context["metadata"]["omitted_messages"], 4 + 6);
  EXPECT_EQ(context["compacted_summary"], "长期：用户在报销差旅费。\n近期：第三到五轮的确认。");
  EXPECT_EQ(stored_state(), (Json{{"long_term_summary", "长期：用户在报销差旅费。"},
                                  {"medium_term_summary", "近期：第三到五轮的确认。"},
                                  {"summarized_through_message_id", "m05a"},
                                  {"compaction_count", 2}}));

  const std::string long_request = summary_request(1);
  EXPECT_NE(long_request.find("请压缩长期历史信息"), std::string::npos);
  // The source of the long-term summary is the former medium-term text alone, as the former
  // long-term one was empty.
  EXPECT_NE(long_request.find(json::dump_compact(Json{{"history_to_compress", "第一二轮：用户要报销差旅费。"}})),
            std::string::npos);
  const std::string medium_request = summary_request(2);
  EXPECT_NE(medium_request.find("请压缩近期历史信息"), std::string::npos);
  EXPECT_NE(medium_request.find("第3轮用户 问题"), std::string::npos);
  EXPECT_NE(medium_request.find("第5轮助手 问题"), std::string::npos);
  EXPECT_EQ(medium_request.find("第2轮"), std::string::npos) << "summaries are never rebuilt from the full history";
  EXPECT_EQ(medium_request.find("第6轮"), std::string::npos);
}

TEST_F(TurnContextTest, AFailingModelGivesTheMechanicalSummaryWithoutAnError) {
  add_big_rounds(1, 8);
  model_.push(FakeReply::error(500, {{"error", {{"message", "upstream down"}}}}));

  Json context;
  ASSERT_NO_THROW(context = build(true));
  // A failed request is not repeated; the build goes straight on to the mechanical summary.
  EXPECT_EQ(model_.request_count(), 1u);
  EXPECT_TRUE(AgentLoop::_context_compacted_now(context));
  // The first transcript lines that fit 4000 tokens: two of the four folded messages.
  EXPECT_EQ(stored_state()["medium_term_summary"],
            round_line(1, "user", "用户") + "\n" + round_line(1, "assistant", "助手"));

  db::Session s = database_.db.session();
  EXPECT_EQ(s.query<db::AgentEvent>().where("session_id", kSession).count(), 0) << "the fallback is silent";
}

TEST_F(TurnContextTest, ACursorOnADeletedMessageResetsTheState) {
  add_message("m1", "user", "你好");
  add_message("m2", "assistant", "你好，有什么可以帮你？");
  // The cursor names a message the session does not have, so it can't be told which messages these
  // summaries cover.
  store_state({{"long_term_summary", "旧的长期"},
               {"medium_term_summary", "旧的近期"},
               {"summarized_through_message_id", "msg_deleted"},
               {"compaction_count", 3}});

  const Json context = build(false);
  EXPECT_EQ(contents(context), (std::vector<std::string>{"你好", "你好，有什么可以帮你？"}));
  EXPECT_EQ(context["metadata"]["compacted"], false);
  EXPECT_EQ(context["metadata"]["omitted_messages"], 0);
  // The reset takes the summaries and the count along with the cursor, and it is stored, so the
  // next turn starts with an empty state while every message is told in full again.
  EXPECT_EQ(stored_state(), kEmptyState);
}

TEST_F(TurnContextTest, UserMessagesCarryTheirAttachmentsContextAndImages) {
  const Json metadata = {{"attachments", Json::array({{{"id", "att_1"},
                                                       {"filename", "发票.png"},
                                                       {"content_type", "image/png"},
                                                       {"size", 4},
                                                       {"kind", "image"},
                                                       {"preview", "图片附件"},
                                                       {"data_url", "data:image/png;base64,AAAA"}},
                                                      {{"id", "att_2"},
                                                       {"filename", "明细.txt"},
                                                       {"content_type", "text/plain"},
                                                       {"size", 12},
                                                       {"kind", "text"},
                                                       {"text", "住宿 300 元"}}})}};
  // Converted directly, without the database, so the entry can be compared field by field before
  // the builder trims or drops anything.
  db::Message user;
  user.id = "m_user";
  user.role = "user";
  user.content = "请看附件";
  user.metadata_json = metadata;
  user.created_at = base_time_;
  const Json entry = AgentLoop::_message_context_entry(user);
  EXPECT_EQ(entry["id"], "m_user");
  EXPECT_EQ(entry["role"], "user");
  EXPECT_EQ(entry["created_at"], timefmt::to_iso(base_time_));
  const std::string content = entry["content"];
  EXPECT_TRUE(content.starts_with("请看附件")) << content;
  EXPECT_NE(content.find("明细.txt"), std::string::npos) << content;
  EXPECT_NE(content.find("住宿 300 元"), std::string::npos) << content;
  EXPECT_EQ(content, session::message_content_with_attachment_context("请看附件", metadata));
  EXPECT_EQ(entry["images"], session::message_images_from_metadata(metadata));
  // Two attachments but one image: the text file reaches the model through the content instead.
  ASSERT_EQ(entry["images"].size(), 1u);

  // Same attachments, other role: images are left out of the entry already here, before the
  // builder applies the same rule.
  db::Message assistant = user;
  assistant.role = "assistant";
  EXPECT_FALSE(AgentLoop::_message_context_entry(assistant).contains("images"));
  db::Message plain = user;
  plain.metadata_json = Json::object();
  const Json plain_entry = AgentLoop::_message_context_entry(plain);
  EXPECT_FALSE(plain_entry.contains("images"));
  EXPECT_EQ(plain_entry["content"], "请看附件");

  // Through the turn's build, the images stay on the user message.
  add_message("m_user", "user", "请看附件", metadata);
  const Json context = build(false);
  EXPECT_EQ(context["messages"][0]["images"], session::message_images_from_metadata(metadata));
  // The content with the attachment text is the same after the build, so neither trimming nor
  // fitting changed it.
  EXPECT_EQ(context["messages"][0]["content"], content);
}

TEST(ContextCompactedNowTest, OnlyExactlyTrueCounts) {
  struct Case {
    Json context;
    bool expected;
  };
  // The flag has to be the boolean true: the text "true" and the number 1 do not count. Metadata
  // that is not an object, or a context that is an array, gives false instead of an error.
  const std::vector<Case> cases = {
      {Json{{"metadata", {{"compacted_now", true}}}}, true},
      {Json{{"metadata", {{"compacted_now", false}}}}, false},
      {Json{{"metadata", {{"compacted_now", "true"}}}}, false},
      {Json{{"metadata", {{"compacted_now", 1}}}}, false},
      {Json{{"metadata", "compacted_now"}}, false},
      {Json::object(), false},
      {Json::array(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentLoop::_context_compacted_now(c.context), c.expected) << c.context.dump();
  }
}

}  // namespace
}  // namespace quorvia::session
