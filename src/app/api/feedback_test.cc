// Ratings over real HTTP and the analysis job against a scripted model: one rating per reply and user (also when
// two arrive at once), skill ratings from the turn's rows, withdrawal, the workbench views and reanalysis, and
// the job's normalisation, attempts, pauses and fixed analyses.
#include "app/api/feedback.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/db/query.h"
#include "app/feedback/analysis.h"
#include "app/http/router.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"

namespace quorvia::api {
namespace feedback_test {

using testing::FakeReply;

// The helpers below stamp this tenant on the rows they write. Only user_b is created outside it,
// for the tenant mismatch check at the end of the workbench test.
constexpr const char* kTenant = "tenant_a";

// Seeds two turns of one conversation and offers two ways into the analysis job. A request over
// HTTP puts the job on queue_, where it runs on a worker thread and the test has to wait for it.
// analysed() runs the same job directly on the test's own thread. Both use the same database and
// the same scripted model.
class FeedbackTest : public testing::ApiTest {
 protected:
  // Rows come first, then the routes, and the server starts last, so a request finds both its data
  // and its handler in place.
  FeedbackTest() : ApiTest("feedback-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_member", kTenant, "member", "member"));
    s.insert(user_row("user_other", kTenant, "member", "other"));
    s.insert(user_row("user_b", "tenant_b", "member"));
    db::Skill skill;
    skill.tenant_id = kTenant;
    skill.skill_id = "leave";
    skill.version = "2.0.0";
    skill.name = "请假";
    s.insert(skill);
    // session_1 and session_2 share a user but not an agent, which gives the agent filter
    // something to separate. session_other shares the agent but not the user, so whatever
    // user_member can see of it would be a leak between users.
    s.insert(chat_session("session_1", "user_member", "agent_x"));
    s.insert(chat_session("session_2", "user_member", "agent_y"));
    s.insert(chat_session("session_other", "user_other", "agent_x"));
    s.commit();

    // The first turn runs from u1_ to a1_, with a router decision and a step change between them.
    // A rating of a1_ takes its skill from these rows. The second turn, from u2_ to a2_, has no
    // such rows, so a rating of a2_ must produce no skill rating.
    u1_ = add_message("session_1", "user", "我要请假");
    add_event("session_1", "user_message_received", {{"message_id", u1_}});
    add_event("session_1", "router_decision_created", {{"target_skill_id", "leave"}});
    // The step event leaves the skill id empty, so the expected pair of "leave" and "collect" has
    // to be put together from this row and the router decision before it.
    add_event("session_1", "skill_step_changed", {{"to_node_id", "collect"}, {"to_skill_id", ""}});
    a1_ = add_message("session_1", "assistant", "请问请假几天？");
    add_event("session_1", "assistant_message_created", {{"message_id", a1_}});
    u2_ = add_message("session_1", "user", "谢谢");
    add_event("session_1", "user_message_received", {{"message_id", u2_}});
    a2_ = add_message("session_1", "assistant", "不客气。");
    add_event("session_1", "assistant_message_created", {{"message_id", a2_}});
    other_reply_ = add_message("session_other", "assistant", "别人的回复");

    FeedbackApiOptions options{feedback::FeedbackJobContext{config::Settings{}, secrets_, database_.db,
                                                            [this](double seconds) {
                                                              // Stands in for sleeping: the length of a pause is
                                                              // noted instead of waited out, so retries cost no
                                                              // time and can be compared exactly. The lock is
                                                              // needed because the job may call this from a queue
                                                              // worker while the vector belongs to the test
                                                              // thread.
                                                              std::lock_guard<std::mutex> lock(pauses_lock_);
                                                              pauses_.push_back(seconds);
                                                            }},
                               &queue_};
    register_feedback_routes(app_, options);
    // Gives analysed() and the hand-made queue below the same context as the routes, so their
    // pauses also end up in pauses_.
    context_.emplace(options.analysis);
    start_server();
  }

