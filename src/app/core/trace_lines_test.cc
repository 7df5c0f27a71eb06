// Turn traces from stored rows: the schedule texts of drafts, the lines of each row type, and the builder's
// grouping, in-place replacement and turn endings.
#include "app/core/trace_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/common/time.h"

namespace quorvia::core {
namespace {

using namespace std::chrono_literals;

// Rows and messages are placed at whole-second offsets from this instant, so an expected time can
// be written as an offset too: `kStart + 22s` is the time of the row built with second 22.
const Timestamp kStart = *timefmt::parse("2026-03-01T10:00:00");

// An empty `id` leaves the field as a default-built AgentEvent has it. Pass one where the row's
// own id shows in the result, as with "e1" in the line id "general_skill_selected_e1" or
// "evt_open" as a turn id. Tenant and session are the same for each row, so rows differ by type,
// payload, time and id alone.
db::AgentEvent row(const std::string& type, Json payload, int second = 0, const std::string& id = "") {
  db::AgentEvent e;
  if (!id.empty()) e.id = id;
  e.tenant_id = "t";
  e.session_id = "s";
  e.event_type = type;
  e.payload_json = std::move(payload);
  e.created_at = kStart + std::chrono::seconds(second);
  return e;
}

// Takes the payload by value and adds the turn id to that copy, overwriting a `turn_id` already in
// it. Without `extra` the payload names the turn and nothing else, which is enough for rows such
// as stream_cancelled.
Json turn(const std::string& turn_id, Json extra = Json::object()) {
  extra["turn_id"] = turn_id;
  return extra;
}

TEST(ScheduledTaskSchedule, PlanTexts) {
  struct Case {
    Json type;
    Json schedule;
    std::string text;
  };
  // Weekdays count from Monday as 0, so {0, 4} reads 周一、周五. An entry that is no whole number from
  // 0 to 6 is dropped: of " 2 ", "x", 6, -1 and 1.5 only the padded 2 and the 6 remain, giving
  // 周三、周日. When none is left, as with {7}, or the value is text instead of an array, the plan
  // falls back to Monday. A missing time reads 09:00 and a missing day of month 1, while "once"
  // prints `run_at` unchanged.
  const std::vector<Case> cases = {
      {"weekly", {{"weekdays", {0, 4}}, {"time", "18:30"}}, "每周 周一、周五 18:30"},
      {"weekly", {{"weekdays", {7}}}, "每周 周一 09:00"},
      {"weekly", {{"weekdays", "0,1"}}, "每周 周一 09:00"},
      {"weekly", {{"weekdays", {" 2 ", "x", 6, -1, 1.5}}}, "每周 周三、周日 09:00"},
      {"monthly", Json::object(), "每月 1 号 09:00"},
      {"monthly", {{"day_of_month", 15}, {"time", "08:00"}}, "每月 15 号 08:00"},
      {"once", {{"run_at", "2026-03-02T09:00:00+08:00"}}, "一次性 2026-03-02T09:00:00+08:00"},
      {"once", Json::object(), "一次性 待确认时间"},
      {"daily", "not an object", "每天 09:00"},
      {nullptr, {{"time", "07:30"}}, "每天 07:30"},
      {"hourly", {{"time", "07:30"}}, "每天 07:30"},
  };
  for (const Case& c : cases) {
    // The cases share one expectation, so the inputs are added to the failure message to tell
    // which case broke.
    SCOPED_TRACE(c.type.dump() + " " + c.schedule.dump());
    EXPECT_EQ(format_scheduled_task_schedule(c.type, c.schedule), c.text);
  }
}

TEST(ScheduledTaskSchedule, TheThreeDraftLines) {
  const Json draft{
      {"title", " 周报 "}, {"schedule_type", "weekly"}, {"schedule", {{"weekdays", {0}}, {"time", "18:30"}}}};
  // Passes a state other than the default, to show that it reaches the third line alone; the
  // intent and parse lines stay "completed".
  const std::vector<Json> lines = scheduled_task_trace_lines(draft, "running");
  ASSERT_EQ(lines.size(), 3U);
  // Compares the whole object, so a key beyond these five, such as an icon, would fail here.
  EXPECT_EQ(lines[0], (Json{{"id", "scheduled_task_intent"},
                            {"kind", "decision"},
                            {"text", "识别定时任务需求"},
                            {"detail", "用户选择了创建定时任务模式"},
                            {"state", "completed"}}));
  EXPECT_EQ(lines[1]["detail"], "计划：每周 周一 18:30");
  EXPECT_EQ(lines[1]["state"], "completed");
  // The blanks around the title " 周报 " are trimmed before the parts are joined.
  EXPECT_EQ(lines[2]["detail"], "周报 · 每周 周一 18:30 · 等待确认后启用");
  EXPECT_EQ(lines[2]["state"], "running");
  // An empty draft has no title, so that part is left out together with its separator, and the
  // missing schedule type reads as daily at the default time.
  EXPECT_EQ(scheduled_task_trace_detail(Json::object()), "每天 09:00 · 等待确认后启用");
}

// One row's lines, as (id, kind, text, detail, state, icon).
TEST(EventTraceLines, EveryRowTypeGivesItsLine) {
  // A skill id found here is shown by its name. An id that is not, such as "unknown" in the
  // skill_resumed case, is shown as it stands.
  const SkillNames names{{"refund", "退款流程"}, {"ship", "发货"}};
  struct Case {
    db::AgentEvent event;
    std::optional<std::string> hint;
    Json line;  // null: no line
  };
  // Builds the full expected line. `detail` is Json so that nullptr becomes a JSON null: a line
  // without detail must still carry the key. The comparison is exact, so these cases also show
  // that no optional key such as `phase` or `output` is added.
  const auto L = [](const char* id, const char* kind, const char* text, Json detail, const char* state,
                    const char* icon) {
    return Json{{"id", id},       {"kind", kind}, {"text", text}, {"detail", std::move(detail)},
                {"state", state}, {"icon", icon}};
  };
  // Ids decide which later line replaces which. A tool line takes the call id ("tool_c1"), else
  // the name ("tool_lookup"); 查单 without a call id gives the row id, "tool_e5". The evidence_pack
  // id collapses the blanks of the query while its detail keeps both, and its `chunk_count` of 2.5
  // adds no text. When `success` and `isError` are both true, success wins. In step_result a tool
  // call comes before the next step and the reply, and a reply of 100 characters is cut to 80.
  const std::vector<Case> cases = {
      {row("stream_status", {{"phase", "routing"}}),
       {},
       L("decision_router", "decision", "判断意图", nullptr, "running", "judge")},
      {row("stream_status", {{"phase", "responding"}}), {}, nullptr},
      {row("stream_status", {{"phase", "received"}}), {}, nullptr},
      {row("stream_status", Json::object()), {}, nullptr},
      {row("stream_status", {{"phase", "scheduled_task_intent"}}),
       {},
       L("scheduled_task_intent", "decision", "识别定时任务需求", "用户选择了创建定时任务模式", "running", "judge")},
      {row("stream_status", {{"phase", "stepping"}, {"iteration", 2}}),
       {},
       L("decision_stepping_main_2", "decision", "决定下一步", nullptr, "running", "advance")},
      {row("stream_status", {{"phase", "stepping"}, {"repair_reason", "tool_failed"}}),
       {},
       L("decision_stepping_tool_failed", "decision", "重新分析", nullptr, "running", "advance")},
      {row("stream_status", {{"phase", "reflecting"}}),
       {},
       L("reflection", "decision", "正在反思", nullptr, "running", "advance")},
      {row("stream_status", {{"phase", "error"}, {"code", "LLM_ERROR"}, {"message", "boom"}}),
       {},
       L("error_LLM_ERROR", "decision", "模型调用失败", "LLM_ERROR · boom", "failed", "advance")},
      {row("stream_status", {{"phase", "evidence_pack"},
                             {"query", {{"query", "退款  规则"}}},
                             {"evidence_count", 3},
                             {"chunk_count", 2.5}}),
       {},
       L("knowledge_lookup_退款 规则", "knowledge", "检索知识库", "查询：退款  规则 · 整理 3 条证据", "completed",
         "advance")},
      {row("stream_status", {{"phase", "no_buckets"}}),
       {},
       L("knowledge_lookup", "knowledge", "检索知识库", nullptr, "completed", "advance")},
      {row("stream_status", {{"phase", "tool"}, {"tool_name", "lookup"}, {"tool_call_id", "c1"}}),
       {},
       L("tool_c1", "tool", "正在调用 lookup", nullptr, "running", "tool")},
      {row("stream_status", {{"phase", "drafting"}, {"text", "整理中"}}),
       {},
       L("decision_status_drafting", "decision", "整理中", nullptr, "running", "advance")},
      {row("stream_cancelled", Json::object()),
       {},
       L("generation_stopped", "decision", "用户已停止生成", nullptr, "completed", "loading")},
      {row("stream_interrupted", {{"reason", "worker ended"}}),
       {},
       L("generation_interrupted", "thinking", "响应生成中断", "worker ended", "failed", "loading")},
      {row("general_skill_selected", {{"skill_slug", "excel"}, {"reason", "表格"}}, 0, "e1"),
       {},
       L("general_skill_selected_e1", "skill", "选择通用技能 excel", "表格", "completed", "advance")},
      {row("general_skill_intent_checked", Json::object(), 0, "e2"),
       {},
       L("general_skill_intent_e2", "decision", "判断意图", nullptr, "completed", "judge")},
      {row("general_skill_trace", {{"phase", "replying"}}), {}, nullptr},
      {row("general_skill_run_finished", {{"success", false}, {"skill_slug", "excel"}}, 0, "e3"),
       {},
       L("general_skill_finished_e3", "skill", "通用技能运行失败", "excel", "failed", "advance")},
      {row("router_decision_created", {{"user_intent", "退款"}, {"reason", "命中"}}),
       {},
       L("decision_router", "decision", "判断意图 退款", "命中", "completed", "judge")},
      {row("router_decision_created", Json::object()),
       {},
       L("decision_router", "decision", "完成SOP判断", nullptr, "completed", "judge")},
      {row("step_result", {{"tool_call", {{"name", "lookup"}}}, {"next_step_id", "n2"}, {"reply", "r"}}),
       {},
       L("decision_step_tool_lookup", "decision", "决定调用工具 lookup", "下一节点 n2", "running", "advance")},
      {row("step_result", {{"knowledge_query", {{"query", "政策"}}}}),
       {},
       L("decision_step_knowledge", "decision", "决定查询知识库", "查询：政策", "running", "advance")},
      {row("step_result", {{"reply", std::string(100, 'r')}}),
       {},
       L("decision_step_result", "decision", "完成步骤判断", std::string(80, 'r'), "completed", "advance")},
      {row("step_result", {{"next_step_id", "n3"}}),
       {},
       L("decision_step_result", "decision", "决定下一步", "下一节点 n3", "completed", "advance")},
      {row("skill_started", {{"to_skill_id", "refund"}, {"to_step_id", "ask"}, {"from_skill_id", "ship"}}),
       {},
       L("skill_state_refund_active_ask", "skill", "选择SOP 退款流程", "from 发货 · step ask", "completed", "advance")},
      {row("skill_resumed", {{"from_skill_id", "unknown"}}),
       {},
       L("skill_state_unknown_active_0", "skill", "恢复SOP unknown", "from unknown", "completed", "advance")},
      {row("skill_step_changed", {{"to_step_id", "pay"}}), std::string("refund"),
       L("skill_state_refund_active_pay", "skill", "推进SOP 退款流程", "step pay", "completed", "advance")},
      {row("skill_step_changed", {{"from_step_id", "pay"}, {"to_step_id", "pay"}}), std::string("refund"), nullptr},
      {row("skill_step_changed", {{"to_step_id", "pay"}}), {}, nullptr},
      {row("skill_completed", {{"skill_id", "refund"}, {"reason", "done"}}, 0, "e4"),
       {},
       L("skill_e4", "skill", "完成SOP 退款流程", "done", "completed", "advance")},
      {row("tool_call_started", {{"name", "lookup"}}),
       {},
       L("tool_lookup", "tool", "调用工具 lookup", nullptr, "running", "tool")},
      {row("tool_call_started", Json::object()), {}, nullptr},
      {row("tool_call_finished",
           {{"tool_name", "lookup"}, {"success", true}, {"data", {{"found", false}, {"source", "crm"}}}}),
       {},
       L("tool_lookup", "tool", "调用工具 lookup", "crm · 未命中", "completed", "tool")},
      {row("tool_result", {{"toolCallId", "c9"},
                           {"isError", true},
                           {"content", {{"tool_name", "crm.find"}, {"idempotent_replay", true}}}}),
       {},
       L("tool_c9", "tool", "工具调用失败 crm.find", "已复用此前成功结果", "failed", "tool")},
      {row("tool_result", {{"toolName", "查单"}, {"success", true}, {"isError", true}}, 0, "e5"),
       {},
       L("tool_e5", "tool", "调用工具 查单", nullptr, "completed", "tool")},
      {row("agent_loop_continued", {{"iteration", 1}, {"target_tool_name", "lookup"}}),
       {},
       L("decision_stepping_tool_continuation_1", "decision", "重新分析执行动作", "决定继续调用工具 lookup",
         "completed", "loading")},
      {row("agent_loop_completed", Json::object(), 0, "e6"),
       {},
       L("decision_stepping_tool_continuation_e6", "decision", "重新分析执行动作", "判断无需继续调用工具", "completed",
         "loading")},
      {row("reflection_decision_created",
           {{"needs_retry", true}, {"reason", "缺参数"}, {"target_tool_name", "lookup"}}),
       {},
       L("reflection", "decision", "反思后继续尝试", "缺参数 · 工具 lookup", "completed", "loading")},
      {row("reflection_skipped", {{"reason", "off"}}),
       {},
       L("reflection", "decision", "反思已关闭", "off", "completed", "loading")},
      {row("reflection_retry_started", {{"mode", "skill"}, {"target_skill_id", "refund"}}),
       {},
       L("reflection", "decision", "重试SOP 退款流程", nullptr, "completed", "loading")},
      {row("reflection_retry_started", {{"mode", "tool"}}),
       {},
       L("reflection", "decision", "重试工具", nullptr, "completed", "loading")},
      {row("error_occurred", {{"error_type", "ValueError"}, {"reason", "bad"}}),
       {},
       L("error_ValueError", "decision", "执行失败 ValueError", "ValueError · bad", "failed", "loading")},
      {row("error_occurred", Json::object(), 0, "e7"),
       {},
       L("error_e7", "decision", "执行失败", nullptr, "failed", "loading")},
      {row("assistant_message_created", Json::object()), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.event_type + " " + c.event.payload_json.dump());
    // The hint stands in for a skill the payload does not name. A skill_step_changed to "pay"
    // gives a line for refund with that hint and none without it; with the hint but equal from and
    // to steps there is again no line, since nothing moved.
    const std::vector<Json> lines = event_trace_lines(c.event, c.hint, names);
    // A null expectation means the row must give no line at all, so the case ends here, before the
    // size check that asks for exactly one.
    if (c.line.is_null()) {
      EXPECT_TRUE(lines.empty()) << lines.size();
      continue;
    }
    // Guards the index below: an empty result ends the test here instead of reading past the
    // vector. The cases after it are then not run.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST(EventTraceLines, KnowledgeResultsAndSkillStateEntries) {
  // The detail names only what was found: two concepts and one chunk are counted, and the empty
  // bucket array adds no "0" part.
  const std::vector<Json> result = event_trace_lines(
      row("knowledge_result",
          {{"query", "q"}, {"selected_concepts", {1, 2}}, {"chunks", {1}}, {"selected_buckets", Json::array()}}),
      {}, {});
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0]["detail"], "命中 Wiki 2 个 · 读取 1 个片段");
  EXPECT_EQ(result[0]["phase"], "result");
  // With nothing to count, this row type gives an empty string as detail, where most lines in the
  // table above have null.
  EXPECT_EQ(event_trace_lines(row("knowledge_query_finished", Json::object()), {}, {})[0]["detail"], "");

