// What a turn writes on a real database: its session row (only the columns it changes, so a concurrent stop
// survives), the user and assistant messages with their metadata, the reply's citations and title, the runtime
// events, the failure reply of a precondition, and the queueing of memory capture.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/async_jobs/async_jobs.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/reply_lock.h"
#include "app/core/turn_closing.h"
#include "app/core/turn_payloads.h"
#include "app/db/models/conversations.h"
#include "app/db/models/skills.h"
#include "app/db/models/tools.h"
#include "app/db/query.h"
#include "app/memory/jobs.h"
#include "app/session/helpers.h"
#include "app/testing/eventually.h"
#include "app/testing/temp_database.h"
#include "app/testing/temp_dir.h"

namespace quorvia::core {
namespace agent_loop_persistence_test {

using quorvia::testing::eventually;

using namespace std::chrono_literals;

// Rows of the tests belong to this tenant unless a test names "tenant_other" to play the
// foreigner.
constexpr const char* kTenant = "tenant_turns";
constexpr const char* kUser = "user_turns";
constexpr const char* kAgent = "agent_turns";

Json evidence(const std::string& section_path, const std::string& source_path, const std::string& excerpt) {
  return Json{{"section_path", section_path}, {"source_path", source_path}, {"summary", ""}, {"excerpt", excerpt}};
}

// A step result whose one knowledge lookup yields two citations: [1] "第一节" and [2] "第二节".
Json step_result_with_two_citations() {
  // The "query" object comes back unchanged as knowledge_query in the message's metadata, which
  // the citation test compares key by key.
  Json lookup{
      {"query", Json{{"query", "报销标准"}, {"max_chunks", 8}}},
      {"selected_concepts", Json::array()},
      {"evidence_pack", Json::array({evidence("第一节", "a.md", "内容一"), evidence("第二节", "b.md", "内容二")})},
      {"okf_citations", Json::array()}};
  return Json{{"action", "reply"}, {"reply", ""}, {"knowledge_results", Json::array({lookup})}};
}

// Joins title and label into one string, so "第二节[1]" checks at once which citation was kept and
// which number it got. A missing key adds nothing.
std::vector<std::string> titles(const Json& citations) {
  std::vector<std::string> out;
  for (const Json& c : citations) out.push_back(c.value("title", "") + c.value("label", ""));
  return out;
}

// Each test gets its own database and one AgentLoop on turn_db_, which plays the running turn. The
// stored_ helpers open a session of their own, so they see only what was committed; a test that
// reads through them also checks that the commit happened.
class TurnPersistenceTest : public ::testing::Test {
 protected:
  // Built anew on each call, so a second AgentLoop, such as the one that plays the cancel route,
  // shares the database but not the turn's session.
  AgentLoopContext context() const {
    return AgentLoopContext{.settings = settings_,
                            .secrets = security::SecretContext(settings_, data_dir_.path()),
                            .database = database_.db,
                            .resource_dir = resources_.path()};
  }

  // The agent and the user are always filled in, so a test that wants a request without an agent
  // must clear it.
  static session::ChatTurnRequest request(std::optional<std::string> session_id) {
    session::ChatTurnRequest r;
    r.tenant_id = kTenant;
    r.session_id = std::move(session_id);
    r.user_id = kUser;
    r.agent_id = kAgent;
    r.message = "你好";
    return r;
  }

  template <class T>
  T commit_row(T row) {
    // The row is committed on a separate session and leaves nothing pending on turn_db_. It is
    // taken by value, so callers should go on with the returned copy.
    db::Session s = database_.db.session();
    s.insert(row);
    s.commit();
    return row;
  }

  db::ChatSession stored_session(const std::string& id) {
    db::Session s = database_.db.session();
    std::optional<db::ChatSession> row = s.find<db::ChatSession>(id);
    // Throwing names the missing id in the test output, where an empty optional would fail later
    // and less clearly.
    if (!row) throw std::runtime_error("no session " + id);
    return *row;
  }

  // No title by default, which leaves the session open to a fallback title; tests about titles
  // depend on that.
  db::ChatSession committed_session(const std::string& id, std::optional<std::string> title = std::nullopt,
                                    std::string status = "active") {
    db::ChatSession chat;
    chat.id = id;
    chat.tenant_id = kTenant;
    chat.user_id = kUser;
    chat.agent_id = kAgent;
    chat.title = std::move(title);
    chat.status = std::move(status);
    return commit_row(chat);
  }

  std::vector<db::Message> stored_messages(const std::string& session_id, const std::string& role) {
    db::Session s = database_.db.session();
    // Row order is the order of insertion, so tests may index the result.
    return s.query<db::Message>().where("session_id", session_id).where("role", role).order_by_rowid().all();
  }

  std::vector<db::AgentEvent> stored_events(const std::string& session_id, const std::string& type = "") {
    db::Session s = database_.db.session();
    db::Query<db::AgentEvent> q = s.query<db::AgentEvent>().where("session_id", session_id);
    // The condition is added to q itself, so the returned value can be ignored. An empty type
    // returns the whole log of the session.
    if (!type.empty()) q.where("event_type", type);
    return q.order_by_rowid().all();
  }

  // Tests read the version back through _skill_version, which finds a skill by tenant and skill
  // id.
  db::Skill add_skill(const std::string& skill_id, const std::string& name, const std::string& version) {
    db::Skill skill;
    skill.tenant_id = kTenant;
    skill.skill_id = skill_id;
    skill.name = name;
    skill.version = version;
    skill.status = "published";
    return commit_row(skill);
  }