  static db::ChatSession chat_session(const char* id, const char* user, const char* agent) {
    db::ChatSession c;
    c.id = id;
    c.tenant_id = kTenant;
    c.user_id = user;
    c.agent_id = agent;
    c.title = std::string("标题 ") + id;
    return c;
  }
  // Moves the clock one second per call, so the first row is stamped 10:00:01 and no two calls
  // give the same time. Messages, events and ratings share it, which makes "newest" mean "added
  // last". It takes no lock, so call it from the test thread.
  Timestamp tick() {
    clock_ = clock_ + std::chrono::seconds(1);
    return clock_;
  }
  // Commits in a session of its own, so the row is there for the server's threads as soon as this
  // returns.
  std::string add_message(const std::string& session_id, const std::string& role, const std::string& content) {
    db::Message m;
    m.tenant_id = kTenant;
    m.session_id = session_id;
    m.role = role;
    m.content = content;
    m.created_at = tick();
    db::Session s = database_.db.session();
    s.insert(m);
    s.commit();
    return m.id;
  }
  void add_event(const std::string& session_id, const std::string& type, const Json& payload) {
    db::AgentEvent e;
    e.tenant_id = kTenant;
    e.session_id = session_id;
    e.event_type = type;
    e.payload_json = payload;
    e.created_at = tick();
    db::Session s = database_.db.session();
    s.insert(e);
    s.commit();
  }
  // Writes the rating straight to the table and goes round the route: no job is queued, no change
  // event or skill rating is written, and a user's own message can be rated too. A bucket makes
  // the row "analyzed", no bucket makes it "pending". The rater is user_member even when the
  // session belongs to someone else.
  db::MessageFeedback add_rating(const std::string& session_id, const std::string& message_id,
                                 const std::string& rating, std::optional<std::string> bucket,
                                 std::optional<std::string> summary = std::nullopt) {
    db::MessageFeedback r;
    r.tenant_id = kTenant;
    r.session_id = session_id;
    r.message_id = message_id;
    r.user_id = "user_member";
    r.rating = rating;
    r.analysis_status = bucket ? "analyzed" : "pending";
    r.analysis_bucket = std::move(bucket);
    r.analysis_summary = std::move(summary);
    r.updated_at = tick();
    db::Session s = database_.db.session();
    s.insert(r);
    s.commit();
    return r;
  }
  // The key is encrypted with the application's secret unless another is given.
  void add_default_model(const security::SecretContext* key_secrets = nullptr) {
    db::ModelConfig config;
    config.tenant_id = kTenant;
    config.name = "fake";
    config.model = "fake-model";
    // Points the job at the scripted server, so the replies pushed to model_ are what the analysis
    // gets.
    config.base_url = model_.base_url();
    config.api_key_encrypted = security::encrypt_secret("sk-test-key", key_secrets ? *key_secrets : secrets_);
    config.is_default = true;
    db::Session s = database_.db.session();
    s.insert(config);
    s.commit();
  }

  // Ordered by time so that back() is the latest event; the id keeps the order repeatable among
  // rows of the same time.
  std::vector<db::AgentEvent> rows_of(const std::string& type, const std::string& session_id = "session_1") {
    db::Session s = database_.db.session();
    return s.query<db::AgentEvent>()
        .where("session_id", session_id)
        .where("event_type", type)
        .order_by("created_at")
        .order_by("id")
        .all();
  }
  template <class Row>
  std::vector<Row> all_rows() {
    // Reads the whole table without a tenant or session filter, so a size check also catches a row
    // stored where it should not be.
    db::Session s = database_.db.session();
    return s.query<Row>().order_by("created_at").all();
  }
  // Meant to be polled. It is true for an empty queue, so ask only after the request that queues
  // the job has returned. A failed job counts as finished, and jobs on a queue other than queue_
  // are not looked at.
  bool jobs_done() {
    for (const async_jobs::AsyncJobPtr& job : queue_.list_recent()) {
      if (!job->finished()) return false;
    }
    return true;
  }
  db::MessageFeedback analysed(const db::MessageFeedback& row) {
    feedback::run_feedback_analysis_job(
        *context_, Json{{"tenant_id", kTenant}, {"feedback_id", row.id}, {"session_id", row.session_id}});
    // The row passed in is a copy from before the job, so the result has to be read again. The row
    // must still exist, because the lookup is dereferenced unchecked.
    db::Session s = database_.db.session();
    return *s.find<db::MessageFeedback>(row.id);
  }
  std::string rate_path(const std::string& message_id) { return "/api/chat/messages/" + message_id + "/feedback"; }