  // One row can give several lines, one for each usable entry of `currentSkills`. The text "skip"
  // and the entry without a `skillId` are passed over, so four entries make two lines.
  const std::vector<Json> state = event_trace_lines(
      row("skill_state", {{"runtimeDecision", "answer_chitchat_then_resume"},
                          {"fromSkillId", "a"},
                          {"toSkillId", "b"},
                          {"currentSkills",
                           {Json{{"skillId", "a"}, {"name", "甲"}, {"state", "suspended"}, {"stepId", "s1"}},
                            Json{{"skillId", "b"}}, "skip", Json{{"name", "no id"}}}}}),
      {}, {});
  ASSERT_EQ(state.size(), 2U);
  // The id is built from skill, state and step. A suspended skill counts as finished work here, so
  // its line is "completed".
  EXPECT_EQ(state[0]["id"], "skill_state_a_suspended_s1");
  EXPECT_EQ(state[0]["text"], "挂起SOP 甲");
  EXPECT_EQ(state[0]["detail"], "当前步骤 s1");
  EXPECT_EQ(state[0]["state"], "completed");
  // Skill b brings neither state nor step: the state falls back to "active" and the step part of
  // the id to the entry's position, 1. It has no name either, so its text shows the id.
  EXPECT_EQ(state[1]["id"], "skill_state_b_active_1");
  EXPECT_EQ(state[1]["text"], "切换SOP b");
  EXPECT_EQ(state[1]["state"], "running");
}

TEST(EventTraceLines, GeneralSkillTraceCodeAndOutput) {
  const std::vector<Json> out = event_trace_lines(
      row("general_skill_trace", {{"phase", "stdout_chunk"}, {"stdout_preview", "{\"a\":1}"}}, 0, "g1"), {}, {});
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]["kind"], "code");
  EXPECT_EQ(out[0]["icon"], "generated");
  // The compact JSON text {"a":1} is parsed and indented by 2, and the output language follows as
  // "json".
  EXPECT_EQ(out[0]["output"], "{\n  \"a\": 1\n}");
  EXPECT_EQ(out[0]["outputLanguage"], "json");
  EXPECT_EQ(out[0]["outputTitle"], "查看运行输出");
  EXPECT_EQ(out[0]["collapsible"], true);

  // Each expectation below reads another field: the runtime "BASH" becomes the lower-cased
  // language, rationale and error are joined into the detail, and the phase itself serves as text
  // because nothing better is known for it.
  const Json failed = event_trace_lines(row("general_skill_trace", {{"phase", "run_error"},
                                                                    {"code", "echo hi"},
                                                                    {"runtime", "BASH"},
                                                                    {"rationale", "跑一下"},
                                                                    {"error", "exit 1"}}),
                                        {}, {})[0];
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["language"], "bash");
  EXPECT_EQ(failed["detail"], "跑一下 · exit 1");
  EXPECT_EQ(failed["text"], "run_error");
  // Without anything to show, the `output` key is missing altogether, not null.
  EXPECT_FALSE(failed.contains("output"));

  const Json finished = event_trace_lines(
      row("general_skill_trace",
          {{"phase", "code_finished"}, {"return_code", 0}, {"stdout_preview", "done"}, {"stderr_preview", " "}}),
      {}, {})[0];
  // A return code of 0 is a real value and stays, while the blank stderr " " is left out. The two
  // remaining fields are shown as one indented object.
  EXPECT_EQ(finished["output"], "{\n  \"return_code\": 0,\n  \"stdout\": \"done\"\n}");
  EXPECT_EQ(finished["outputTitle"], "查看执行结果");

  const Json plain = event_trace_lines(
      row("general_skill_trace",
          {{"phase", "reflection_review"}, {"review", {{"reason", "缺列"}, {"repair_hint", "补上"}}}}),
      {}, {})[0];
  EXPECT_EQ(plain["kind"], "decision");
  EXPECT_EQ(plain["icon"], "loading");
  // The detail comes from inside the nested `review` object, its reason and repair hint joined
  // like other parts.
  EXPECT_EQ(plain["detail"], "缺列 · 补上");
  EXPECT_EQ(plain["outputTitle"], "查看校验详情");
  // Unlike `output` in the failed run above, `code` and `language` read as null when the row has
  // none.
  EXPECT_EQ(plain["code"], nullptr);
  EXPECT_EQ(plain["language"], nullptr);
}