  // Finalises on the turn's session and commits, as the engine does; answers the stored session and message.
  std::pair<db::ChatSession, db::Message> finalize(db::ChatSession& chat, const std::string& reply,
                                                   const Json& step_result = nullptr,
                                                   std::optional<std::string_view> source = std::nullopt,
                                                   std::optional<std::string_view> turn_id = std::nullopt) {
    db::Message message = loop_._finalize_turn(chat, kTenant, reply, step_result, source, turn_id);
    // _finalize_turn leaves the commit to its caller; without this line the reads below would miss
    // the message and the new columns.
    turn_db_.commit();
    db::Session s = database_.db.session();
    // Both rows are read again from the database, so the tests check what was stored and not what
    // the turn holds in memory.
    return {stored_session(chat.id), *s.find<db::Message>(message.id)};
  }

  // The order of the members matters: turn_db_ and loop_ are built from the ones above them, and
  // they are destroyed first.
  config::Settings settings_;
  testing::TempDatabase database_{testing::DbSchema::kInitialized};
  testing::TempDir data_dir_{"quorvia-data"};
  testing::TempDir resources_{"quorvia-resources"};
  db::Session turn_db_ = database_.db.session();
  AgentLoop loop_{turn_db_, context()};
};

// ---- opening the session ----

TEST_F(TurnPersistenceTest, ANewSessionKeepsTheCallersIdAndCanBeQueriedAtOnce) {
  db::ChatSession chat = loop_._get_or_create_session(request("session_from_caller"));
  EXPECT_EQ(chat.id, "session_from_caller");
  // Asked on the turn's own session before any commit: the flush of a named session makes it
  // visible to queries.
  EXPECT_TRUE(turn_db_.query<db::ChatSession>().where("id", "session_from_caller").exists());
  turn_db_.commit();

  db::ChatSession stored = stored_session("session_from_caller");
  EXPECT_EQ(stored.tenant_id, kTenant);
  EXPECT_EQ(stored.user_id, kUser);
  EXPECT_EQ(stored.agent_id, kAgent);
  EXPECT_EQ(stored.status, "active");

  // An absent and a blank id must both lead to a generated one. The commit in each round stores
  // the row, which waits in the queue until then.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    db::ChatSession fresh = loop_._get_or_create_session(request(none));
    EXPECT_TRUE(fresh.id.starts_with("session_")) << fresh.id;
    turn_db_.commit();
    EXPECT_EQ(stored_session(fresh.id).tenant_id, kTenant);
  }
}

TEST_F(TurnPersistenceTest, AnExistingSessionTakesTheRequestsAgentOnlyWhenItHasNone) {
  // The agent stored first wins, a missing one is taken from the request, and two missing ones
  // stay missing.
  struct Case {
    std::optional<std::string> stored_agent;
    std::optional<std::string> request_agent;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kAgent, kAgent},
      {"agent_other", kAgent, "agent_other"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "session_agent_" + std::to_string(n++);
    db::ChatSession row = committed_session(id, "旧标题");
    // committed_session always stores kAgent, so the case's own agent is put in afterwards, on a
    // session that has committed before the turn looks.
    row.agent_id = c.stored_agent;
    {
      db::Session s = database_.db.session();
      s.update(row, {"agent_id"});
      s.commit();
    }
    session::ChatTurnRequest r = request(id);
    r.agent_id = c.request_agent;
    db::ChatSession chat = loop_._get_or_create_session(r);
    turn_db_.commit();
    EXPECT_EQ(chat.agent_id, c.expected) << id;
    // Checks the row as well as the returned copy; a value set only in memory would pass the line
    // above.
    EXPECT_EQ(stored_session(id).agent_id, c.expected) << id;
    // The title is the witness that taking the agent did not touch other columns.
    EXPECT_EQ(stored_session(id).title, "旧标题") << id;
  }
}

TEST_F(TurnPersistenceTest, AnotherTenantsSessionIsNeitherTakenNorChanged) {
  // Agent and user stay unset here while the request carries both, so any value taken over from
  // the request would show.
  db::ChatSession foreign;
  foreign.id = "session_foreign";
  foreign.tenant_id = "tenant_other";
  foreign.title = "别人的会话";
  commit_row(foreign);

  EXPECT_THROW(loop_._get_or_create_session(request("session_foreign")), std::invalid_argument);
  // Commits after the exception on purpose: a write queued before the tenant check would now reach
  // the row and fail the checks below.
  turn_db_.commit();
  db::ChatSession stored = stored_session("session_foreign");
  EXPECT_EQ(stored.tenant_id, "tenant_other");
  EXPECT_EQ(stored.agent_id, std::nullopt);
  EXPECT_EQ(stored.user_id, std::nullopt);
}

TEST_F(TurnPersistenceTest, HandoffSurvivesMarkingRunningAndClosing) {
  // The three states follow one session through the turn: as stored, after _mark_session_running,
  // and after _finalize_turn.
  struct Case {
    std::string initial, while_running, after_close;
  };
  for (const Case& c : {Case{"active", "running", "active"}, Case{"handoff", "handoff", "handoff"}}) {
    const std::string id = "session_status_" + c.initial;
    committed_session(id, "标题", c.initial);
    db::ChatSession chat = loop_._get_or_create_session(request(id));
    loop_._mark_session_running(chat);
    turn_db_.commit();
    EXPECT_EQ(stored_session(id).status, c.while_running);
    auto [stored, message] = finalize(chat, "好的");
    EXPECT_EQ(stored.status, c.after_close);
    // The summary is written under a handoff too; only the status is protected.
    EXPECT_EQ(stored.summary, "最近回复：好的");
  }
}

// ---- messages ----

TEST_F(TurnPersistenceTest, UserMessageMetadataHoldsOnlyWhatApplies) {
  // A blank client turn id is dropped like an absent one, so this request leaves no key at all.
  session::ChatTurnRequest plain = request("s");
  plain.client_turn_id = " ";
  EXPECT_EQ(user_message_metadata(plain).dump(), "{}");

  session::ChatTurnRequest full = request("s");
  full.client_turn_id = "client-1";
  full.interaction_mode = "scheduled_task";
  full.model_config_id = "model_1";
  session::ChatAttachmentRead file;
  file.id = "att_1";
  file.filename = "发票.txt";
  file.content_type = "text/plain";
  file.size = 12;
  file.kind = "text";
  file.text = "金额 12 元";
  full.attachments.push_back(file);
  const Json metadata = user_message_metadata(full);
  // Compares the serialised text, so an extra key fails the test just as a missing or wrong one
  // does.
  EXPECT_EQ(metadata.dump(), Json({{"client_turn_id", "client-1"},
                                   {"interaction_mode", "scheduled_task"},
                                   {"model_config_id", "model_1"},
                                   {"attachments", Json::array({rec::to_json(file)})}})
                                 .dump());

  // No session row with this id is created: appending only stores the id it is given.
  db::Message message = loop_._append_message(kTenant, "session_messages", "user", "你好", metadata);
  db::Message bare = loop_._append_message(kTenant, "session_messages", "user", "再见");
  EXPECT_TRUE(message.id.starts_with("msg_")) << message.id;
  turn_db_.commit();
  std::vector<db::Message> stored = stored_messages("session_messages", "user");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, message.id);
  EXPECT_EQ(stored[0].metadata_json.dump(), metadata.dump());
  // The message appended without metadata reads back as an empty object, not as null.
  EXPECT_EQ(stored[1].metadata_json.dump(), "{}");
}

