/*
 * Turns stored agent events and chat messages into display traces, one per user turn, each holding
 * JSON lines with an id, kind, text, detail, state and icon. build_turn_traces walks the rows
 * once, in the order given: a received user message opens a trace, and later rows find theirs by
 * turn id. Each such row becomes lines in event_trace_lines, and put_line stores them. The line id
 * ties rows together: a later line with the same id replaces the earlier one, which is how a
 * running step becomes a finished one. A skill hint travels along the trace, so row order matters.
 */
#include "app/core/trace_lines.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/common/text.h"
#include "app/common/time.h"

namespace quorvia::core {

namespace {

// Indexed directly by the weekday number of a schedule, with 0 as Monday and 6 as Sunday, so the
// order must not change.
constexpr std::array<std::string_view, 7> kWeekdayLabels = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

// Stream phases that share one line per query, so the steps of a lookup update that line instead
// of adding new ones.
constexpr std::array<std::string_view, 13> kKnowledgePhases = {"okf_only",
                                                               "knowledge",
                                                               "okf_route",
                                                               "no_buckets",
                                                               "read_chunks",
                                                               "bucket_route",
                                                               "no_documents",
                                                               "evidence_pack",
                                                               "document_route",
                                                               "section_expand",
                                                               "bucket_route_lexical",
                                                               "no_visible_knowledge",
                                                               "document_route_lexical"};

// Phases whose line gets the kind "code" and the icon "generated" even when the row carries no
// code.
constexpr std::array<std::string_view, 8> kCodePhases = {"plan_failed",   "code_timeout",   "plan_created",
                                                         "running_code",  "stderr_chunk",   "stdout_chunk",
                                                         "code_finished", "attempt_started"};

// These are compared with the row's event type, not with a phase, and they win over the icon that
// the line's kind would give.
constexpr std::array<std::string_view, 9> kLoadingIconTypes = {
    "error_occurred",           "stream_cancelled",     "stream_interrupted",
    "reflection_skipped",       "reflection_decision",  "reflection_decision_created",
    "reflection_retry_started", "agent_loop_completed", "agent_loop_continued"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const Json& field(const Json& payload, std::string_view key) { return json::member(payload, key); }

// A payload value as trimmed text: texts and numbers; anything else (null, objects, flags) is empty.
std::string str(const Json& payload, std::string_view key) {
  const Json& value = field(payload, key);
  if (value.is_string()) return text::trim(value.get<std::string>());
  if (value.is_number()) return json::value_text(value);
  return {};
}

// The order of the keys is their priority. A blank text counts as absent, so {"message": "  ",
// "reason": "x"} asked for message, then reason, gives "x".
std::string first_of(const Json& payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = str(payload, key);
    if (!value.empty()) return value;
  }
  return {};
}

// Callers pass an empty text for a part they lack: {"a", "", "b"} gives "a · b". With nothing left
// the result is null rather than an empty text.
Json detail_of(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    if (!part.empty()) kept.push_back(part);
  }
  if (kept.empty()) return nullptr;
  return text::join(kept, " · ");
}

Json optional_text(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

// Texts joined by a blank, the empty ones left out.
std::string words(std::initializer_list<std::string> parts) {
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    if (!part.empty()) kept.push_back(part);
  }
  return text::join(kept, " ");
}

// The id decides which earlier line this one replaces within its trace. The state "running" is
// special: put_line and finish turn it into "completed" once the turn is over.
Json make_line(std::string id, std::string_view kind, std::string line_text, Json detail, std::string_view state) {
  return Json{{"id", std::move(id)},
              {"kind", kind},
              {"text", std::move(line_text)},
              {"detail", std::move(detail)},
              {"state", state}};
}

bool whole_number(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// A zero is still shown: 0 between "候选 " and " 个" gives "候选 0 个". A missing, fractional or textual
// count gives an empty part, which detail_of drops.
std::string count_text(const Json& payload, std::string_view key, std::string_view before, std::string_view after) {
  const Json& value = field(payload, key);
  if (!whole_number(value)) return {};
  return std::string(before) + json::value_text(value) + std::string(after);
}

std::size_t list_size(const Json& payload, std::string_view key) {
  const Json& value = field(payload, key);
  return value.is_array() ? value.size() : 0;
}

// The text of a search query: the payload's `query`, or its `query` when it is an object.
std::string query_text(const Json& payload) {
  const Json& query = field(payload, "query");
  if (query.is_object()) return str(query, "query");
  if (query.is_string()) return text::trim(query.get<std::string>());
  return {};
}

// The query is part of the id, so two different queries in one turn keep separate lines, while the
// start and the result of one query meet on the same line. Collapsing the whitespace keeps a
// difference in spacing from splitting them.
std::string knowledge_id(const Json& payload) {
  const std::string query = text::collapse_whitespace(query_text(payload));
  return query.empty() ? std::string("knowledge_lookup") : "knowledge_lookup_" + query;
}

// An unknown skill, or one with an empty name, is shown by its id so that the line still says
// which skill is meant.
std::string skill_name(const SkillNames& names, const std::string& skill_id) {
  if (skill_id.empty()) return {};
  auto it = names.find(skill_id);
  return it != names.end() && !it->second.empty() ? it->second : skill_id;
}

// "plan_failed" matches by its content and "code_timeout" by name; a phase ending in "_error"
// matches too. The result sets the line's state and whether error text joins its detail.
bool general_skill_phase_failed(std::string_view phase) {
  return phase.find("failed") != std::string_view::npos || phase == "code_timeout" || phase.ends_with("_error");
}

Json tool_trace_detail(const Json& object) {
  // A named local, because the references below may be bound to it and must stay valid until the
  // function returns.
  const Json empty = Json::object();
  const Json& given = object.is_object() ? object : empty;
  const Json& data_value = field(given, "data");
  const Json& data = data_value.is_object() ? data_value : empty;
  std::vector<std::string> parts;
  // The replay flag may sit on the object itself or inside its "data"; the other parts are read
  // from "data" alone. {"data": {"source": "cache", "found": false}} gives "cache · 未命中".
  if (json::truthy(field(given, "idempotent_replay")) || json::truthy(field(data, "idempotent_replay"))) {
    parts.emplace_back("已复用此前成功结果");
  }
  parts.push_back(str(data, "source"));
  const Json& found = field(data, "found");
  if (found.is_boolean()) parts.emplace_back(found.get<bool>() ? "已命中" : "未命中");
  parts.push_back(str(data, "miss_reason"));
  parts.push_back(str(data, "recommendation"));
  return detail_of(parts);
}

Json reflection_trace_detail(const Json& p) {
  const std::string tool = str(p, "target_tool_name");
  const std::string skill = str(p, "target_skill_id");
  const std::string step = str(p, "target_step_id");
  return detail_of({str(p, "reason"), tool.empty() ? "" : "工具 " + tool, skill.empty() ? "" : "技能 " + skill,
                    step.empty() ? "" : "步骤 " + step});
}

Json general_skill_trace_detail(const Json& p, std::string_view phase) {
  // Reflection phases keep their explanation in a nested "review" object, so the top-level
  // rationale and text are not used for them.
  if (phase.starts_with("reflection_")) {
    const Json& review = field(p, "review");
    return detail_of({str(review, "reason"), str(review, "repair_hint")});
  }
  std::string base = first_of(p, {"rationale", "text"});
  if (general_skill_phase_failed(phase)) {
    const std::string error = first_of(p, {"error", "stderr_preview"});
    // The error is appended only when the base text does not already contain it: "step broke:
    // timeout" with the error "timeout" stays as it is, while "step broke" becomes "step broke ·
    // timeout".
    if (!error.empty() && base.find(error) == std::string::npos) {
      base = base.empty() ? error : base + " · " + error;
    }
  }
  return optional_text(base);
}

// Returns the text untrimmed, unlike str, because leading spaces matter in code and in program
// output. A value that is not a string counts as blank.
std::string non_blank_text(const Json& p, std::string_view key) {
  const Json& value = field(p, key);
  if (!value.is_string() || text::is_blank(value.get<std::string>())) return {};
  return value.get<std::string>();
}

// The output a general-skill line can unfold: its value and title, or none.
std::optional<std::pair<Json, std::string>> general_skill_output(const Json& p, std::string_view phase) {
  // A null or empty preview gives way to the "text" value, which may itself be null. The caller
  // then gets an empty payload text and shows no output.
  const auto preview_or_text = [&](std::string_view key) -> Json {
    const Json& preview = field(p, key);
    if (!preview.is_null() && !(preview.is_string() && preview.get<std::string>().empty())) return preview;
    return field(p, "text");
  };
  if (phase == "stdout_chunk") return std::make_pair(preview_or_text("stdout_preview"), std::string("查看运行输出"));
  if (phase == "stderr_chunk") return std::make_pair(preview_or_text("stderr_preview"), std::string("查看错误输出"));
  if (phase == "code_timeout" || phase == "code_finished") {
    Json object = Json::object();
    // A key that is present is copied even when its value is null, so a row with "return_code":
    // null still has something to unfold. The reflection branch below leaves nulls out.
    for (const char* key : {"return_code", "structured_result"}) {
      if (p.is_object() && p.contains(key)) object[key] = p[key];
    }
    const std::string out = non_blank_text(p, "stdout_preview");
    const std::string err = non_blank_text(p, "stderr_preview");
    if (!out.empty()) object["stdout"] = out;
    if (!err.empty()) object["stderr"] = err;
    const std::string title = phase == "code_timeout" ? "查看超时结果" : "查看执行结果";
    if (!object.empty()) return std::make_pair(object, title);
    if (!out.empty()) return std::make_pair(Json(out), title);
    if (!err.empty()) return std::make_pair(Json(err), title);
    return std::nullopt;
  }
  if (phase.starts_with("reflection_")) {
    Json object = Json::object();
    // Nulls are skipped so that a row whose review and result are both null, and which has no
    // output text, yields no output at all instead of a panel of nulls.
    for (const char* key : {"structured_result", "review"}) {
      if (p.is_object() && p.contains(key) && !p[key].is_null()) object[key] = p[key];
    }
    const std::string out = non_blank_text(p, "stdout_preview");
    const std::string err = non_blank_text(p, "stderr_preview");
    if (!out.empty()) object["stdout"] = out;
    if (!err.empty()) object["stderr"] = err;
    if (object.empty()) return std::nullopt;
    return std::make_pair(object, std::string("查看校验详情"));
  }
  return std::nullopt;
}

Json general_skill_trace_line(const db::AgentEvent& row, const Json& p) {
  const std::string phase = str(p, "phase");
  const std::string code = non_blank_text(p, "code");
  const bool code_phase = one_of(kCodePhases, phase);
  std::string line_text = first_of(p, {"message"});
  // The row's message comes first, then the raw phase name, then a fixed text, so the line is
  // never without words.
  if (line_text.empty()) line_text = phase.empty() ? std::string("执行通用技能") : phase;
  // The id is built from the row's own id, so successive output chunks do not overwrite each
  // other; each row of this kind keeps its line.
  Json line = make_line("general_skill_trace_" + row.id, !code.empty() || code_phase ? "code" : "decision",
                        std::move(line_text), general_skill_trace_detail(p, phase),
                        general_skill_phase_failed(phase) ? "failed" : "completed");
  line["code"] = code.empty() ? Json(nullptr) : Json(code);
  if (code.empty()) {
    line["language"] = nullptr;
  } else {
    // Anything other than "bash", in whatever letter case, is labelled python, a missing runtime
    // included.
    line["language"] = text::ascii_lower(str(p, "runtime")) == "bash" ? "bash" : "python";
  }
  std::string output;
  std::optional<std::pair<Json, std::string>> shown = general_skill_output(p, phase);
  if (shown) output = trace_payload_text(shown->first);
  line["collapsible"] = !code.empty() || !output.empty();
  // A non-empty output implies that shown is set, which makes reading its title below valid. The
  // language follows from whether the finished text parses as JSON.
  if (!output.empty()) {
    line["output"] = output;
    line["outputLanguage"] = json::try_parse(output) ? "json" : "text";
    line["outputTitle"] = shown->second;
  }
  // The icon is chosen here from the phase; add_icon later leaves a line that already has one
  // untouched.
  if (code_phase) {
    line["icon"] = "generated";
  } else if (phase.starts_with("reflection_") || phase.starts_with("repair_planning")) {
    line["icon"] = "loading";
  } else {
    line["icon"] = "advance";
  }
  return line;
}

std::string skill_state_label(std::string_view state, const Json& p) {
  // The entry's own state outranks the decision of the whole row, so a suspended skill keeps its
  // label even when the row starts another skill.
  if (state == "suspended") return "挂起SOP";
  if (state == "pending") return "等待SOP";
  const std::string decision = str(p, "runtimeDecision");
  if (decision == "start_skill" || decision == "start_new_task") return "选择SOP";
  if (decision == "suspend_current_and_start_new_skill") return "切换SOP";
  // Answering and then resuming counts as a switch only between two different known skills. With
  // the same skill on both sides, or one of them missing, control falls through to "推进SOP".
  if (decision == "answer_chitchat_then_resume" || decision == "answer_related_question_then_resume") {
    const std::string from = str(p, "fromSkillId");
    const std::string to = str(p, "toSkillId");
    if (!from.empty() && !to.empty() && from != to) return "切换SOP";
  }
  if (decision == "exit_current_skill") return "恢复SOP";
  return "推进SOP";
}

std::vector<Json> skill_state_lines(const Json& p) {
  std::vector<Json> lines;
  const Json& entries = field(p, "currentSkills");
  if (!entries.is_array()) return lines;
  std::size_t position = 0;
  for (const Json& entry : entries) {
    // The position advances for skipped entries too, so it stays the index within the payload's
    // list and not the number of lines made so far.
    const std::size_t index = position++;
    if (!entry.is_object()) continue;
    const std::string id = str(entry, "skillId");
    if (id.empty()) continue;
    std::string name = str(entry, "name");
    if (name.empty()) name = id;
    std::string state = str(entry, "state");
    if (state.empty()) state = "active";
    const std::string step = str(entry, "stepId");
    // The step, or else the position, completes the id: skill "s1" at step "pay" gives
    // "skill_state_s1_active_pay". skill_move_line builds ids of the same form, so a move to that
    // step replaces this line.
    const std::string key = step.empty() ? std::to_string(index) : step;
    lines.push_back(make_line(
        "skill_state_" + id + "_" + state + "_" + key, "skill", skill_state_label(state, p) + " " + name,
        step.empty() ? Json(nullptr) : Json("当前步骤 " + step), state == "suspended" ? "completed" : "running"));
  }
  return lines;
}

std::optional<Json> skill_move_line(const db::AgentEvent& row, const Json& p, const std::optional<std::string>& hint,
                                    const SkillNames& names) {
  const std::string from_skill = str(p, "from_skill_id");
  const std::string to_skill = str(p, "to_skill_id");
  const std::string from_step = str(p, "from_step_id");
  const std::string to_step = str(p, "to_step_id");
  // A step change that changes neither skill nor step adds no line. Started and resumed rows are
  // shown even when both sides are equal.
  if (row.event_type == "skill_step_changed" && from_skill == to_skill && from_step == to_step) return std::nullopt;
  // The target skill comes first, then the source, then the hint gathered from earlier rows.
  // Without any of them there is nothing to name and no line is made.
  std::string skill = !to_skill.empty() ? to_skill : from_skill;
  if (skill.empty() && hint) skill = *hint;
  if (skill.empty()) return std::nullopt;
  // The target step is preferred, then the source step. The last resort "0" equals the position
  // key that skill_state_lines gives a first entry without a step.
  const std::string key = !to_step.empty() ? to_step : (!from_step.empty() ? from_step : std::string("0"));
  const std::string label = row.event_type == "skill_started"   ? "选择SOP"
                            : row.event_type == "skill_resumed" ? "恢复SOP"
                                                                : "推进SOP";
  const std::string from_part =
      !from_skill.empty() && from_skill != to_skill ? "from " + skill_name(names, from_skill) : "";
  return make_line("skill_state_" + skill + "_active_" + key, "skill", label + " " + skill_name(names, skill),
                   detail_of({from_part, to_step.empty() ? "" : "step " + to_step}), "completed");
}

Json step_result_line(const Json& p) {
  const Json& call = field(p, "tool_call");
  std::string tool;
  if (call.is_object()) tool = first_of(call, {"name", "tool_name"});
  const Json& query = field(p, "knowledge_query");
  std::string query_part;
  if (query.is_object()) query_part = str(query, "query");
  const std::string next = str(p, "next_step_id");
  std::vector<std::string> parts{next.empty() ? "" : "下一节点 " + next,
                                 query_part.empty() ? "" : "查询：" + query_part};
  // The reply is shown, shortened, only when the step asked for neither a tool nor knowledge;
  // otherwise the call or the query explains the step.
  if (tool.empty() && query_part.empty()) parts.push_back(text::head(str(p, "reply"), 80));
  Json detail = detail_of(parts);
  // A tool call outranks a knowledge query when a result holds both; the query then still appears
  // in the detail. Both kinds stay running because the work they ask for has only been decided on.
  if (!tool.empty()) {
    return make_line("decision_step_tool_" + tool, "decision", "决定调用工具 " + tool, std::move(detail), "running");
  }
  if (!query_part.empty()) {
    return make_line("decision_step_knowledge", "decision", "决定查询知识库", std::move(detail), "running");
  }
  return make_line("decision_step_result", "decision", next.empty() ? "完成步骤判断" : "决定下一步", std::move(detail),
                   "completed");
}

std::vector<Json> stream_status_lines(const Json& p) {
  const std::string phase = str(p, "phase");
  const std::string given = str(p, "text");
  const auto text_or = [&](std::string_view fallback) { return given.empty() ? std::string(fallback) : given; };
  // These phases carry nothing to show: an empty list leaves the trace as it was.
  if (phase.empty() || phase == "received" || phase == "responding") return {};
  if (phase == "scheduled_task_intent") {
    // The phase itself serves as the id in the three scheduled-task branches.
    // scheduled_task_trace_lines uses the same ids, so the lines of a created draft replace these
    // provisional ones.
    return {make_line(phase, "decision", text_or("识别定时任务需求"), "用户选择了创建定时任务模式", "running")};
  }
  if (phase == "scheduled_task_parse")
    return {make_line(phase, "decision", text_or("解析执行计划"), nullptr, "running")};
  if (phase == "scheduled_task_draft") {
    return {make_line(phase, "decision", text_or("生成定时任务草案"), optional_text(scheduled_task_trace_detail(p)),
                      "running")};
  }
  // Shares its id with the line of router_decision_created, which later replaces this one with the
  // intent found.
  if (phase == "routing") return {make_line("decision_router", "decision", "判断意图", nullptr, "running")};
  if (phase == "error") {
    // The same code or type gives an error_occurred row the same id, so an error reported both
    // ways is shown once. Without either, this id is "error_status" and the two lines stay apart.
    std::string id = first_of(p, {"code", "error_type"});
    return {make_line("error_" + (id.empty() ? std::string("status") : id), "decision", error_trace_text(p),
                      optional_text(error_trace_detail(p).value_or("")), "failed")};
  }
  if (phase == "stepping") {
    std::string reason = str(p, "repair_reason");
    if (reason.empty()) reason = "main";
    std::string id = "decision_stepping_" + reason;
    const Json& iteration = field(p, "iteration");
    // The iteration keeps repeated passes apart. A repair_reason of "tool_continuation" at
    // iteration 2 gives "decision_stepping_tool_continuation_2", the id that the agent-loop rows
    // use to complete this line.
    if (iteration.is_number() || iteration.is_string()) id += "_" + json::value_text(iteration);
    return {make_line(std::move(id), "decision", reason == "main" ? "决定下一步" : "重新分析", nullptr, "running")};
  }
  if (phase == "reflecting") return {make_line("reflection", "decision", "正在反思", nullptr, "running")};
  if (one_of(kKnowledgePhases, phase)) {
    const std::string query = query_text(p);
    Json detail =
        detail_of({query.empty() ? "" : "查询：" + query, count_text(p, "selected_count", "命中知识图谱 ", " 个"),
                   count_text(p, "candidate_count", "候选 ", " 个"), count_text(p, "chunk_count", "读取 ", " 个片段"),
                   count_text(p, "evidence_count", "整理 ", " 条证据")});
    // An evidence pack, "okf_only" and the phases that found nothing, such as "no_documents", end
    // the lookup. The other phases leave the line running until a later row or the end of the turn
    // completes it.
    const bool done = phase == "evidence_pack" || phase == "okf_only" || phase.starts_with("no_");
    return {make_line(knowledge_id(p), "knowledge", text_or("检索知识库"), std::move(detail),
                      done ? "completed" : "running")};
  }
  // A tool phase without a tool name falls through to the general line at the end, under the id
  // "decision_status_tool".
  if (phase == "tool") {
    const std::string tool = str(p, "tool_name");
    if (!tool.empty()) {
      const std::string call = str(p, "tool_call_id");
      return {make_line("tool_" + (call.empty() ? tool : call), "tool", "正在调用 " + tool, nullptr, "running")};
    }
  }
  // Phases not handled above are still shown, with the given text or else the phase name, and each
  // distinct phase has one line per turn.
  return {make_line("decision_status_" + phase, "decision", text_or(phase), nullptr, "running")};
}

std::vector<Json> row_lines(const db::AgentEvent& row, const std::optional<std::string>& hint,
                            const SkillNames& names) {
  const Json empty = Json::object();
  // A payload that is not an object is treated as an empty one, so the branches below work with
  // their fallbacks instead of testing for it each time.
  const Json& p = row.payload_json.is_object() ? row.payload_json : empty;
  const std::string& type = row.event_type;
  if (type == "stream_status") return stream_status_lines(p);
  if (type == "stream_cancelled") {
    return {make_line("generation_stopped", "decision", "用户已停止生成", nullptr, "completed")};
  }
  if (type == "stream_interrupted") {
    return {make_line("generation_interrupted", "thinking", error_trace_text(p, true),
                      optional_text(error_trace_detail(p).value_or("")), "failed")};
  }
  if (type == "general_skill_selected" || type == "general_skill_intent_checked") {
    const std::string name = first_of(p, {"skill_name", "skill_slug"});
    const bool selected = type == "general_skill_selected";
    return {make_line((selected ? "general_skill_selected_" : "general_skill_intent_") + row.id,
                      selected ? "skill" : "decision", words({selected ? "选择通用技能" : "判断意图", name}),
                      optional_text(str(p, "reason")), "completed")};
  }
  if (type == "general_skill_trace") {
    // The replying phase is not shown as a step of the skill.
    if (str(p, "phase") == "replying") return {};
    return {general_skill_trace_line(row, p)};
  }
  if (type == "general_skill_run_finished") {
    const bool ok = json::truthy(field(p, "success"));
    return {make_line("general_skill_finished_" + row.id, "skill", ok ? "通用技能运行完成" : "通用技能运行失败",
                      optional_text(str(p, "skill_slug")), ok ? "completed" : "failed")};
  }
  if (type == "skill_state") return skill_state_lines(p);
  if (type == "scheduled_task_draft_created") return scheduled_task_trace_lines(p);
  if (type == "router_decision_created") {
    const std::string intent = str(p, "user_intent");
    return {make_line("decision_router", "decision", intent.empty() ? std::string("完成SOP判断") : "判断意图 " + intent,
                      optional_text(str(p, "reason")), "completed")};
  }
  if (type == "step_result") return {step_result_line(p)};
  if (type == "skill_started" || type == "skill_resumed" || type == "skill_step_changed") {
    std::optional<Json> line = skill_move_line(row, p, hint, names);
    if (!line) return {};
    return {*std::move(line)};
  }
  if (type == "skill_completed") {
    return {make_line("skill_" + row.id, "skill", words({"完成SOP", skill_name(names, str(p, "skill_id"))}),
                      optional_text(str(p, "reason")), "completed")};
  }
  if (type == "tool_call_started") {
    const std::string name = str(p, "name");
    if (name.empty()) return {};
    const std::string call = str(p, "tool_call_id");
    // Later rows with the same call id replace this line. Without a call id the tool name stands
    // in, so repeated calls of one tool within a turn then share a single line.
    return {make_line("tool_" + (call.empty() ? name : call), "tool", "调用工具 " + name, nullptr, "running")};
  }
  if (type == "knowledge_query_started") {
    // The result row must carry the same query for knowledge_id to give the same id; otherwise
    // this line stays beside it and is completed only when the turn ends.
    Json line = make_line(knowledge_id(p), "knowledge", "查询业务资料", optional_text(query_text(p)), "running");
    line["phase"] = "query";
    return {line};
  }
  if (type == "knowledge_result" || type == "knowledge_query_finished") {
    std::vector<std::string> parts;
    // Each call appends one part, so the order of the calls below is the order of the text. An
    // empty or missing list adds an empty part that detail_of drops, so zeros are not shown here,
    // unlike in count_text.
    const auto count = [&](std::string_view key, std::string_view before, std::string_view after) {
      const std::size_t n = list_size(p, key);
      parts.push_back(n == 0 ? std::string() : std::string(before) + std::to_string(n) + std::string(after));
    };
    count("selected_concepts", "命中 Wiki ", " 个");
    count("selected_buckets", "展开 ", " 个知识桶");
    count("chunks", "读取 ", " 个片段");
    count("evidence_pack", "生成 ", " 条引用候选");
    Json detail = detail_of(parts);
    Json line =
        make_line(knowledge_id(p), "knowledge", "读取业务资料", detail.is_null() ? Json("") : detail, "completed");
    line["phase"] = "result";
    return {line};
  }
  if (type == "tool_result") {
    const Json& content = field(p, "content");
    std::string raw = first_of(p, {"rawToolName", "toolId"});
    if (raw.empty() && content.is_object()) raw = str(content, "tool_name");
    std::string display = str(p, "toolName");
    if (display.empty()) display = raw;
    const std::string call = str(p, "toolCallId");
    // The call id "c1" gives "tool_c1", the id of the started line, so the outcome replaces it.
    // The fallbacks are the raw tool name and then the row id, never the display name, which may
    // differ from the name used at the start.
    const std::string id = "tool_" + (!call.empty() ? call : (!raw.empty() ? raw : row.id));
    const Json& success = field(p, "success");
    // An explicit success value decides; only when it is null does isError count. {"success":
    // false} is a failure even without isError.
    const bool failed = success.is_null() ? json::truthy(field(p, "isError")) : !json::truthy(success);
    return {make_line(id, "tool", words({failed ? "工具调用失败" : "调用工具", display}), tool_trace_detail(content),
                      failed ? "failed" : "completed")};
  }
  if (type == "tool_call_finished") {
    const std::string name = str(p, "tool_name");
    std::string id = str(p, "tool_call_id");
    if (id.empty()) id = !name.empty() ? name : row.id;
    const bool ok = json::truthy(field(p, "success"));
    return {make_line("tool_" + id, "tool", words({ok ? "调用工具" : "工具调用失败", name}), tool_trace_detail(p),
                      ok ? "completed" : "failed")};
  }
  if (type == "agent_loop_continued" || type == "agent_loop_completed") {
    const std::string iteration = str(p, "iteration");
    // With an iteration this completes the matching stepping line. Without one the row id keeps
    // separate loop rows from replacing each other.
    const std::string id = "decision_stepping_tool_continuation_" + (iteration.empty() ? row.id : iteration);
    std::string detail = "判断无需继续调用工具";
    if (type == "agent_loop_continued") detail = words({"决定继续调用工具", str(p, "target_tool_name")});
    return {make_line(id, "decision", "重新分析执行动作", detail, "completed")};
  }
  if (type == "reflection_decision" || type == "reflection_decision_created") {
    // The reflection rows and the reflecting phase share one fixed id, so a turn shows only its
    // latest reflection state, at the place where the first one appeared.
    return {make_line("reflection", "decision", json::truthy(field(p, "needs_retry")) ? "反思后继续尝试" : "反思通过",
                      reflection_trace_detail(p), "completed")};
  }
  if (type == "reflection_skipped") {
    return {make_line("reflection", "decision", "反思已关闭", optional_text(str(p, "reason")), "completed")};
  }
  if (type == "reflection_retry_started") {
    std::string target = str(p, "target_tool_name");
    // The tool's name is preferred, then the skill's. When both are missing, the trim below
    // removes the blank left after the label.
    if (target.empty()) target = skill_name(names, str(p, "target_skill_id"));
    const std::string what = str(p, "mode") == "tool" ? "重试工具" : "重试SOP";
    return {make_line("reflection", "decision", text::trim(what + " " + target), optional_text(str(p, "reason")),
                      "completed")};
  }
  if (type == "error_occurred") {
    std::string id = first_of(p, {"code", "error_type"});
    if (id.empty()) id = row.id;
    return {make_line("error_" + id, "decision", error_trace_text(p), optional_text(error_trace_detail(p).value_or("")),
                      "failed")};
  }
  // Other event types add no line. They still matter to the caller, which reads hints and turn
  // ends from the row itself.
  return {};
}

void add_icon(Json& line, const db::AgentEvent& row) {
  // Lines that chose an icon while being built, as general-skill lines do, keep it.
  if (line.contains("icon")) return;
  const std::string& type = row.event_type;
  const std::string phase = type == "stream_status" ? str(row.payload_json, "phase") : std::string();
  std::string icon;
  // The event type is looked at before the line's kind, because the kind "decision" alone cannot
  // tell a routing judgement from an ordinary step; that kind would end as "advance".
  if (type == "router_decision_created" || type == "general_skill_intent_checked" ||
      (type == "stream_status" && (phase == "routing" || phase == "scheduled_task_intent"))) {
    icon = "judge";
  } else if (one_of(kLoadingIconTypes, type)) {
    icon = "loading";
  } else {
    const std::string kind = json::get_string(line, "kind");
    icon = kind == "tool" ? "tool" : kind == "code" ? "generated" : kind == "thinking" ? "loading" : "advance";
  }
  line["icon"] = icon;
}

std::string time_text(Timestamp t) { return timefmt::to_iso(t); }

// One turn while it is being built. completed_at is null as long as the turn is unfinished, and
// put_line and finish test for that. The hint holds the skill last named in this turn and is not
// part of the output.
struct Trace {
  std::string turn_id;
  Json user_message_id;
  std::string started_at;
  Json completed_at;
  std::vector<Json> lines;
  std::optional<std::string> hint;
};

void put_line(Trace& trace, Json line) {
  // A row may arrive after its turn has ended. Its running line is stored as completed, since no
  // later event is bound to close it.
  if (!trace.completed_at.is_null() && json::get_string(line, "state") == "running") line["state"] = "completed";
  const std::string id = json::get_string(line, "id");
  for (Json& existing : trace.lines) {
    if (json::get_string(existing, "id") == id) {
      // The new line takes the old one's place in the list but none of its fields: a detail or
      // phase that only the earlier line had is gone.
      existing = std::move(line);
      return;
    }
  }
  trace.lines.push_back(std::move(line));
}

void finish(Trace& trace, const std::string& at) {
  // The first completion time stands, so calling this again for an ended turn does not move its
  // end. The lines are swept either way. Failed lines keep their state.
  if (trace.completed_at.is_null()) trace.completed_at = at;
  for (Json& line : trace.lines) {
    if (json::get_string(line, "state") == "running") line["state"] = "completed";
  }
}

std::optional<std::string> hint_from_row(const db::AgentEvent& row) {
  const Json& p = row.payload_json;
  std::string skill;
  if (row.event_type == "skill_started" || row.event_type == "skill_resumed" ||
      row.event_type == "skill_step_changed") {
    // The target skill is where later rows happen, so it is tried before the source.
    skill = first_of(p, {"to_skill_id", "from_skill_id"});
  } else if (row.event_type == "skill_completed") {
    skill = str(p, "skill_id");
  } else if (row.event_type == "reflection_decision_created") {
    skill = str(p, "target_skill_id");
  }
  // No skill found gives nullopt, which tells the caller to keep the hint it already has.
  if (skill.empty()) return std::nullopt;
  return skill;
}

// An error, a cancellation or an interruption closes the turn just as an answer does.
bool ends_turn(std::string_view type) {
  return type == "assistant_message_created" || type == "error_occurred" || type == "stream_cancelled" ||
         type == "stream_interrupted";
}

}  // namespace

// ---- scheduled-task drafts ----

std::string format_scheduled_task_schedule(const Json& schedule_type, const Json& schedule) {
  const Json empty = Json::object();
  const Json& s = schedule.is_object() ? schedule : empty;
  std::string type = schedule_type.is_string() ? text::trim(schedule_type.get<std::string>()) : std::string();
  std::string time = str(s, "time");
  if (time.empty()) time = kDefaultTaskTime;
  if (type == "once") {
    const std::string run_at = str(s, "run_at");
    return "一次性 " + (run_at.empty() ? std::string("待确认时间") : run_at);
  }
  if (type == "weekly") {
    std::vector<std::string> labels;
    const Json& days = field(s, "weekdays");
    if (days.is_array()) {
      for (const Json& item : days) {
        const std::string digits = text::trim(json::value_text(item));
        // The text must be all digits, which drops "-1", "1.5" and words instead of failing on
        // them.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          continue;
        }
        // Keeps the number short enough for std::stoi, which throws when a value does not fit an
        // int.
        if (digits.size() > 2) continue;
        const int value = std::stoi(digits);
        // Numbers beyond 6 are dropped: the weekdays [0, "2", 9] at "08:30" give "每周 周一、周三 08:30".
        // The labels keep the order and the repeats of the input.
        if (value >= 0 && value <= 6) labels.emplace_back(kWeekdayLabels[static_cast<std::size_t>(value)]);
      }
    }
    // A weekly schedule without one usable weekday is shown as Monday, so the text is never
    // missing its day.
    if (labels.empty()) labels.emplace_back(kWeekdayLabels[0]);
    return "每周 " + text::join(labels, "、") + " " + time;
  }
  if (type == "monthly") {
    std::string day = str(s, "day_of_month");
    if (day.empty()) day = "1";
    return "每月 " + day + " 号 " + time;
  }
  // An unknown or missing type is described as daily, at the given time or the default one.
  return "每天 " + time;
}