// Reduces a trace to "text|state" in line order, so one comparison checks the number of lines,
// their order and their final states. Ids and details have to be checked separately.
std::vector<std::string> texts(const Json& trace) {
  std::vector<std::string> out;
  for (const Json& line : trace["lines"])
    out.push_back(line["text"].get<std::string>() + "|" + line["state"].get<std::string>());
  return out;
}

TEST(BuildTurnTraces, GroupsRowsByTurnReplacesLinesInPlaceAndEndsTurns) {
  // A session without rows or messages gives an empty array, not null.
  EXPECT_EQ(build_turn_traces({}, {}, {}), Json::array());
  const SkillNames names{{"refund", "退款流程"}};
  // In turn u1 the router decision supplies the skill refund, which the later step change does not
  // name. Both tool rows share c1, so the finish at second 5 updates the line opened at second 3
  // and stays ahead of the lookup begun at second 4. The three knowledge rows use the same query,
  // hence the same id, and also end as one line. Seven rows thus leave four lines.
  const std::vector<db::AgentEvent> rows = {
      row("user_message_received", {{"message_id", "u1"}}, 0),
      row("router_decision_created", turn("u1", {{"target_skill_id", "refund"}}), 1),
      row("skill_step_changed", turn("u1", {{"to_step_id", "pay"}}), 2),
      row("tool_call_started", turn("u1", {{"name", "lookup"}, {"tool_call_id", "c1"}}), 3),
      row("stream_status", turn("u1", {{"phase", "knowledge"}, {"query", "退款"}}), 4),
      row("tool_call_finished", turn("u1", {{"tool_name", "lookup"}, {"tool_call_id", "c1"}, {"success", true}}), 5),
      row("knowledge_query_started", turn("u1", {{"query", {{"query", "退款"}}}}), 6),
      row("knowledge_result", turn("u1", {{"query", "退款"}, {"chunks", {1}}}), 7),
      row("stream_status", {{"phase", "routing"}}, 8),  // names no turn: skipped
      row("stream_status", turn("nobody", {{"phase", "routing"}}), 8),
      // A second turn that never got a reply, then a third that is still running.
      row("user_message_received", {{"message_id", "u2"}}, 10),
      row("stream_status", turn("u2", {{"phase", "routing"}}), 11),
      row("user_message_received", {{"user_message_id", "u3"}}, 20),
      row("stream_status", turn("u3", {{"phase", "reflecting"}}), 21),
      row("assistant_message_created", turn("u1"), 22),
  };
  const Json traces = build_turn_traces(rows, {}, names);
  // "nobody" was never opened by a user_message_received row, so its status row creates no fourth
  // trace. u3 is opened although its row uses the key `user_message_id` instead of `message_id`.
  ASSERT_EQ(traces.size(), 3U);
  EXPECT_EQ(traces[0]["turn_id"], "u1");
  // The reply row names u1, so it ends that turn even though u2 and u3 began in between.
  EXPECT_EQ(traces[0]["completed_at"], timefmt::to_iso(kStart + 22s));
  EXPECT_EQ(texts(traces[0]), (std::vector<std::string>{"完成SOP判断|completed", "推进SOP 退款流程|completed",
                                                        "调用工具 lookup|completed", "读取业务资料|completed"}));
  EXPECT_EQ(traces[0]["lines"][1]["detail"], "step pay");
  EXPECT_EQ(traces[0]["lines"][3]["id"], "knowledge_lookup_退款");
  EXPECT_EQ(traces[1]["turn_id"], "u2");
  EXPECT_EQ(traces[1]["completed_at"], timefmt::to_iso(kStart + 22s));  // finished at the last row
  // Ending a turn also settles its lines: the routing line was "running" when stored and no later
  // row replaced it.
  EXPECT_EQ(texts(traces[1]), (std::vector<std::string>{"判断意图|completed"}));
  EXPECT_EQ(traces[2]["turn_id"], "u3");
  // Only the newest turn may stay open without an ending row; its end time is null and its line
  // keeps running.
  EXPECT_TRUE(traces[2]["completed_at"].is_null());
  EXPECT_EQ(texts(traces[2]), (std::vector<std::string>{"正在反思|running"}));
  EXPECT_EQ(traces[2]["started_at"], timefmt::to_iso(kStart + 20s));
}