  // One worker, so jobs run one after another in the order they were queued; the test that blocks
  // the worker depends on this.
  async_jobs::AsyncJobQueue queue_{1, 100};
  testing::FakeModelServer model_;
  // Optional because it can be filled only in the constructor's body, once the options have been
  // put together there.
  std::optional<feedback::FeedbackJobContext> context_;
  std::mutex pauses_lock_;
  std::vector<double> pauses_;
  Timestamp clock_ = *timefmt::parse("2026-07-01 10:00:00");
  std::string u1_, a1_, u2_, a2_, other_reply_;
};

// The second rating must overwrite the first row rather than add one, and the skill rating derived
// from it must follow the change and later vanish with it.
TEST_F(FeedbackTest, RatingAgainKeepsOneRowAndWithdrawingRemovesBoth) {
  testing::HttpResult up = as("user_member").post(rate_path(a1_), Json{{"tenant_id", kTenant}, {"rating", "up"}});
  ASSERT_EQ(up.status, 200) << up.body;
  testing::HttpResult down = as("user_member").post(rate_path(a1_), Json{{"tenant_id", kTenant}, {"rating", "down"}});
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.json()["id"], up.json()["id"]);
  // The job of the first rating may already have ended, but a new rating puts the analysis back to
  // pending.
  EXPECT_EQ(down.json()["analysis_status"], "pending");
  EXPECT_EQ(down.json()["rating"], "down");
  EXPECT_EQ(all_rows<db::MessageFeedback>().size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return jobs_done(); }));
  // One job per rating request, although both work on the same row.
  EXPECT_EQ(queue_.list_recent().size(), 2u);
  // No default model: the job says so without a call.
  EXPECT_EQ(all_rows<db::MessageFeedback>()[0].analysis_status, "needs_model");
  EXPECT_EQ(model_.request_count(), 0u);

  const std::vector<db::SkillFeedback> skill_rows = all_rows<db::SkillFeedback>();
  ASSERT_EQ(skill_rows.size(), 1u);
  EXPECT_EQ(skill_rows[0].skill_id, "leave");
  EXPECT_EQ(skill_rows[0].skill_version, "2.0.0");  // filled from the skill
  EXPECT_EQ(skill_rows[0].step_id, "collect");
  EXPECT_EQ(skill_rows[0].rating, "down");
  EXPECT_EQ(rows_of("message_feedback_changed").size(), 2u);

  // A plain reply of the next turn gets no skill rating.
  ASSERT_EQ(as("user_member").post(rate_path(a2_), Json{{"tenant_id", kTenant}, {"rating", "up"}}).status, 200);
  // Still the one row of a1_: the search for a skill stops at the start of the reply's own turn
  // and does not reach back to "leave".
  EXPECT_EQ(all_rows<db::SkillFeedback>().size(), 1u);

  const std::string withdraw = rate_path(a1_) + "?tenant_id=tenant_a";
  EXPECT_EQ(as("user_member").del(withdraw).json().dump(), R"({"status":"deleted"})");
  EXPECT_TRUE(all_rows<db::SkillFeedback>().empty());
  // What is left is the rating of a2_, which the withdrawal of a1_ must not touch.
  EXPECT_EQ(all_rows<db::MessageFeedback>().size(), 1u);
  const std::vector<db::AgentEvent> changes = rows_of("message_feedback_changed");
  // Two ratings of a1_, one of a2_ and one withdrawal make four. A withdrawal is told apart by its
  // null rating.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes.back().payload_json["rating"].is_null());
  EXPECT_EQ(as("user_member").del(withdraw).json().dump(), R"({"status":"deleted"})");
  EXPECT_EQ(rows_of("message_feedback_changed").size(), 4u);  // nothing to withdraw: nothing written
}

