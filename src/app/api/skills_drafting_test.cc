// The drafting routes with a scripted fake model: the job stream and its re-attachment, job state, owner checks,
// stopping, refusals inside a job, the blocking forms' 502, the caller-scoped tool catalogue, and one end-to-end
// run from a Word SOP to a published skill.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/api/skills_test_support.h"
#include "app/api/tools.h"
#include "app/common/encoding.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/http/sse.h"
#include "app/security/encryption.h"
#include "app/skills/skill_schema.h"
#include "app/testing/browser_harness.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::api {
namespace {

using namespace skills_test;
using testing::FakeReply;
using testing::FakeStreamStep;
using testing::HttpResult;

// Answer to the review call that follows a draft. Tests push it right after the card, since the
// fake model hands out its answers in the order pushed.
const Json kPass = {{"passed", true}, {"summary", "通过"}};

// The smallest useful model answer: two nodes joined by one edge, from the start node "ask" to the
// terminal node "reply", and no warnings.
Json answer_card(const std::string& skill_id = "refund_flow") {
  return {{"draft_skill",
           {{"skill_id", skill_id},
            {"name", "退款流程"},
            {"nodes", {node("ask", {"ask_user"}), node("reply", {"answer_user"})}},
            {"edges", {{{"source_node_id", "ask"}, {"next_node_id", "reply"}}}},
            {"start_node_id", "ask"},
            {"terminal_node_ids", {"reply"}}}},
          {"warnings", Json::array()}};
}

class SkillsDraftingTest : public SkillsApiFixture {
 protected:
  SkillsDraftingTest() {
    // A model call that a test has not scripted gets an error, so an extra call shows up as a
    // failure.
    model_.set_fallback(FakeReply::error(400, Json{{"error", {{"message", "no more answers"}}}}));
    // The end-to-end test creates its missing tool over HTTP, so the tool routes have to be
    // registered before the server starts.
    register_tool_routes(app_);
    serve();
  }

  db::ModelConfig add_model(bool is_default = true, bool enabled = true) {
    db::ModelConfig config;
    config.tenant_id = kTenant;
    config.name = "fake";
    config.model = "fake-model";
    // Points the config at the fake server, and the key is encrypted with the fixture's own
    // secrets so that the drafting code can decrypt it.
    config.base_url = model_.base_url();
    config.api_key_encrypted = security::encrypt_secret("sk-test", secrets_);
    config.is_default = is_default;
    config.enabled = enabled;
    db::Session s = database_.db.session();
    s.insert(config);
    s.commit();
    return config;
  }

  Json distill_body(const std::string& raw = "查询订单，确认后退款。") {
    return {{"tenant_id", kTenant}, {"title", "退款处理"}, {"raw_content", raw}};
  }

  // The frames of a whole stream (the request ends when the server ends it).
  std::vector<http::sse::Frame> read_stream(const char* who, const std::string& method, const std::string& path,
                                            const Json& body = Json()) {
    // The callback returns true for each piece to keep reading, so the call comes back when the
    // server closes the stream. A null body, as in the GET calls, is sent as an empty one.
    HttpResult r =
        as(who).stream(method, path, body.is_null() ? "" : body.dump(), [](std::string_view) { return true; });
    EXPECT_EQ(r.status, 200) << r.body;
    return http::sse::parse_frames(r.body);
  }

  std::vector<std::string> names(const std::vector<http::sse::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.event.value_or(""));
    return out;
  }

  // A frame without data is read as JSON null.
  static Json data(const http::sse::Frame& f) { return Json::parse(f.data.value_or("null")); }

  // Waits until the job has finished (at most 10 s).
  skills::SkillStreamJob wait_finished(const std::string& job_id) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto job = jobs_.get(job_id);
      if (job && job->finished()) return *job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job did not finish";
    return *jobs_.get(job_id);
  }

  testing::FakeModelServer model_;
};