std::string scheduled_task_trace_detail(const Json& draft) {
  const Json empty = Json::object();
  const Json& d = draft.is_object() ? draft : empty;
  // The last part is fixed text, so the detail always says that the draft awaits confirmation.
  // Without a title it starts with the schedule.
  const Json detail =
      detail_of({str(d, "title"), format_scheduled_task_schedule(field(d, "schedule_type"), field(d, "schedule")),
                 "等待确认后启用"});
  return detail.is_null() ? std::string() : detail.get<std::string>();
}

std::vector<Json> scheduled_task_trace_lines(const Json& draft, std::string_view state) {
  const Json empty = Json::object();
  const Json& d = draft.is_object() ? draft : empty;
  // The first two steps are finished by the time a draft exists, so they are completed; the
  // caller's state applies to the draft line alone.
  std::vector<Json> lines{
      make_line("scheduled_task_intent", "decision", "识别定时任务需求", "用户选择了创建定时任务模式", "completed"),
      make_line("scheduled_task_parse", "decision", "解析执行计划",
                "计划：" + format_scheduled_task_schedule(field(d, "schedule_type"), field(d, "schedule")),
                "completed"),
      make_line("scheduled_task_draft", "decision", "生成定时任务草案", scheduled_task_trace_detail(d), state)};
  return lines;
}