// ---- closing the turn ----

TEST_F(TurnPersistenceTest, TheReplyKeepsOnlyTheCitationsItCites) {
  // Runs whole closings, because the result depends on three steps in a row: bringing labels into
  // range, cutting a closing list, and renumbering by first use.
  struct Case {
    std::string name;
    std::string reply;
    bool with_citations;
    std::string expected_reply;
    std::vector<std::string> expected_citations;  // title and label of each kept citation
  };
  // In zero_and_too_high both "[0]" and "[3]" become "[2]", the last of two citations, which gives
  // "[2] 和 [2] 与 [1]". The second section is then met first and becomes [1], the first section
  // becomes [2], and the text ends as "[1] 和 [1] 与 [2]".
  const std::vector<Case> cases = {
      // [5] is out of range: it becomes [2], then renumbering makes it [1].
      {"out_of_range", "依据见[5]。", true, "依据见[1]。", {"第二节[1]"}},
      {"trailing_list_without_citations", "答案如上。\n参考资料：[1][2]", false, "答案如上。", {}},
      {"nothing_cited", "没有引用。", true, "没有引用。", {}},
      {"renumbered_by_first_use", "A[2] B[1]\n\n 引用来源: [1] [2]  ", true, "A[1] B[2]", {"第二节[1]", "第一节[2]"}},
      {"zero_and_too_high", "[0] 和 [3] 与 [1]", true, "[1] 和 [1] 与 [2]", {"第二节[1]", "第一节[2]"}},
  };
  for (const Case& c : cases) {
    db::ChatSession chat = committed_session("session_cite_" + c.name, "标题");
    // The plain step result has no lookup, so the closing list is cut even when there are no
    // citations to point at.
    const Json step_result = c.with_citations ? step_result_with_two_citations() : Json{{"action", "reply"}};
    auto [stored, message] = finalize(chat, c.reply, step_result);
    EXPECT_EQ(message.content, c.expected_reply) << c.name;
    // The summary must be built from the final reply; taken from the raw one it would still show
    // the old labels.
    EXPECT_EQ(stored.summary, "最近回复：" + c.expected_reply) << c.name;

    const std::vector<db::AgentEvent> created = stored_events(chat.id, "assistant_message_created");
    ASSERT_EQ(created.size(), 1u) << c.name;
    EXPECT_EQ(created[0].payload_json.value("reply", ""), c.expected_reply) << c.name;
    // An empty object means that the query was erased with the citations. The case nothing_cited
    // proves it, since its step result did have a lookup.
    if (c.expected_citations.empty()) {
      EXPECT_EQ(message.metadata_json.dump(), "{}") << c.name;
      EXPECT_FALSE(created[0].payload_json.contains("knowledge_citations")) << c.name;
      continue;
    }
    EXPECT_EQ(titles(message.metadata_json.at("knowledge_citations")), c.expected_citations) << c.name;
    EXPECT_EQ(message.metadata_json.at("knowledge_query").dump(),
              Json({{"query", "报销标准"}, {"max_chunks", 8}}).dump())
        << c.name;
    // Event and message must carry the same compacted list, so a reader of the log sees the labels
    // that the stored reply uses.
    EXPECT_EQ(created[0].payload_json.at("knowledge_citations").dump(),
              message.metadata_json.at("knowledge_citations").dump())
        << c.name;
  }
}