// The first three cases answer with the same 404 and text: a user's own message, a reply in
// another user's session and an id that does not exist. A client therefore cannot learn from the
// answer that someone else's message exists.
TEST_F(FeedbackTest, RefusalsOfTheRatingRoutes) {
  struct Case {
    const char* who;
    std::string message;
    Json body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"user_member", u1_, {{"tenant_id", kTenant}, {"rating", "up"}}, 404, "Message not found"},
      {"user_member", other_reply_, {{"tenant_id", kTenant}, {"rating", "up"}}, 404, "Message not found"},
      {"user_member", "msg_gone", {{"tenant_id", kTenant}, {"rating", "up"}}, 404, "Message not found"},
      {"user_member", a1_, {{"tenant_id", "tenant_b"}, {"rating", "up"}}, 403, "Tenant mismatch"},
      {"user_member", a1_, {{"tenant_id", kTenant}, {"rating", "meh"}}, 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.body.dump());
    testing::HttpResult r = as(c.who).post(rate_path(c.message), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty detail means that just the status is compared, as for the rating value that the
    // request's validation turns down.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
  }
  EXPECT_EQ(as("user_member").del(rate_path(other_reply_) + "?tenant_id=tenant_a").status, 404);
  // Covers the whole table above: none of the refused requests may have stored a rating before it
  // was refused.
  EXPECT_TRUE(all_rows<db::MessageFeedback>().empty());
}

// Either rating may win, so the test asks only that both requests succeed and that one row
// remains. A new reply per round means that both threads start with no row to find, which is the
// case where two inserts can collide.
TEST_F(FeedbackTest, TwoRatingsOfOneReplyAtOnceMakeOneRow) {
  for (int round = 0; round < 3; ++round) {
    const std::string reply = add_message("session_1", "assistant", "并发 " + std::to_string(round));
    // Sized before the threads start, so each thread writes an element of its own and no lock is
    // needed. The joins come before the vector is read.
    std::vector<int> statuses(2, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        statuses[i] = as("user_member")
                          .post(rate_path(reply), Json{{"tenant_id", kTenant}, {"rating", i == 0 ? "up" : "down"}})
                          .status;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
    db::Session s = database_.db.session();
    EXPECT_EQ(s.query<db::MessageFeedback>().where("message_id", reply).all().size(), 1u);
  }
}

// Ratings are added in time order: tool issue, skill issue, tool issue. The last one is in
// session_2, so that session and its summary text count as the newest.
TEST_F(FeedbackTest, WorkbenchListsSummarisesAndReanalyses) {
  const std::string a3 = add_message("session_2", "assistant", "另一个会话的回复");
  add_rating("session_1", a1_, "down", "tool_or_system_issue", "工具超时");
  add_rating("session_1", a2_, "down", "skill_issue", "步骤缺失");
  const db::MessageFeedback newest_tool = add_rating("session_2", a3, "down", "tool_or_system_issue", "接口报错");
  // The rater is user_member here as well, so a total of three rather than four shows that the
  // views go by the owner of the session and not by who rated.
  add_rating("session_other", other_reply_, "down", "model_issue");  // in another user's session
  const std::string base = "/api/enterprise/feedback";

  const Json summary = as("user_member").get(base + "/summary?tenant_id=tenant_a").json();
  EXPECT_EQ(summary["total_feedback"], 3);
  // The tool bucket leads with two of three ratings, and the text quoted is that of its newest
  // rating, not the older "工具超时".
  EXPECT_EQ(summary["summary"], "当前点踩主要集中在「工具/系统问题」（2 次）：接口报错");
  EXPECT_EQ(summary["bucket_counts"][0].dump(),
            R"({"bucket":"tool_or_system_issue","label":"工具/系统问题","count":2})");
  EXPECT_EQ(as("user_member").get(base + "/summary?tenant_id=tenant_a&agent_id=agent_y").json()["total_feedback"], 1);
  // user_other has no session with agent_y, so the filters leave nothing and the fixed sentence
  // for no data is returned.
  EXPECT_EQ(as("user_other").get(base + "/summary?tenant_id=tenant_a&agent_id=agent_y").json()["summary"],
            "暂无点踩归因数据。");

  const Json sessions = as("user_member").get(base + "/sessions?tenant_id=tenant_a").json();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["session_id"], "session_2");
  const Json& first = sessions[1];
  EXPECT_EQ(first["session_id"], "session_1");
  // Both ratings of session_1 fold into one entry, and its latest message is that of the later
  // rating, a2_.
  EXPECT_EQ(first["feedback_count"], 2);
  EXPECT_EQ(first["latest_message_id"], a2_);
  EXPECT_EQ(first["latest_message"], "不客气。");
  EXPECT_EQ(first["username"], "member");
  EXPECT_EQ(first["bucket_counts"].dump(), R"({"skill_issue":1,"tool_or_system_issue":1})");
  EXPECT_EQ(first["primary_bucket"], "skill_issue");  // a tie: the bucket of the most recent rating
  EXPECT_EQ(first["primary_bucket_label"], "技能问题");
  EXPECT_EQ(first["analysis_bucket_label"], "技能问题");

  // A rating without an analysis, on a user message the route would refuse. It shows how an entry
  // looks when there is no bucket to count: an empty object, a null primary bucket and the label
  // for unknown.
  add_rating("session_1", u2_, "up", std::nullopt);
  const Json ups = as("user_member").get(base + "/sessions?tenant_id=tenant_a&rating=up").json();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["bucket_counts"].dump(), "{}");
  EXPECT_TRUE(ups[0]["primary_bucket"].is_null());
  EXPECT_EQ(ups[0]["primary_bucket_label"], "未知");

  const Json detail = as("user_member").get(base + "/sessions/session_1?tenant_id=tenant_a").json();
  EXPECT_EQ(detail["session"]["username"], "member");
  ASSERT_EQ(detail["messages"].size(), 4u);
  EXPECT_EQ(detail["messages"][1]["feedback_rating"], "down");
  EXPECT_EQ(detail["messages"][1]["feedback_analysis"]["bucket"], "tool_or_system_issue");
  EXPECT_FALSE(detail["messages"][0].contains("feedback_id"));
  // Two down ratings and the up rating just added: the detail view lists ratings of both kinds.
  EXPECT_EQ(detail["feedback"].size(), 3u);
  EXPECT_EQ(as("user_member").get(base + "/sessions/session_other?tenant_id=tenant_a").status, 404);

  testing::HttpResult again = as("user_member").post(base + "/" + newest_tool.id + "/reanalyze?tenant_id=tenant_a", {});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["analysis_status"], "pending");
  // The job id in the answer must lead to the queued job, so that a client can follow it.
  EXPECT_NE(queue_.get(again.json()["job_id"].get<std::string>()), nullptr);
  ASSERT_TRUE(testing::eventually([&] { return jobs_done(); }));
  // A missing rating and a rating in someone else's session give different texts, because the row
  // is looked up first and its session is checked afterwards.
  EXPECT_EQ(as("user_member").post(base + "/fb_gone/reanalyze?tenant_id=tenant_a", {}).json()["detail"],
            "Feedback not found");
  EXPECT_EQ(as("user_other").post(base + "/" + newest_tool.id + "/reanalyze?tenant_id=tenant_a", {}).json()["detail"],
            "Session not found");
  EXPECT_EQ(as("user_member").get(base + "/summary?tenant_id=tenant_a&limit=5001").status, 422);
  EXPECT_EQ(as("user_member").get(base + "/sessions?tenant_id=tenant_a&limit=0").status, 422);
  EXPECT_EQ(as("user_b").get(base + "/summary?tenant_id=tenant_a").status, 403);
}