// ---- lines of one row ----

std::string error_trace_text(const Json& payload, bool interrupted) {
  const std::string code = str(payload, "code");
  // A model failure is named even for an interrupted stream. For an interruption with another code
  // the text stays general, and the code appears only in the detail.
  if (code == "LLM_ERROR") return "模型调用失败";
  if (interrupted) return "响应生成中断";
  if (!code.empty()) return "执行失败 " + code;
  const std::string type = str(payload, "error_type");
  if (!type.empty()) return "执行失败 " + type;
  return "执行失败";
}

std::optional<std::string> error_trace_detail(const Json& payload) {
  // The code and the type are kept beside the message, and of message, reason and text only the
  // first non-blank one is used. The joined text is then cut to the limit, so an overlong message
  // loses its end first.
  const Json detail =
      detail_of({str(payload, "code"), str(payload, "error_type"), first_of(payload, {"message", "reason", "text"})});
  if (detail.is_null()) return std::nullopt;
  return text::head(detail.get<std::string>(), kTraceErrorDetailCharLimit);
}

std::string trace_payload_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // A string that itself holds JSON is parsed and laid out with indentation; one that does not
    // parse is returned unchanged, its whitespace included.
    if (std::optional<Json> parsed = json::try_parse(s)) return json::dump_pretty(*parsed, 2);
    return s;
  }
  return json::dump_pretty(value, 2);
}