TEST_F(TurnPersistenceTest, TrailingCitationListsAreCutOnlyAtTheVeryEnd) {
  struct Case {
    std::string reply, expected;
  };
  // The last case has no list at all: blanks at the end are still trimmed, while those at the
  // start stay.
  const std::vector<Case> cases = {
      {"结论。\n资料来源 ： [3]  [4] \n", "结论。"},
      {"结论。参考资料:[12]", "结论。"},
      // Not at the end, no number, or a word of its own: kept.
      {"参考资料：[1] 之后还有正文", "参考资料：[1] 之后还有正文"},
      {"结论。\n参考资料：无", "结论。\n参考资料：无"},
      {"结论。\n来源：[1]", "结论。\n来源：[1]"},
      {"  结论。  ", "  结论。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_trailing_citation_summary(c.reply), c.expected) << c.reply;
  }
}

TEST_F(TurnPersistenceTest, CitationsAreDedupedByIdentityAndRelabelled) {
  // Nine entries go in and four come out. The number 42 is no object and is skipped, the third
  // entry repeats the first, the one with blank fields has no identity, and "report" repeats
  // "REPORT". "fifth" would be a new one, but four are already kept.
  const Json citations = Json::array({
      Json{{"id", "kref_1"}, {"label", "[7]"}, {"title", "报销  流程"}}, 42,
      Json{{"id", "kref_2"}, {"title", " 报销 流程 "}},              // same identity as the first
      Json{{"title", ""}, {"section_path", " "}, {"summary", "S"}},  // identity from the summary
      Json{{"id", ""}, {"title", ""}},                               // no identity at all
      Json{{"title", "REPORT"}}, Json{{"title", "report"}},          // case does not count
      Json{{"concept_id", "c9"}}, Json{{"title", "fifth"}},          // beyond four
  });
  const Json kept = dedupe_knowledge_citations(citations);
  ASSERT_EQ(kept.size(), 4u);
  // The first of two equal citations wins. Its label [7] is replaced by its new position, while
  // the title keeps its double blank: blanks are evened out only for the comparison.
  EXPECT_EQ(kept[0].dump(), Json({{"id", "kref_1"}, {"label", "[1]"}, {"title", "报销  流程"}}).dump());
  EXPECT_EQ(kept[1].value("summary", ""), "S");
  EXPECT_EQ(kept[2].value("title", ""), "REPORT");
  EXPECT_EQ(kept[3].value("concept_id", ""), "c9");
  // Labels count without gaps from 1, although entries between the kept ones were dropped.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].value("label", ""), "[" + std::to_string(i + 1) + "]");
  }
  // Input that is not an array gives an empty list, not an exception.
  EXPECT_TRUE(dedupe_knowledge_citations(Json::object()).empty());
}