TEST_F(FeedbackTest, ReanalysisLeavesItsMarkUntilTheJobReplacesIt) {
  const db::MessageFeedback row = add_rating("session_1", a1_, "down", "model_issue", "答非所问");
  // The one worker is busy, so the analysis waits behind it.
  std::mutex gate;
  gate.lock();
  // Queued before the reanalysis, so it takes the worker and blocks on the gate. Without it the
  // job could replace the mark before the checks below read it.
  queue_.enqueue("test.hold", [&] { std::lock_guard<std::mutex> hold(gate); });
  testing::HttpResult r =
      as("user_member").post("/api/enterprise/feedback/" + row.id + "/reanalyze?tenant_id=tenant_a", {});
  ASSERT_EQ(r.status, 200) << r.body;
  {
    // The block closes this session before the worker is let go, so the read does not overlap with
    // the job's write.
    db::Session s = database_.db.session();
    const db::MessageFeedback stored = *s.find<db::MessageFeedback>(row.id);
    EXPECT_EQ(stored.analysis_status, "pending");
    // Compared as a whole, so nothing of the old analysis may remain beside the mark. The mark
    // carries the same time as the updated_at of the answer.
    EXPECT_EQ(stored.analysis_json.dump(), Json({{"retry_requested_at", r.json()["updated_at"]}}).dump());
    EXPECT_FALSE(stored.analysis_bucket.has_value());
    EXPECT_FALSE(stored.analyzed_at.has_value());
  }
  gate.unlock();
  ASSERT_TRUE(testing::eventually([&] { return jobs_done(); }));
  db::Session s = database_.db.session();
  // With no default model the job ends without a call, and even that outcome has to overwrite the
  // mark.
  EXPECT_FALSE(s.find<db::MessageFeedback>(row.id)->analysis_json.contains("retry_requested_at"));
}