TEST(BuildTurnTraces, StoppedInterruptedAndLateLinesOfEndedTurns) {
  // Three ways to end without a reply: stopped by the user, interrupted with an error code, and
  // interrupted without one in a turn whose opening row carries no message id.
  const std::vector<db::AgentEvent> rows = {
      row("user_message_received", {{"message_id", "u1"}}, 0),
      row("stream_status", turn("u1", {{"phase", "routing"}}), 1),
      row("stream_cancelled", turn("u1"), 2),
      row("stream_status", turn("u1", {{"phase", "reflecting"}}), 3),  // after the end: shown completed
      row("user_message_received", {{"message_id", "u2"}}, 4),
      row("stream_interrupted", turn("u2", {{"code", "LLM_ERROR"}}), 5),
      row("user_message_received", Json::object(), 6, "evt_open"),
      row("stream_interrupted", turn("evt_open"), 7),
  };
  const Json traces = build_turn_traces(rows, {}, {});
  ASSERT_EQ(traces.size(), 3U);
  EXPECT_EQ(texts(traces[0]),
            (std::vector<std::string>{"判断意图|completed", "用户已停止生成|completed", "正在反思|completed"}));
  // The code LLM_ERROR chooses the text; without a code, as in the third turn, the general 响应生成中断
  // is used.
  EXPECT_EQ(texts(traces[1]), (std::vector<std::string>{"模型调用失败|failed"}));
  // With no message id in the payload the row's own id names the turn, so later rows can still
  // refer to it, and `user_message_id` stays null.
  EXPECT_EQ(traces[2]["turn_id"], "evt_open");
  EXPECT_TRUE(traces[2]["user_message_id"].is_null());
  EXPECT_EQ(texts(traces[2]), (std::vector<std::string>{"响应生成中断|failed"}));
  EXPECT_EQ(traces[2]["completed_at"], timefmt::to_iso(kStart + 7s));
}