// Runs one job through the streaming route, then reads the same job again from several cursors and
// compares what comes back with the first reading.
TEST_F(SkillsDraftingTest, DistilStreamRelaysEveryEventInOrderAndReattachesWithoutGaps) {
  add_model();
  const std::string text = answer_card().dump();
  // Each of these characters takes three bytes in UTF-8, so adding 3 to the position of the first
  // one lands exactly on the boundary between them.
  const std::size_t cut = text.find("退款") + 3;  // between the two characters
  // The streamed card answers the drafting call; the text pushed next answers the review.
  model_.push(FakeReply::stream_text({text.substr(0, cut), text.substr(cut)}));
  model_.push(FakeReply::text(kPass.dump()));
  const auto frames = read_stream(kOwner, "POST", "/api/enterprise/skills/distill/stream", distill_body());
  // Six is the count without any chunk: job_attached, job_started, two status events, complete and
  // job_complete.
  ASSERT_GE(frames.size(), 6u);
  EXPECT_EQ(names(frames).front(), "job_attached");
  const std::string job_id = data(frames[0])["job_id"];
  EXPECT_EQ(data(frames[0])["after_seq"], 0);
  EXPECT_EQ(names(frames)[1], "job_started");
  EXPECT_EQ(data(frames[1])["name"], "skill.distill");
  EXPECT_EQ(data(frames[2])["text"], "正在调用模型生成新技能");
  EXPECT_EQ(data(frames[3])["text"], "模型正在规划技能结构");
  EXPECT_EQ(names(frames)[frames.size() - 2], "complete");
  EXPECT_EQ(names(frames).back(), "job_complete");
  EXPECT_EQ(data(frames.back())["status"], "succeeded");
  std::string chunks;
  std::int64_t seq = 0;
  // The first and last frames are left out because job_attached and job_complete belong to the
  // stream, not to the job, and carry no seq. The frames between must count 1, 2, 3 and so on
  // without a gap.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const Json d = data(frames[i]);
    EXPECT_EQ(d["job_id"], job_id);
    EXPECT_EQ(d["seq"], ++seq);
    if (frames[i].event == "chunk") chunks += d["content"].get<std::string>();
  }
  EXPECT_EQ(chunks, text);  // whole Chinese text across the chunks
  EXPECT_EQ(data(frames[frames.size() - 2])["draft_skill"]["skill_id"], "refund_flow");

  // re-attach: everything again, only the end, and a negative cursor read as 0 but echoed
  const std::string base = "/api/enterprise/skills/jobs/" + job_id + "/stream";
  EXPECT_EQ(read_stream(kOwner, "GET", base + "?after_seq=0").size(), frames.size());
  // With the cursor on the last event the first look finds a finished job and nothing new, so the
  // end follows the attachment directly.
  const auto tail = read_stream(kOwner, "GET", base + "?after_seq=" + std::to_string(seq));
  EXPECT_EQ(names(tail), (std::vector<std::string>{"job_attached", "job_complete"}));
  const auto negative = read_stream(kOwner, "GET", base + "?after_seq=-4");
  EXPECT_EQ(data(negative[0])["after_seq"], -4);
  EXPECT_EQ(negative.size(), frames.size());
  // The cursor is exclusive: after_seq=3 starts with event 4, here at index 1 behind job_attached.
  const auto middle = read_stream(kOwner, "GET", base + "?after_seq=3");
  EXPECT_EQ(data(middle[1])["seq"], 4);

  HttpResult state = as(kOwner).get("/api/enterprise/skills/jobs/" + job_id);
  EXPECT_EQ(state.json()["last_seq"], seq);
  EXPECT_EQ(state.json()["status"], "succeeded");
  EXPECT_TRUE(state.json()["error"].is_null());
}