// ---- the analysis job ----

TEST_F(FeedbackTest, AnalysisNormalisesTheAnswer) {
  add_default_model();
  const db::MessageFeedback up = add_rating("session_1", a1_, "up", std::nullopt);
  // The answer strains the rules in several ways: its bucket does not fit an up rating, its
  // confidence of 1.7 is above 1, it has five pieces of evidence and it lacks a summary. Expected
  // are the positive bucket, 1.0, the first three pieces, and the reason used as the summary.
  model_.push(FakeReply::text(Json({{"bucket", "user_random_or_unclear"},
                                    {"confidence", 1.7},
                                    {"reason", "用户确认"},
                                    {"evidence", Json::array({"1", "2", "3", "4", "5"})},
                                    {"suggested_action", "无"}})
                                  .dump()));
  const db::MessageFeedback stored = analysed(up);
  EXPECT_EQ(stored.analysis_status, "analyzed");
  EXPECT_EQ(stored.analysis_bucket, "positive_or_resolved");
  EXPECT_EQ(stored.analysis_confidence, 1.0);
  EXPECT_EQ(stored.analysis_summary, "用户确认");
  EXPECT_EQ(stored.analysis_json["evidence"].dump(), R"(["1","2","3"])");
  ASSERT_TRUE(stored.analyzed_at.has_value());
  EXPECT_TRUE(pauses_.empty());
  const std::vector<db::AgentEvent> done = rows_of("feedback_analysis_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload_json.dump(), Json({{"feedback_id", up.id},
                                               {"message_id", a1_},
                                               {"rating", "up"},
                                               {"bucket", "positive_or_resolved"},
                                               {"status", "analyzed"},
                                               {"confidence", 1.0}})
                                             .dump());
  // The model saw the rated message as the first... here the second of the session, with one before and one after.
  const Json input = json::parse(model_.requests()[0].body["messages"].back()["content"].get<std::string>());
  // a1_ lies between u1_ and u2_, which makes three; a2_ is two places away and stays out.
  ASSERT_EQ(input["nearby_messages"].size(), 3u);
  EXPECT_EQ(input["target_message"]["content"], "请问请假几天？");
  EXPECT_EQ(rows_of("llm_call_finished").at(0).payload_json["attempt"], 1);

  struct Case {
    const char* rating;
    Json answer;
    std::string bucket;
    std::string reason;
    double confidence;
  };
  // These cases call the normalisation directly, without a job or a database. A confidence that is
  // no number or is absent becomes 0.0, an unknown bucket such as "weather" becomes "unknown", and
  // a missing reason is replaced by the label of the final bucket.
  const std::vector<Case> cases = {
      {"down",
       {{"bucket", "user_random_or_unclear"}, {"confidence", "x"}},
       "user_random_or_unclear",
       "用户随意或上下文不足",
       0.0},
      {"down", {{"bucket", "weather"}}, "unknown", "未知", 0.0},
      {"up", Json::object(), "positive_or_resolved", "正向反馈", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    const Json analysis = feedback::normalize_feedback_analysis(c.answer, c.rating);
    EXPECT_EQ(analysis["bucket"], c.bucket);
    EXPECT_EQ(analysis["reason"], c.reason);
    EXPECT_EQ(analysis["summary"], c.reason);
    EXPECT_EQ(analysis["confidence"], c.confidence);
  }
}