TEST_F(TurnPersistenceTest, TheFallbackTitleComesFromTheFirstMessageOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> source;
    std::optional<std::string> expected;
  };
  // Blanks and question or exclamation marks go at both ends, and runs of blanks inside shrink to
  // one. The long message has 30 characters and is cut to 28. A message of nothing but question
  // marks leaves the title unset.
  const std::vector<Case> cases = {
      {"marks_and_blanks", std::nullopt, "  报销流程怎么走？！ \n", "报销流程怎么走"},
      {"only_question_marks", std::nullopt, " ？？?？ ", std::nullopt},
      {"inner_blanks", std::nullopt, "！多个   空格\t的 问题 ?", "多个 空格 的 问题"},
      {"long", std::nullopt, std::string("一二三四五六七八九十") + "一二三四五六七八九十" + "一二三四五六七八九十",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八"},
      {"title_kept", "已有标题", "新的问题", "已有标题"},
      {"no_source", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    db::ChatSession chat = committed_session("session_title_" + c.name, c.title);
    std::optional<std::string_view> source;
    // The view points into the case, which outlives the call; an absent source must stay absent
    // and not turn into an empty text.
    if (c.source) source = *c.source;
    auto [stored, message] = finalize(chat, "回复", nullptr, source);
    EXPECT_EQ(stored.title, c.expected) << c.name;
    // The turn's own copy must agree with the row, because the session event is made from that
    // copy.
    EXPECT_EQ(chat.title, c.expected) << c.name;
  }
}

TEST_F(TurnPersistenceTest, ATitleCommittedDuringTheTurnIsNotReplaced) {
  db::ChatSession chat = committed_session("session_title_race");
  // The turn starts with a copy that has no title, and the commit ends its transaction so that the
  // other writer can get in.
  loop_._mark_session_running(chat);
  turn_db_.commit();
  {
    // Another connection names the session while the turn works; the turn's copy knows nothing of
    // it.
    db::Session other = database_.db.session();
    db::ChatSession row = *other.find<db::ChatSession>(chat.id);
    row.title = "总结出的标题";
    other.update(row, {"title"});
    other.commit();
  }
  // The source message would give a title of its own, so only the second look at the row in
  // set_fallback_title keeps the committed one.
  auto [stored, message] = finalize(chat, "回复", nullptr, std::string_view("第一个问题"));
  EXPECT_EQ(stored.title, "总结出的标题");
  const std::vector<db::AgentEvent> state = stored_events(chat.id, "session_state_changed");
  ASSERT_EQ(state.size(), 1u);
  // The event must show the other writer's title too, which needs the committed value copied into
  // the turn's session.
  EXPECT_EQ(state[0].payload_json.value("title", ""), "总结出的标题");
}

TEST_F(TurnPersistenceTest, TheSummaryHoldsTheFirst120CharactersOfALongReply) {
  std::string reply;
  // Alternates a character of three bytes in UTF-8 with one of a single byte, so a cut counted in
  // bytes would give a different text than one counted in characters.
  for (int i = 0; i < 5000; ++i) reply += (i % 2 == 0 ? "长" : "a");
  db::ChatSession chat = committed_session("session_long_reply", "标题");
  auto [stored, message] = finalize(chat, reply);
  ASSERT_TRUE(stored.summary.has_value());
  EXPECT_EQ(*stored.summary, "最近回复：" + text::head(reply, 120));
  // Five characters of prefix and 120 of the reply.
  EXPECT_EQ(text::length(*stored.summary), 125u);
  // Only the summary is shortened; the message keeps all 5000 characters.
  EXPECT_EQ(message.content, reply);
}

TEST_F(TurnPersistenceTest, TheAssistantMessageAndItsEventsCarryTheTurnIds) {
  db::ChatSession chat = committed_session("session_turn_ids", "标题");
  auto [stored, message] = finalize(chat, "好的。", nullptr, std::nullopt, std::string_view("msg_user_1"));
  EXPECT_EQ(message.role, "assistant");
  EXPECT_EQ(message.tenant_id, kTenant);
  // With no step result the two ids are all the metadata there is, and both hold the user
  // message's id.
  EXPECT_EQ(message.metadata_json.dump(), Json({{"user_message_id", "msg_user_1"}, {"turn_id", "msg_user_1"}}).dump());

  const std::vector<db::AgentEvent> log = stored_events(chat.id);
  // A closing records exactly two events, the message first and the session state after it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].event_type, "assistant_message_created");
  EXPECT_EQ(log[0].payload_json.dump(), Json({{"message_id", message.id},
                                              {"assistant_message_id", message.id},
                                              {"reply", "好的。"},
                                              {"user_message_id", "msg_user_1"},
                                              {"turn_id", "msg_user_1"}})
                                            .dump());
  EXPECT_EQ(log[1].event_type, "session_state_changed");
  // The state in the event, made from the copy in memory before the commit, must equal the public
  // form of the row as stored.
  EXPECT_EQ(log[1].payload_json.dump(), rec::to_json(session::public_session(stored)).dump());
}

// ---- a stop that lands while the turn works ----

TEST_F(TurnPersistenceTest, AStopCommittedMidTurnSurvivesTheTurnsLaterWrites) {
  // Plays a turn up to its work, lets a stop commit on another connection, then makes the calls a
  // working turn would make. None of them may write the old status back over the stop's.
  add_skill("leave", "请假", "2.0.0");
  async_jobs::AsyncJobQueue queue(1, 10);
  loop_.set_job_queue(queue);

  const session::ChatTurnRequest r = request("session_stopped");
  db::ChatSession chat = loop_._get_or_create_session(r);
  // Notes "running" as the status this turn wrote last; the copy in chat keeps it while the row
  // moves on.
  loop_._mark_session_running(chat);
  db::Message user = loop_._append_message(kTenant, chat.id, "user", r.message, user_message_metadata(r));
  loop_.events().bind_turn(user.id);
  // The turn must commit here: the stopper needs to find the user message and the running session,
  // and it needs the write lock.
  turn_db_.commit();

  {  // the cancel route, on its own connection
    db::Session other = database_.db.session();
    AgentLoop stopper(other, context());
    // Taken before the session is read and held until after the commit, in the same order as
    // _finish_with_error: reply lock first, then the database writes.
    ReplyLock lock = lock_reply(chat.id);
    // The stop works from a fresh row, not from the turn's copy.
    db::ChatSession fresh = *other.find<db::ChatSession>(chat.id);
    ASSERT_TRUE(stopper._persist_cancelled_assistant_message(kTenant, fresh, user.id).has_value());
    other.commit();
  }

  // The turn's copy still says "running"; what it writes next must not bring that back.
  chat.active_skill_id = "leave";
  // Skill and step change only in memory; the calls below read them, and no column is written for
  // them.
  chat.active_step_id = "s1";
  loop_._record_runtime_event(kTenant, chat, std::nullopt, std::nullopt, Json{{"decision", "start_new_task"}});
  // The result is not used. The call is here to show that building a payload leaves the session
  // row alone.
  skill_state_payload(chat, {}, runtime_stream_context(Json::object(), {}, {}, chat), user.id);
  loop_._tool_activity_payload(kTenant, "crm.lookup", tools::ToolResult::ok("crm.lookup", Json::object()));
  db::ModelConfig model;
  loop_._enqueue_memory_capture(r, chat, Json::object(), std::nullopt, model);  // commits

  db::ChatSession stored = stored_session(chat.id);
  // "running" here would mean that one of the calls above wrote the turn's old copy over the stop.
  EXPECT_EQ(stored.status, "active");
  EXPECT_EQ(stored.summary, "最近回复：已停止生成");
  // The turn's own event still lands, so the stop's columns did not survive merely because the
  // later commit was lost.
  EXPECT_EQ(stored_events(chat.id, "skill_started").size(), 1u);
}

// ---- runtime events and stream payloads ----

TEST_F(TurnPersistenceTest, RuntimeEventsFollowTheDecision) {
  // Two skills with different versions, so the payload check at the end can tell whose version was
  // read.
  add_skill("leave", "请假", "2.0.0");
  add_skill("trip", "出差", "1.1.0");
  using Opt = std::optional<std::string>;
  struct Case {
    std::string decision;
    Opt before_skill, before_step, after_skill, after_step;
    std::string expected;  // "" for no event
  };
  // The same skill and step give no event for "continue_active", yet "complete_task" and
  // "handoff_human" are logged. "answer_only" compares absent ids with empty ones, which count as
  // equal. "update_pending" keeps step s1 but changes the skill, and that is a move.
  const std::vector<Case> cases = {
      {"continue_active", "leave", "s1", "leave", "s1", ""},
      {"continue_active", "leave", "s1", "leave", "s2", "skill_step_changed"},
      {"answer_only", std::nullopt, std::nullopt, "", "", ""},
      {"update_pending", "leave", "s1", "trip", "s1", "skill_step_changed"},
      {"complete_task", "leave", "s1", "leave", "s1", "skill_exited"},
      {"start_new_task", std::nullopt, std::nullopt, "trip", "t1", "skill_started"},
      {"switch_to_pending", "leave", "s2", "trip", "t1", "skill_resumed"},
      {"handoff_human", "leave", "s1", "leave", "s1", "handoff_triggered"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The session is never stored: recording an event needs only its ids and its active skill and
    // step. A new id for each case keeps the logs apart.
    db::ChatSession chat;
    chat.id = "session_runtime_" + std::to_string(n++);
    chat.tenant_id = kTenant;
    chat.active_skill_id = c.after_skill;
    chat.active_step_id = c.after_step;
    loop_._record_runtime_event(kTenant, chat, c.before_skill, c.before_step, Json{{"decision", c.decision}});
    turn_db_.commit();
    const std::vector<db::AgentEvent> log = stored_events(chat.id);
    if (c.expected.empty()) {
      EXPECT_TRUE(log.empty()) << chat.id;
      continue;
    }
    ASSERT_EQ(log.size(), 1u) << chat.id;
    EXPECT_EQ(log[0].event_type, c.expected) << chat.id;
  }

  db::ChatSession chat;
  chat.id = "session_runtime_payload";
  chat.tenant_id = kTenant;
  chat.active_skill_id = "trip";
  chat.active_step_id = "t1";
  // "ghost" is not a stored skill, so its id appears in the payload while its version is null.
  loop_._record_runtime_event(kTenant, chat, "ghost", "g1", Json{{"decision", "start_new_task"}});
  turn_db_.commit();
  const std::vector<db::AgentEvent> log = stored_events(chat.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].payload_json.dump(), Json({{"decision", "start_new_task"},
                                              {"from_skill_id", "ghost"},
                                              {"to_skill_id", "trip"},
                                              {"from_skill_version", nullptr},
                                              {"to_skill_version", "1.1.0"},
                                              {"from_step_id", "g1"},
                                              {"to_step_id", "t1"}})
                                            .dump());
  EXPECT_EQ(loop_._skill_version(kTenant, ""), std::nullopt);
  // The skill exists, but for another tenant, and must not be found.
  EXPECT_EQ(loop_._skill_version("tenant_other", "trip"), std::nullopt);
}

TEST_F(TurnPersistenceTest, SkillStatePayloadShowsOfferedSkillsOnly) {
  // These skills are not stored either; the payload takes names from the list it is given.
  db::Skill leave;
  leave.skill_id = "leave";
  leave.name = "请假";
  db::Skill trip;
  trip.skill_id = "trip";
  trip.name = "出差";
  const std::vector<db::Skill> offered = {leave, trip};

  db::ChatSession chat;
  chat.id = "session_state";
  chat.tenant_id = kTenant;
  chat.active_skill_id = "leave";
  chat.active_step_id = "s2";
  // The tasks cover the ways an entry can look. The second has no target keys and falls back to
  // skill_id and step_id, with the state "pending". "gone" is not offered and drops out, 7 is no
  // object, and the last one has an empty target, so skill_id counts and its step is null.
  chat.pending_tasks_json = Json::array({
      Json{{"task_id", "task_1"}, {"target_skill_id", "trip"}, {"target_step_id", "t1"}, {"status", "suspended"}},
      Json{{"skill_id", "leave"}, {"step_id", "s9"}},
      Json{{"target_skill_id", "gone"}, {"status", "pending"}},
      7,
      Json{{"target_skill_id", ""}, {"skill_id", "trip"}},
  });
  // The "from" side is passed in and the "to" side is read from the session, so a move from s1 to
  // s2 shows as such.
  const Json context = runtime_stream_context(Json{{"decision", "continue_active"}}, "leave", "s1", chat);
  EXPECT_EQ(context.dump(), Json({{"runtimeDecision", "continue_active"},
                                  {"fromSkillId", "leave"},
                                  {"fromStepId", "s1"},
                                  {"toSkillId", "leave"},
                                  {"toStepId", "s2"}})
                                .dump());

  // The active skill comes first, followed by the usable tasks in their stored order. "leave"
  // appears twice, because an active skill and a waiting task of the same skill are separate
  // entries.
  const Json payload = skill_state_payload(chat, offered, context, "msg_u");
  const Json expected{
      {"activeSkillId", "leave"},
      {"activeStepId", "s2"},
      {"currentSkills", Json::array({
                            Json{{"skillId", "leave"}, {"name", "请假"}, {"stepId", "s2"}, {"state", "active"}},
                            Json{{"skillId", "trip"}, {"name", "出差"}, {"stepId", "t1"}, {"state", "suspended"}},
                            Json{{"skillId", "leave"}, {"name", "请假"}, {"stepId", "s9"}, {"state", "pending"}},
                            Json{{"skillId", "trip"}, {"name", "出差"}, {"stepId", nullptr}, {"state", "pending"}},
                        })},
      {"runtimeDecision", "continue_active"},
      {"fromSkillId", "leave"},
      {"fromStepId", "s1"},
      {"toSkillId", "leave"},
      {"toStepId", "s2"},
      {"user_message_id", "msg_u"},
      {"turn_id", "msg_u"}};
  EXPECT_EQ(payload.dump(), expected.dump());

  // An active skill that is not offered this turn shows as none, with its step.
  const Json bare = skill_state_payload(chat, {trip});
  // With only "trip" offered, the waiting task of "leave" disappears along with the active skill.
  // No context and no message id were given, so their keys are absent rather than null.
  EXPECT_EQ(
      bare.dump(),
      Json({{"activeSkillId", nullptr},
            {"activeStepId", nullptr},
            {"currentSkills",
             Json::array({Json{{"skillId", "trip"}, {"name", "出差"}, {"stepId", "t1"}, {"state", "suspended"}},
                          Json{{"skillId", "trip"}, {"name", "出差"}, {"stepId", nullptr}, {"state", "pending"}}})}})
          .dump());
}

TEST_F(TurnPersistenceTest, ToolActivityPayloadNamesTheToolAsTheTenantShowsIt) {
  // The three tools cover the fallback: one with a display name, one without, and one that exists
  // only at another tenant, whose display name must not leak in.
  db::Tool crm;
  crm.tenant_id = kTenant;
  crm.name = "crm.lookup";
  crm.display_name = "客户查询";
  commit_row(crm);
  db::Tool orders;
  orders.tenant_id = kTenant;
  orders.name = "order.query";
  commit_row(orders);
  db::Tool foreign;
  foreign.tenant_id = "tenant_other";
  foreign.name = "ghost.tool";
  foreign.display_name = "别人的工具";
  commit_row(foreign);

  struct Case {
    std::string name, shown;
  };
  for (const Case& c :
       {Case{"crm.lookup", "客户查询"}, Case{"order.query", "order.query"}, Case{"ghost.tool", "ghost.tool"}}) {
    const Json payload = loop_._tool_activity_payload(kTenant, c.name, tools::ToolResult::ok(c.name, Json::object()));
    EXPECT_EQ(payload.value("toolName", ""), c.shown) << c.name;
    // Without a call and a call id the keys are left out, not set to null.
    EXPECT_FALSE(payload.contains("toolCall")) << c.name;
    EXPECT_FALSE(payload.contains("toolCallId")) << c.name;
  }

  const tools::ToolResult failed = tools::ToolResult::failure("crm.lookup", "TIMEOUT", "超时");
  const tools::ToolCall call{"crm.lookup", Json{{"phone", "123"}}};
  const Json payload = loop_._tool_activity_payload(kTenant, "crm.lookup", failed, call, "toolcall_1");
  // A failed result still carries its full content, and isError and success are always opposites.
  // The arguments appear twice, inside toolCall and on their own.
  EXPECT_EQ(payload.dump(), Json({{"toolId", "crm.lookup"},
                                  {"toolName", "客户查询"},
                                  {"rawToolName", "crm.lookup"},
                                  {"content", failed.to_json()},
                                  {"isError", true},
                                  {"success", false},
                                  {"toolCall", Json{{"name", "crm.lookup"}, {"arguments", Json{{"phone", "123"}}}}},
                                  {"arguments", Json{{"phone", "123"}}},
                                  {"toolCallId", "toolcall_1"}})
                                .dump());
}

// ---- a failed precondition ----

TEST_F(TurnPersistenceTest, APreconditionFailureIsStoredWithTheTurnIdsAndCommitted) {
  // The session has no title, so the check on the response's title below can show that a failure
  // does not name it.
  db::ChatSession chat = committed_session("session_no_model");
  loop_.events().bind_turn("msg_user_pre");
  const session::ChatTurnResponse response =
      loop_._finish_with_error(chat, "missing_model_config", "没有默认模型配置。", "msg_user_pre");
  // The stored text has four parts: the title, the code in brackets, the message and the advice.
  const std::string reply = "系统配置错误（missing_model_config）：没有默认模型配置。请在管理端补齐配置后重试。";
  EXPECT_EQ(response.reply, reply);
  EXPECT_EQ(response.session_id, chat.id);
  // The turn failed before routing, so the response has no results of later stages to show.
  EXPECT_FALSE(response.router_decision.has_value());
  EXPECT_FALSE(response.step_result.has_value());
  EXPECT_FALSE(response.tool_result.has_value());
  EXPECT_EQ(response.session_state.status, "active");
  EXPECT_EQ(response.session_state.summary, "最近回复：" + reply);
  EXPECT_EQ(response.session_state.title, std::nullopt);
  // Nothing may be left in the queue: the failure path commits by itself and does not rely on its
  // caller.
  EXPECT_EQ(turn_db_.pending_count(), 0u);

  const std::vector<db::Message> replies = stored_messages(chat.id, "assistant");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, reply);
  EXPECT_EQ(replies[0].metadata_json.dump(),
            Json({{"user_message_id", "msg_user_pre"}, {"turn_id", "msg_user_pre"}}).dump());
  const std::vector<db::AgentEvent> log = stored_events(chat.id);
  // The error comes first because it is recorded and committed before the reply lock is taken; the
  // two events of the closing follow.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].event_type, "error_occurred");
  EXPECT_EQ(log[0].payload_json.value("code", ""), "missing_model_config");
  EXPECT_EQ(log[0].payload_json.value("message", ""), "没有默认模型配置。");
  EXPECT_EQ(log[1].event_type, "assistant_message_created");
  EXPECT_EQ(log[2].event_type, "session_state_changed");
}