TEST_F(SkillsDraftingTest, JobsBelongToTheirOwnerAndACancelAfterTheEndOnlyAddsAStatus) {
  add_model();
  model_.push(FakeReply::stream_text({answer_card().dump()}));
  model_.push(FakeReply::text(kPass.dump()));
  HttpResult created = as(kOwner).post("/api/enterprise/skills/distill/jobs", distill_body());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string job_id = created.json()["job_id"];
  EXPECT_TRUE(job_id.starts_with("skilljob_"));
  // Waiting for the end first makes sure that the cancel below reaches a job that has already
  // finished.
  const skills::SkillStreamJob done = wait_finished(job_id);
  EXPECT_EQ(done.status, "succeeded");

  const std::string base = "/api/enterprise/skills/jobs/" + job_id;
  // State, stream and cancel of another user's job are answered exactly like a job id that does
  // not exist.
  for (const HttpResult& r :
       {as(kMember).get(base), as(kMember).get(base + "/stream"), as(kMember).post(base + "/cancel", Json::object()),
        as(kOwner).get("/api/enterprise/skills/jobs/skilljob_0000000000000000")}) {
    EXPECT_EQ(outcome(r), "404 Job not found");
  }
  // A late cancel gets the usual answer, but the status stays "succeeded".
  HttpResult cancel = as(kOwner).post(base + "/cancel", Json::object());
  EXPECT_EQ(cancel.json(), (Json{{"status", "cancel_requested"}, {"job_id", job_id}}));
  EXPECT_EQ(jobs_.get(job_id)->status, "succeeded");
  // done was copied before the cancel, so its last_seq leaves exactly one newer event: the status
  // that the cancel route appended.
  const auto frames = read_stream(kOwner, "GET", base + "/stream?after_seq=" + std::to_string(done.last_seq));
  ASSERT_EQ(names(frames), (std::vector<std::string>{"job_attached", "status", "job_complete"}));
  EXPECT_EQ(data(frames[1])["text"], "已请求停止生成");
}