TEST_F(FeedbackTest, ThreeFailedAttemptsPauseAndFail) {
  add_default_model();
  const db::MessageFeedback row = add_rating("session_1", u1_, "down", std::nullopt);  // first of the session
  for (int i = 0; i < 3; ++i) model_.push(FakeReply::error(500, {{"error", {{"message", "boom"}}}}));
  const db::MessageFeedback stored = analysed(row);
  EXPECT_EQ(model_.request_count(), 3u);
  // A pause of 0.6 after the first failure and 1.2 after the second. The third failure is the last
  // attempt, so nothing is waited for after it.
  EXPECT_EQ(pauses_, (std::vector<double>{0.6, 1.2}));
  EXPECT_EQ(stored.analysis_status, "failed");
  EXPECT_EQ(stored.analysis_bucket, "unknown");
  // A failed analysis has no confidence at all, unlike the case without a model, which stores 0.0.
  EXPECT_FALSE(stored.analysis_confidence.has_value());
  // Checks the beginning only, since the rest of the text depends on the error.
  EXPECT_EQ(stored.analysis_reason->rfind("模型分析失败：", 0), 0u);
  EXPECT_EQ(stored.analysis_json["attempts"], 3);
  EXPECT_EQ(stored.analysis_json["retryable"], true);
  const Json read = feedback::feedback_analysis_read(stored);
  EXPECT_EQ(read["status"], "failed");
  EXPECT_TRUE(read["confidence"].is_null());
  const Json input = json::parse(model_.requests()[0].body["messages"].back()["content"].get<std::string>());
  ASSERT_EQ(input["nearby_messages"].size(), 2u);  // itself and the next one
  EXPECT_EQ(input["nearby_messages"][0]["id"], u1_);

  // An answer that is JSON but no object is a failed attempt too.
  pauses_.clear();
  // The same row is analysed again, so an earlier failure does not block a later run. The array
  // costs one attempt and one pause, and the object that follows is accepted.
  model_.push(FakeReply::text("[1, 2]"));
  model_.push(FakeReply::text(R"({"bucket": "model_issue", "confidence": 0.5, "reason": "答非所问"})"));
  EXPECT_EQ(analysed(row).analysis_bucket, "model_issue");
  EXPECT_EQ(pauses_, (std::vector<double>{0.6}));
}