TEST_F(TurnPersistenceTest, APreconditionFailureAfterAStopWritesNoSecondReply) {
  db::ChatSession chat = committed_session("session_stop_first", std::nullopt, "running");
  db::Message user;
  // A fixed id lets the stop and the failing turn name the same turn, which is how the second one
  // finds the first one's reply.
  user.id = "msg_user_stop";
  user.tenant_id = kTenant;
  user.session_id = chat.id;
  user.role = "user";
  user.content = "你好";
  commit_row(user);
  {
    db::Session other = database_.db.session();
    AgentLoop stopper(other, context());
    // The block ends before _finish_with_error runs, which gives the lock back; the call below
    // takes the same lock.
    ReplyLock lock = lock_reply(chat.id);
    db::ChatSession fresh = *other.find<db::ChatSession>(chat.id);
    ASSERT_TRUE(stopper._persist_cancelled_assistant_message(kTenant, fresh, user.id).has_value());
    other.commit();
  }
  const session::ChatTurnResponse response =
      loop_._finish_with_error(chat, "disabled_model_config", "选中的模型配置已停用。", user.id);
  const std::vector<db::Message> replies = stored_messages(chat.id, "assistant");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].content, "已停止生成");
  // The chat passed in has no summary and still says "running", so this text can only come from
  // the reload after the lock.
  EXPECT_EQ(response.session_state.summary, "最近回复：已停止生成");
  // The error is logged even though the turn was already answered; only the second reply is held
  // back.
  EXPECT_EQ(stored_events(chat.id, "error_occurred").size(), 1u);
}