std::vector<Json> event_trace_lines(const db::AgentEvent& row, const std::optional<std::string>& hint,
                                    const SkillNames& skill_names) {
  std::vector<Json> lines = row_lines(row, hint, skill_names);
  // Icons are added after all lines are built, because the choice needs both the finished line and
  // the row it came from.
  for (Json& line : lines) add_icon(line, row);
  return lines;
}

// ---- the traces of a session ----

Json build_turn_traces(const std::vector<db::AgentEvent>& rows, const std::vector<db::Message>& messages,
                       const SkillNames& skill_names) {
  std::vector<Trace> traces;
  // Holds positions and not pointers, since traces may move its elements when it grows.
  std::map<std::string, std::size_t, std::less<>> by_id;
  // The turn most recently opened and not yet ended. It alone may stay unfinished when the rows
  // run out.
  std::optional<std::size_t> open;
  for (const db::AgentEvent& row : rows) {
    const Json& p = row.payload_json;
    if (row.event_type == "user_message_received") {
      std::string id = first_of(p, {"message_id", "user_message_id"});
      Trace trace;
      trace.user_message_id = id.empty() ? Json(nullptr) : Json(id);
      // Without a message id the row's own id identifies the turn, so later rows join it only if
      // they name that id.
      trace.turn_id = id.empty() ? row.id : id;
      trace.started_at = time_text(row.created_at);
      trace.completed_at = nullptr;
      // A message id seen before restarts its turn: the lines gathered so far are discarded, and
      // the trace keeps its position in the list.
      if (auto it = by_id.find(trace.turn_id); it != by_id.end()) {
        traces[it->second] = std::move(trace);
        open = it->second;
      } else {
        by_id[trace.turn_id] = traces.size();
        open = traces.size();
        traces.push_back(std::move(trace));
      }
      continue;
    }
    const std::string turn_id = first_of(p, {"turn_id", "user_message_id"});
    auto it = turn_id.empty() ? by_id.end() : by_id.find(turn_id);
    // A row that names no turn, or one not opened before it, is dropped, so a turn's opening row
    // must come before the rows that belong to it.
    if (it == by_id.end()) continue;
    // This reference stays valid for the rest of the pass because nothing is added to traces after
    // it.
    Trace& trace = traces[it->second];
    if (row.event_type == "router_decision_created") {
      // The router's target is taken before the row's lines are built, while hint_from_row is
      // applied after them. A skill row without ids thus falls back on what earlier rows said.
      const std::string target = str(p, "target_skill_id");
      if (!target.empty()) trace.hint = target;
    }
    for (Json& line : event_trace_lines(row, trace.hint, skill_names)) put_line(trace, std::move(line));
    if (std::optional<std::string> skill = hint_from_row(row)) trace.hint = std::move(skill);
    if (ends_turn(row.event_type)) {
      finish(trace, time_text(row.created_at));
      // The end of an older turn must not close the one opened since, so the positions are
      // compared first.
      if (open && *open == it->second) open.reset();
    }
  }
  // Every turn but the open one is over, even if no ending row was seen. It gets the time of the
  // last row unless it already has an end, and its running lines are completed.
  if (!rows.empty()) {
    const std::string last = time_text(rows.back().created_at);
    for (std::size_t i = 0; i < traces.size(); ++i) {
      if (open && *open == i) continue;
      finish(traces[i], last);
    }
  }
  // Drafts answered without rows of their own.
  const db::Message* previous_user = nullptr;
  for (const db::Message& message : messages) {
    if (message.role == "user") {
      previous_user = &message;
      continue;
    }
    if (message.role != "assistant" || previous_user == nullptr) continue;
    const Json& draft = json::member(message.metadata_json, "scheduled_task_draft");
    // A turn already built from rows is left alone. Because the new turn is entered into by_id
    // below, a second assistant draft after the same user message adds no further trace.
    if (!draft.is_object() || by_id.count(previous_user->id) > 0) continue;
    Trace trace;
    trace.turn_id = previous_user->id;
    trace.user_message_id = previous_user->id;
    trace.started_at = time_text(previous_user->created_at);
    trace.completed_at = time_text(message.created_at);
    trace.lines = scheduled_task_trace_lines(draft, "completed");
    // These lines do not pass through event_trace_lines, so their icon has to be set here.
    for (Json& line : trace.lines) line["icon"] = "advance";
    by_id[trace.turn_id] = traces.size();
    traces.push_back(std::move(trace));
  }
  // Traces built from messages were appended last and must be moved to their place in time. The
  // comparison is on the time text; equal times keep the order in which the traces were added.
  std::stable_sort(traces.begin(), traces.end(),
                   [](const Trace& a, const Trace& b) { return a.started_at < b.started_at; });
  Json out = Json::array();
  for (Trace& trace : traces) {
    Json lines = Json::array();
    // The lines are moved out, so the traces must not be read again after this loop.
    for (Json& line : trace.lines) lines.push_back(std::move(line));
    out.push_back(Json{{"turn_id", trace.turn_id},
                       {"user_message_id", trace.user_message_id},
                       {"started_at", trace.started_at},
                       {"completed_at", trace.completed_at},
                       {"lines", std::move(lines)}});
  }
  return out;
}

}  // namespace quorvia::core