// A gate in the fake model holds back the rest of the answer, which puts the cancel between two
// events of the producer without relying on timing.
TEST_F(SkillsDraftingTest, AStopBetweenEventsEndsTheJobWithTheStopText) {
  add_model();
  const std::string text = answer_card().dump();
  model_.push(
      FakeReply::stream_steps({FakeStreamStep::delta(text.substr(0, 10)),
                               FakeStreamStep::delta(text.substr(10)).after_gate("rest"), FakeStreamStep::done()}));
  HttpResult created = as(kOwner).post("/api/enterprise/skills/distill/jobs", distill_body());
  const std::string job_id = created.json()["job_id"];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto job = jobs_.get(job_id);
    // A chunk in the store means that the first ten characters have been relayed and the remainder
    // is still held behind the gate.
    if (std::any_of(job->events.begin(), job->events.end(), [](const auto& e) { return e.event == "chunk"; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(as(kOwner).post("/api/enterprise/skills/jobs/" + job_id + "/cancel", Json::object()).status, 200);
  // Opened only after the cancel has been answered, so the flag is already set when the producer
  // offers its next event.
  model_.open_gate("rest");
  const skills::SkillStreamJob done = wait_finished(job_id);
  // A stop is a normal end for the job, hence "succeeded"; the last event, the stop text, shows
  // that it was cut short.
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.events.back().event, "status");
  EXPECT_EQ(done.events.back().data["text"], "已停止生成");
  bool requested = false;
  for (const auto& e : done.events) {
    EXPECT_NE(e.event, "complete");
    requested = requested || (e.event == "status" && e.data["text"] == "已请求停止生成");
  }
  EXPECT_TRUE(requested);
  EXPECT_EQ(model_.request_count(), 1u);  // no review call after the stop
}

TEST_F(SkillsDraftingTest, RefusalsInsideAJobAndBeforeIt) {
  // no default model: the stream still answers 200 and the job fails with the refusal's detail
  const auto frames = read_stream(kOwner, "POST", "/api/enterprise/skills/distill/stream", distill_body());
  // There is no status event between job_started and error, because the model is looked up before
  // the started text is appended.
  EXPECT_EQ(names(frames), (std::vector<std::string>{"job_attached", "job_started", "error", "job_complete"}));
  EXPECT_EQ(data(frames[2])["message"], "No enabled default model config");
  EXPECT_EQ(data(frames.back())["status"], "failed");
  EXPECT_EQ(data(frames.back())["error"], "No enabled default model config");

  // Neither default nor enabled, so both ways of choosing a model refuse it: by its id with 404,
  // and as the missing default with 400.
  const db::ModelConfig disabled = add_model(false, false);
  Json with_model = distill_body();
  with_model["model_config_id"] = disabled.id;
  EXPECT_EQ(outcome(as(kOwner).post("/api/enterprise/skills/distill", with_model)), "404 Model config not found");
  EXPECT_EQ(outcome(as(kOwner).post("/api/enterprise/skills/distill", distill_body())),
            "400 No enabled default model config");
  Json foreign = distill_body();
  foreign["tenant_id"] = "tenant_b";
  EXPECT_EQ(outcome(as(kOwner).post("/api/enterprise/skills/distill/jobs", foreign)), "403 Tenant mismatch");

  const std::size_t before = jobs_.size();
  // Wrong on purpose in two ways: a foreign tenant, and a card "one" sent to the path "other". The
  // 400 in all three routes shows which check runs first.
  Json rewrite{{"tenant_id", "tenant_b"}, {"current_skill", card("one")}, {"instruction", "改"}};
  // the path check comes before the tenant check, and no job is made
  for (const char* suffix : {"/rewrite/stream", "/rewrite/jobs", "/rewrite"}) {
    EXPECT_EQ(outcome(as(kOwner).post(std::string("/api/enterprise/skills/other") + suffix, rewrite)),
              "400 Path skill_id must match current_skill.skill_id");
  }
  // The refusals came before start_job, so the store has not grown.
  EXPECT_EQ(jobs_.size(), before);
}

TEST_F(SkillsDraftingTest, BlockingRewriteAnswers502WithTheModelsText) {
  add_model();
  // Set as the fallback and not pushed once, so that every model call of this test meets the same
  // error, however many are made.
  model_.set_fallback(FakeReply::error(500, Json{{"error", {{"message", "upstream exploded"}}}}));
  // The path names the same skill as the card, so the request passes the path check and reaches
  // the model.
  HttpResult r = as(kOwner).post("/api/enterprise/skills/one/rewrite",
                                 {{"tenant_id", kTenant}, {"current_skill", card("one")}, {"instruction", "改"}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.json()["detail"].get<std::string>().find("upstream exploded"), std::string::npos) << r.body;
}

// Gives three tools different homes and disables a fourth, then looks for their names in the
// messages that the model receives for each kind of caller.
TEST_F(SkillsDraftingTest, TheToolCatalogueHoldsOnlyToolsTheCallerCouldList) {
  add_model();
  db::Tool gallery = add_tool("gallery_tool");
  db::Tool mine = add_tool("owner_private_tool");
  db::Tool theirs = add_tool("admin_private_tool");
  add_tool("disabled_tool", Json::array(), false);
  {
    // The bindings decide who can list a tool: one goes to the open gallery, one to the owner's
    // staff member and one to the administrator's. The block closes the session before the
    // requests start.
    db::Session s = database_.db.session();
    agents::ensure_open_gallery_binding(s, kTenant, agents::kResourceTool, gallery.id);
    agents::ensure_private_resource_binding(s, kTenant, kStaff, agents::kResourceTool, mine.id);
    agents::ensure_private_resource_binding(s, kTenant, kAdminStaff, agents::kResourceTool, theirs.id);
    s.commit();
  }
  auto catalogue_of = [&](const char* who) {
    // The fake model keeps the requests of all callers, so the count taken beforehand is the index
    // of this caller's first call, the one that carries the catalogue.
    const std::size_t first = model_.request_count();
    model_.push(FakeReply::text(answer_card().dump()));
    model_.push(FakeReply::text(kPass.dump()));
    EXPECT_EQ(as(who).post("/api/enterprise/skills/distill", distill_body()).status, 200);
    return model_.requests().at(first).body["messages"].dump();
  };
  const std::string member = catalogue_of(kMember);
  EXPECT_NE(member.find("gallery_tool"), std::string::npos);
  EXPECT_EQ(member.find("owner_private_tool"), std::string::npos);
  EXPECT_EQ(member.find("admin_private_tool"), std::string::npos);
  const std::string owner = catalogue_of(kOwner);
  EXPECT_NE(owner.find("owner_private_tool"), std::string::npos);
  EXPECT_EQ(owner.find("admin_private_tool"), std::string::npos);
  // The administrator sees the private tool of other staff as well, but not the disabled one: the
  // enabled check applies to each caller.
  const std::string admin = catalogue_of(kAdmin);
  EXPECT_NE(admin.find("admin_private_tool"), std::string::npos);
  EXPECT_EQ(admin.find("disabled_tool"), std::string::npos);
}

// Follows one process text through extraction, drafting, a refused publish, the creation of the
// missing tool and the publish that then succeeds.
TEST_F(SkillsDraftingTest, FromAWordSopToAPublishedSkill) {
  add_model();
  db::Tool existing = add_tool("query_order");
  const std::string url = "https://api.example.com/refund/create";
  testing::TempDir dir;
  // Builds the Word file with a tab, a line break inside a paragraph and a table, so that the
  // extracted text shows how each is carried over: as a tab, as a new line, and as one line per
  // cell.
  const std::string docx = testing::make_docx(dir,
                                              "doc.add_paragraph('退款标准流程')\n"
                                              "p = doc.add_paragraph('第一步')\n"
                                              "p.add_run().add_tab()\n"
                                              "p.add_run('调用 query_order 查询订单')\n"
                                              "p.add_run().add_break()\n"
                                              "p.add_run('第二步 调用 " +
                                                  url +
                                                  " 创建退款')\n"
                                                  "t = doc.add_table(rows=1, cols=2)\n"
                                                  "t.cell(0, 0).text = '订单号'\n"
                                                  "t.cell(0, 1).text = '必填'\n");
  auto extract = [&](const std::string& filename, const std::string& bytes) {
    return as(kAdmin).post("/api/enterprise/skills/files/extract",
                           {{"filename", filename}, {"content_base64", enc::base64_encode(bytes)}});
  };
  HttpResult word = extract("退款.docx", docx);
  ASSERT_EQ(word.status, 200) << word.body;
  const std::string text = word.json()["text"];
  EXPECT_EQ(text, "退款标准流程\n第一步\t调用 query_order 查询订单\n第二步 调用 " + url + " 创建退款\n订单号\n必填");
  HttpResult markdown = extract("退款.md", "# 退款\n" + text);
  EXPECT_EQ(markdown.json()["text"], "# 退款\n" + text);
  EXPECT_EQ(markdown.json()["filename"], "退款.md");
  EXPECT_EQ(outcome(extract("退款.pdf", "%PDF-1.4")), "400 Unsupported file type");

  Json card_answer = answer_card("refund_sop");
  // Two of the nodes call tools: query_order, which was added above, and create_refund, which the
  // tenant does not have yet.
  card_answer["draft_skill"]["nodes"] = {node("ask", {"ask_user"}), node("query", {"call_tool:query_order"}),
                                         node("refund", {"call_tool:create_refund"}), node("reply", {"answer_user"})};
  card_answer["draft_skill"]["edges"] = Json::array();
  card_answer["draft_skill"]["terminal_node_ids"] = {"reply"};
  // The new tool is mentioned with address, method and schemas, the known one by name alone. They
  // come back as suggestions marked new_candidate and existing.
  card_answer["tool_mentions"] = {
      {{"name", "create_refund"},
       {"url", url},
       {"method", "POST"},
       {"input_schema", {{"type", "object"}, {"properties", {{"order_id", {{"type", "string"}}}}}}},
       {"output_schema", {{"type", "object"}, {"properties", {{"ok", {{"type", "boolean"}}}}}}}},
      {{"name", "query_order"}}};
  model_.push(FakeReply::stream_text({card_answer.dump()}));
  model_.push(FakeReply::text(kPass.dump()));
  Json body = distill_body(text);
  const auto frames = read_stream(kAdmin, "POST", "/api/enterprise/skills/distill/stream", body);
  ASSERT_EQ(names(frames)[frames.size() - 2], "complete");
  const Json complete = data(frames[frames.size() - 2]);
  std::vector<std::string> suggested;
  for (const Json& s : complete["tool_suggestions"])
    suggested.push_back(s["name"].get<std::string>() + ":" + s["resolution_status"].get<std::string>());
  EXPECT_EQ(suggested, (std::vector<std::string>{"create_refund:new_candidate", "query_order:existing"}));

  Json draft = complete["draft_skill"];
  // Saving as a draft succeeds although create_refund does not exist; the tool check holds back
  // the publish that follows.
  ASSERT_EQ(outcome(create(kAdmin, draft, "draft")), "200");
  EXPECT_EQ(outcome(act(kAdmin, "refund_sop", "publish")),
            "422 SOP references tools that do not exist: create_refund. Create these tools first, or remove the "
            "matching call_tool actions.");
  HttpResult tool =
      as(kAdmin).post("/api/enterprise/tools", {{"tenant_id", kTenant}, {"name", "create_refund"}, {"url", url}});
  ASSERT_EQ(tool.status, 200) << tool.body;
  // The same publish passes once the tool exists, with the card itself unchanged.
  ASSERT_EQ(outcome(act(kAdmin, "refund_sop", "publish")), "200");
  // Publishing also put the skill on the allow-lists of both tools it calls, including the one
  // created a moment ago.
  EXPECT_EQ(allowed("create_refund"), Json::array({"refund_sop"}));
  EXPECT_EQ(allowed("query_order"), Json::array({"refund_sop"}));
  db::Session s = database_.db.session();
  auto row = s.query<db::Skill>().where("tenant_id", kTenant).where("skill_id", "refund_sop").first();
  ASSERT_TRUE(row);
  // The stored content must still parse as a skill card after its way through drafting, saving and
  // publishing.
  EXPECT_NO_THROW(skills::parse_skill_card(row->content_json));
  EXPECT_EQ(row->status, "published");
  (void)existing;
}

}  // namespace
}  // namespace quorvia::api

namespace quorvia::api {
namespace {

// The workbench's way of reading a job: fetch with a stream reader on a page of the server's origin, an abort
// in the middle, and a re-attachment from the last sequence number seen.
TEST_F(SkillsDraftingTest, ABrowserReadsAbortsAndReattachesWithoutGapOrRepeat) {
  QUORVIA_REQUIRE_BROWSER();
  add_model();
  const std::string text = answer_card("浏览器技能").dump();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size();) {  // pieces of 7 characters, cut inside Chinese too
    std::size_t end = i;
    for (int n = 0; n < 7 && end < text.size(); ++n) {
      // Steps over one whole character: past its first byte, then past the continuation bytes,
      // which have the form 10xxxxxx. For a three-byte character end moves by 3, so no piece ends
      // inside one.
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    pieces.push_back(text.substr(i, end - i));
    i = end;
  }
  model_.push(FakeReply::stream_text(pieces, std::chrono::milliseconds(15)));
  model_.push(FakeReply::text(kPass.dump()));
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  // The page first opens an address of the server so that the relative fetches share its origin;
  // what that address answers does not matter. The first reader returns at its third chunk and
  // drops what is left in its buffer. The cursor is the seq of the last frame it kept, so the
  // second request brings the dropped events again.
  testing::BrowserRunResult result =
      testing::run_browser_script(R"JS(
    await page.goto(args.origin + '/api/enterprise/skills/jobs/none');
    return await page.evaluate(async ({token, body}) => {
      const auth = {'Authorization': 'Bearer ' + token};
      const parse = (raw) => {
        const f = {};
        for (const line of raw.split('\n')) {
          if (line.startsWith('event: ')) f.event = line.slice(7);
          if (line.startsWith('data: ')) f.data = JSON.parse(line.slice(6));
        }
        return f;
      };
      const read = async (response, stopWhen) => {
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        const frames = [];
        let buffer = '';
        for (;;) {
          const {value, done} = await reader.read();
          if (done) return frames;
          buffer += decoder.decode(value, {stream: true});
          let cut;
          while ((cut = buffer.indexOf('\n\n')) >= 0) {
            frames.push(parse(buffer.slice(0, cut)));
            buffer = buffer.slice(cut + 2);
            if (stopWhen(frames)) return frames;
          }
        }
      };
      const controller = new AbortController();
      const first = await read(await fetch('/api/enterprise/skills/distill/stream', {
        method: 'POST', headers: {...auth, 'Content-Type': 'application/json'}, body: JSON.stringify(body),
        signal: controller.signal}), (frames) => frames.filter((f) => f.event === 'chunk').length >= 3);
      controller.abort();
      const last = first[first.length - 1].data.seq;
      const jobId = first[0].data.job_id;
      const second = await read(await fetch(`/api/enterprise/skills/jobs/${jobId}/stream?after_seq=${last}`,
                                            {headers: auth}), () => false);
      return {first, second, last};
    }, {token: args.token, body: args.body});
  )JS",
                                  Json{{"origin", origin}, {"token", token_of(kOwner)}, {"body", distill_body()}});
  ASSERT_TRUE(result.ok()) << result.describe();
  const Json& first = result.output["first"];
  const Json& second = result.output["second"];
  // Guards the fixed indexes read below.
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first[0]["event"], "job_attached");
  EXPECT_EQ(first[1]["event"], "job_started");
  EXPECT_EQ(first[2]["data"]["text"], "正在调用模型生成新技能");
  EXPECT_EQ(first[3]["data"]["text"], "模型正在规划技能结构");
  EXPECT_EQ(second[0]["event"], "job_attached");
  EXPECT_EQ(second[0]["data"]["after_seq"], result.output["last"]);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[second.size() - 2]["event"], "complete");
  EXPECT_EQ(second.back()["event"], "job_complete");
  EXPECT_EQ(second.back()["data"]["status"], "succeeded");
  // The counter runs on from the first reading into the second, so an event that was lost or sent
  // twice at the seam breaks the sequence.
  std::int64_t seq = 0;
  std::string chunks;
  for (const Json* frames : {&first, &second}) {
    // Index 0 is job_attached in both readings and has no seq; job_complete has none either and is
    // skipped below.
    for (std::size_t i = 1; i < frames->size(); ++i) {
      const Json& f = (*frames)[i];
      if (f["event"] == "job_complete") continue;
      EXPECT_EQ(f["data"]["seq"], ++seq) << f;
      if (f["event"] == "chunk") chunks += f["data"]["content"].get<std::string>();
    }
  }
  // The chunks of both readings together give back the model's text, Chinese characters included.
  EXPECT_EQ(chunks, text);
  // the job went on to its end after the first reader left
  EXPECT_EQ(jobs_.get(first[0]["data"]["job_id"].get<std::string>())->status, "succeeded");
}

}  // namespace
}  // namespace quorvia::api