TEST_F(TurnPersistenceTest, APreconditionFailureNeverWaitsForTheReplyLockWhileHoldingTheDatabase) {
  // A new session is flushed, so the turn holds the database's write lock when its model check fails.
  db::ChatSession chat = loop_._get_or_create_session(request("session_lock_order"));
  // Guards the set-up: without the write lock in the turn's hands, the test would pass without
  // proving anything.
  ASSERT_TRUE(turn_db_.in_write_transaction());

  // Makes sure that the writer has the reply lock before the turn starts to fail, so the two
  // really meet.
  std::latch holding(1);
  // A plain bool is enough, because it is read only after join.
  bool writer_committed = false;
  std::thread writer([&] {
    ReplyLock lock = lock_reply(chat.id);
    holding.count_down();
    db::Session other = database_.db.session();
    db::AgentEvent event;
    event.tenant_id = kTenant;
    event.session_id = chat.id;
    event.event_type = "stream_cancelled";
    other.insert(event);
    // An exception that left the thread's function would end the whole test program, so a busy
    // database is reported through the flag.
    try {
      other.commit();  // needs the write lock the turn holds
      writer_committed = true;
    } catch (const std::exception&) {
      // busy past the time-out: the turn held the write lock while it waited for the reply lock
    }
  });
  holding.wait();
  const auto started = std::chrono::steady_clock::now();
  // Has to give up the write lock first. If it kept it while waiting for the reply lock, the
  // writer could not commit and each would wait for the other until the database timed out.
  loop_._finish_with_error(chat, "missing_model_config", "没有默认模型配置。");
  writer.join();
  EXPECT_TRUE(writer_committed);
  // The bound also catches a run that ends well only after a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The failing turn still stores its reply once the writer has let go of the lock.
  EXPECT_EQ(stored_messages(chat.id, "assistant").size(), 1u);
}