// Model errors are recorded on the rating, as in the test above. An error from anywhere else must
// leave the job as failed instead: the rating stays pending and no completion event is written.
TEST_F(FeedbackTest, AJobThatFailsForAnythingButTheModelIsAFailedJob) {
  // The model's key was encrypted under a secret the application no longer has: no model call can be made.
  const security::SecretContext old_secret("an-earlier-secret", data_dir_.path());
  add_default_model(&old_secret);
  testing::HttpResult rated = as("user_member").post(rate_path(a1_), Json{{"tenant_id", kTenant}, {"rating", "down"}});
  ASSERT_EQ(rated.status, 200) << rated.body;
  ASSERT_TRUE(testing::eventually([&] { return jobs_done(); }));
  const std::vector<async_jobs::AsyncJobPtr> jobs = queue_.list_recent();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->status(), async_jobs::kFailed);
  EXPECT_FALSE(jobs[0]->error().value_or("").empty());
  EXPECT_EQ(all_rows<db::MessageFeedback>()[0].analysis_status, "pending");
  EXPECT_TRUE(rows_of("feedback_analysis_completed").empty());
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(FeedbackTest, AnAnalysisOvertakenByANewerRatingStoresNothing) {
  add_default_model();
  // The first job's model call is held until the rating has been given again and analysed.
  model_.push(
      FakeReply::text(Json({{"bucket", "positive_or_resolved"}, {"reason", "用户满意"}}).dump()).after_gate("first"));
  // Replies are handed out in the order they were pushed, so this one goes to the second request,
  // the job of the newer rating.
  model_.push(FakeReply::text(Json({{"bucket", "model_issue"}, {"reason", "答非所问"}}).dump()));
  const db::MessageFeedback up = add_rating("session_1", a1_, "up", std::nullopt);
  // The first job needs a queue of its own. On queue_ it would occupy the one worker while it
  // waits at the gate, and the newer rating's job could never run.
  async_jobs::AsyncJobQueue held(1, 10);
  const async_jobs::AsyncJobPtr first =
      feedback::enqueue_feedback_analysis(*context_, kTenant, up.id, up.session_id, &held);
  // Makes sure that the first job has read the "up" rating and taken the gated reply before the
  // rating is changed.
  ASSERT_TRUE(model_.wait_for_requests(1));

  testing::HttpResult down = as("user_member").post(rate_path(a1_), Json{{"tenant_id", kTenant}, {"rating", "down"}});
  ASSERT_EQ(down.status, 200) << down.body;
  // Watches queue_ alone, so it returns while the first job is still held.
  ASSERT_TRUE(testing::eventually([&] { return jobs_done(); }));
  model_.open_gate("first");
  ASSERT_TRUE(testing::eventually([&] { return first->finished(); }));

  // Finding that the rating has moved on is a normal end for a job, not an error.
  EXPECT_EQ(first->status(), async_jobs::kSucceeded);
  const db::MessageFeedback stored = all_rows<db::MessageFeedback>().at(0);
  EXPECT_EQ(stored.rating, "down");
  EXPECT_EQ(stored.analysis_bucket, "model_issue");
  EXPECT_EQ(stored.analysis_reason, "答非所问");
  const std::vector<db::AgentEvent> done = rows_of("feedback_analysis_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload_json["rating"], "down");
  // Both calls were made, so the outdated answer was received and then dropped.
  EXPECT_EQ(model_.request_count(), 2u);
}

TEST_F(FeedbackTest, WithoutAModelOrARow) {
  const db::MessageFeedback row = add_rating("session_1", a1_, "down", std::nullopt);
  const db::MessageFeedback stored = analysed(row);
  EXPECT_EQ(stored.analysis_status, "needs_model");
  EXPECT_EQ(feedback::feedback_analysis_read(stored)["bucket_label"], "待模型分析");
  EXPECT_EQ(stored.analysis_confidence, 0.0);

  feedback::run_feedback_analysis_job(
      *context_, Json{{"tenant_id", kTenant}, {"feedback_id", "fb_gone"}, {"session_id", "session_1"}});
  feedback::run_feedback_analysis_job(
      *context_, Json{{"tenant_id", kTenant}, {"feedback_id", "fb_gone"}, {"session_id", nullptr}});
  // Two runs for a missing row, but one event in session_1: it names the rating that could not be
  // found. The run with a null session has no conversation to write its event to.
  const std::vector<db::AgentEvent> errors = rows_of("feedback_analysis_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload_json.dump(), R"({"feedback_id":"fb_gone","message":"Feedback row not found"})");
}

// Works on rows built in memory, so it needs neither the fixture nor a database.
TEST(FeedbackSummary, NamesTheLeadingBucketOfTheDownRatings) {
  auto row = [](const char* rating, std::optional<std::string> bucket, std::optional<std::string> summary, int second) {
    db::MessageFeedback r;
    r.rating = rating;
    r.message_id = "msg_" + std::to_string(second);
    r.analysis_status = "analyzed";
    r.analysis_bucket = std::move(bucket);
    r.analysis_summary = std::move(summary);
    r.updated_at = *timefmt::parse("2026-07-01 10:00:00") + std::chrono::seconds(second);
    return r;
  };
  EXPECT_EQ(feedback::feedback_summary({row("up", std::nullopt, std::nullopt, 1)})["summary"], "暂无点踩归因数据。");
  const Json summary = feedback::feedback_summary(
      {row("down", "skill_issue", "步骤缺失", 3), row("down", "tool_or_system_issue", std::nullopt, 2),
       row("down", "tool_or_system_issue", std::nullopt, 1), row("up", std::nullopt, std::nullopt, 4)});
  // The tool bucket leads by two to one, but its rows have no summary. The sentence then ends
  // after the count and does not borrow "步骤缺失" from the skill bucket.
  EXPECT_EQ(summary["summary"], "当前点踩主要集中在「工具/系统问题」（2 次）。");
  EXPECT_EQ(summary["down_count"], 3);
  EXPECT_EQ(summary["up_count"], 1);
  EXPECT_EQ(summary["status_counts"].dump(), R"({"analyzed":4})");
  EXPECT_EQ(summary["top_summaries"].size(), 1u);
}

}  // namespace feedback_test
}  // namespace quorvia::api