TEST(BuildTurnTraces, DraftsAnsweredWithoutRowsGetTheirOwnTurnByTheUserMessagesTime) {
  db::Message user;
  user.id = "u_draft";
  user.role = "user";
  user.created_at = kStart + 5s;
  db::Message draft_reply;
  draft_reply.role = "assistant";
  draft_reply.created_at = kStart + 6s;
  draft_reply.metadata_json = Json{{"scheduled_task_draft", {{"title", "日报"}, {"schedule_type", "daily"}}}};
  db::Message traced_user;
  traced_user.id = "u1";
  traced_user.role = "user";
  traced_user.created_at = kStart + 10s;
  // The copy keeps the 日报 draft in its metadata, so the second turn has a draft in its reply as
  // well as in a stored row.
  db::Message traced_reply = draft_reply;
  traced_reply.created_at = kStart + 11s;
  const std::vector<db::AgentEvent> rows = {row("user_message_received", {{"message_id", "u1"}}, 10),
                                            row("scheduled_task_draft_created", turn("u1", {{"title", "周报"}}), 11)};
  // The first pair of messages has no rows, so its turn is built from the messages alone: the user
  // message gives id and start, the reply gives the draft and the end. It starts at second 5 and
  // so sorts before u1 at second 10.
  const Json traces = build_turn_traces(rows, {user, draft_reply, traced_user, traced_reply}, {});
  ASSERT_EQ(traces.size(), 2U);
  EXPECT_EQ(traces[0]["turn_id"], "u_draft");
  EXPECT_EQ(traces[0]["user_message_id"], "u_draft");
  EXPECT_EQ(traces[0]["completed_at"], timefmt::to_iso(kStart + 6s));
  EXPECT_EQ(texts(traces[0]), (std::vector<std::string>{"识别定时任务需求|completed", "解析执行计划|completed",
                                                        "生成定时任务草案|completed"}));
  EXPECT_EQ(traces[0]["lines"][2]["detail"], "日报 · 每天 09:00 · 等待确认后启用");
  EXPECT_EQ(traces[1]["turn_id"], "u1");
  // Still three lines, titled 周报: the stored row wins, and the 日报 draft of the reply is neither
  // added nor put in its place.
  EXPECT_EQ(traces[1]["lines"].size(), 3U);
  EXPECT_EQ(traces[1]["lines"][2]["detail"], "周报 · 每天 09:00 · 等待确认后启用");
}

}  // namespace
}  // namespace quorvia::core