// ---- memory capture ----

TEST_F(TurnPersistenceTest, QueuedMemoryCaptureIsRecordedAndCommitted) {
  async_jobs::AsyncJobQueue queue(1, 10);
  loop_.set_job_queue(queue);
  db::ChatSession chat = committed_session("session_memory");
  // Binding the turn is what puts turn_id and user_message_id into the event's payload checked
  // below; the enqueue call does not add them.
  loop_.events().bind_turn("msg_user_mem");
  db::ModelConfig model;
  model.id = "model_mem";

  const Json jobs = loop_._enqueue_memory_capture(request(chat.id), chat, Json{{"action", "reply"}},
                                                  tools::ToolResult::ok("crm.lookup", Json{{"n", 1}}), model);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string job_id = jobs[0].value("job_id", "");
  EXPECT_EQ(jobs[0].dump(), Json({{"job_id", job_id}, {"job_name", "memory.capture_turn"}}).dump());

  // Read on another session with no commit in this test, so the event proves that the enqueue
  // committed by itself.
  const std::vector<db::AgentEvent> log = stored_events(chat.id, "async_job_enqueued");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].payload_json.dump(), Json({{"job_id", job_id},
                                              {"job_name", "memory.capture_turn"},
                                              {"feature", "memory"},
                                              {"turn_id", "msg_user_mem"},
                                              {"user_message_id", "msg_user_mem"}})
                                            .dump());

  async_jobs::AsyncJobPtr job = queue.get(job_id);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->metadata().dump(), Json({{"tenant_id", kTenant}, {"session_id", chat.id}, {"user_id", kUser}}).dump());
  // The job runs on the queue's own time, so the test waits for its end before it reads the
  // status.
  EXPECT_TRUE(eventually([&] { return job->finished(); }));
  EXPECT_EQ(job->status(), async_jobs::kSucceeded);
}

TEST_F(TurnPersistenceTest, AQueueThatRefusesTheJobLeavesAnUncommittedMemoryError) {
  async_jobs::AsyncJobQueue queue(1, 10);
  // A queue that was shut down refuses new work, which takes the enqueue into its error path.
  queue.shutdown();
  loop_.set_job_queue(queue);
  db::ChatSession chat = committed_session("session_memory_refused");
  db::ModelConfig model;

  const Json jobs = loop_._enqueue_memory_capture(request(chat.id), chat, Json::object(), std::nullopt, model);
  EXPECT_EQ(jobs.dump(), "[]");
  // The log looks empty from outside while one write is pending: the error event is queued but not
  // committed, unlike the event of a successful enqueue.
  EXPECT_TRUE(stored_events(chat.id).empty());
  EXPECT_EQ(turn_db_.pending_count(), 1u);

  turn_db_.commit();
  const std::vector<db::AgentEvent> log = stored_events(chat.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event_type, "memory_error");
  // Only asks for some text, since the wording belongs to the exception.
  EXPECT_FALSE(log[0].payload_json.value("message", "").empty());
}

TEST(MemoryCapturePayload, CopiesTheTurnWithItsTurnId) {
  session::ChatTurnRequest r;
  r.tenant_id = kTenant;
  r.user_id = kUser;
  r.message = "记住我叫小王";
  const tools::ToolResult tool = tools::ToolResult::ok("crm.lookup", Json{{"n", 1}});
  struct Case {
    std::optional<tools::ToolResult> tool_result;
    std::optional<std::string> turn_id;
    Json expected_tool;
    Json expected_turn;
  };
  // An absent tool result or turn id must appear as null, not as a missing key, so the payload has
  // the same six keys in both cases.
  for (const Case& c :
       {Case{tool, "msg_1", tool.to_json(), "msg_1"}, Case{std::nullopt, std::nullopt, nullptr, nullptr}}) {
    const Json payload =
        memory::memory_capture_payload(r, "session_1", Json{{"action", "reply"}}, c.tool_result, "model_1", c.turn_id);
    EXPECT_EQ(payload.dump(), Json({{"request", rec::to_json(r)},
                                    {"session_id", "session_1"},
                                    {"step_result", Json{{"action", "reply"}}},
                                    {"tool_result", c.expected_tool},
                                    {"model_config_id", "model_1"},
                                    {"turn_id", c.expected_turn}})
                                  .dump());
  }
}

}  // namespace agent_loop_persistence_test
}  // namespace quorvia::core
