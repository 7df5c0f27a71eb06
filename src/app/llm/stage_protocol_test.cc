/*
 * Pins down the exact text and structure that the stage protocol produces. Most checks build a
 * StagePayloadArgs, pass it through stage_payload and then either render it and compare sections,
 * or inspect the payload itself. The contracts are compared as dumped strings, so key order counts
 * as much as wording. The prompt tests write files into a temporary resource folder, except the
 * last one, which reads the real resource folder and needs it to be reachable from the test run.
 */
#include "app/llm/stage_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/testing/temp_dir.h"

namespace quorvia::llm {
namespace {

// The production constant has internal linkage, so the tests hold a copy. Changing only one of the
// two makes the byte-for-byte test fail.
constexpr std::string_view kThinking =
    "保留完成当前阶段所需的简短思考；不要复述上下文、逐字段展开检查、罗列无关备选方案或反复验证已明确的信息。"
    "得到可靠结论后立即按输出约束作答。";

// Builds the nesting from which the turn time is read, metadata.current_turn_time. An empty time
// still creates the key, which exercises the empty-value fallback rather than the missing-key one.
std::shared_ptr<Json> context_with_time(std::string time) {
  auto context = std::make_shared<Json>(Json::object());
  (*context)["messages"] = Json::array();
  (*context)["metadata"] = Json::object();
  (*context)["metadata"]["current_turn_time"] = std::move(time);
  return context;
}

// All records share one id, so a test that expects several lines also shows that duplicates are
// recognised by content and not by id.
Json memories(std::initializer_list<std::string> contents) {
  Json list = Json::array();
  for (const std::string& content : contents) {
    Json record = Json::object();
    record["id"] = "mem";
    record["content"] = content;
    list.push_back(std::move(record));
  }
  return list;
}

// One section of a rendering: the text between the label's line and the next blank line.
std::string section(const std::string& rendered, const std::string& label) {
  // The line break is part of the search, so a label counts only where it ends its line. The first
  // match wins.
  const std::size_t start = rendered.find(label + "\n");
  // No case expects this text, so an absent label shows up as an ordinary mismatch.
  if (start == std::string::npos) return "<missing>";
  const std::size_t from = start + label.size() + 1;
  const std::size_t end = rendered.find("\n\n", from);
  // The last section has no blank line after it and runs to the end. A section whose own text held
  // a blank line would be cut there.
  return rendered.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST(StageProtocolTest, RendersEveryMarkedSectionByteForByte) {
  StagePayloadArgs args;
  args.phase = "Router";
  // The blanks around the message, the inner run in the memory and the line breaks in the
  // instructions must all be gone from the expected text.
  args.user_message = "  帮我查订单  ";
  args.conversation_context = context_with_time("2026-12-15 14:30");
  args.memory_context = memories({"喜欢   美式咖啡"});
  args.instructions = "\n  只判断意图。 \n";
  args.stage_data = Json::object();
  args.stage_data["active_task"] = "订单查询";
  args.output_contract = Json::object();
  args.output_contract["decision"] = "answer_only | clarify";

  // Starts from a std::string because two string literals cannot be added. Sections are parted by
  // one blank line, and nothing follows the last one.
  const std::string expected = std::string("用户记忆：\n- 喜欢 美式咖啡\n\n") + "本轮时间：\n2026-12-15 14:30\n\n" +
                               "本轮用户输入：\n帮我查订单\n\n" + "当前阶段：\nRouter\n\n" + "思考要求：\n" +
                               std::string(kThinking) + "\n\n" + "阶段规则：\n只判断意图。\n\n" +
                               "当前阶段独有内容：\n{\"active_task\":\"订单查询\"}\n\n" +
                               "输出约束：\n{\"decision\":\"answer_only | clarify\"}";
  const Payload payload = stage_payload(args);
  EXPECT_EQ(render_stage_user_message(payload), expected);

  // Without the turn header the text is exactly the tail that starts at the phase section.
  const std::string tail = render_stage_user_message(payload, /*include_turn_header=*/false);
  EXPECT_TRUE(tail.starts_with("当前阶段：\nRouter\n\n"));
  // Guards the order of the sections: a turn section moved behind the phase would break this
  // suffix relation.
  EXPECT_EQ(tail, expected.substr(expected.find("当前阶段：")));
}

// One row of the table below: setup changes the default arguments, and the section under label
// must then equal expected.
struct RenderCase {
  const char* name;
  std::function<void(StagePayloadArgs&)> setup;
  const char* label;
  std::string expected;
};

// Each row checks a single section, so a failure points at one rule and is not blurred by
// unrelated parts of the text.
TEST(StageProtocolTest, RenderingEdgeCases) {
  const RenderCase cases[] = {
      {"memories are not given to the step agent",
       [](StagePayloadArgs& a) {
         a.phase = "Step Agent";
         // The record is valid, so the expected "无" can only come from the phase not being
         // memory-enabled.
         a.memory_context = memories({"A"});
       },
       "用户记忆：", "无"},
      {"router memories are deduplicated after trimming",
       [](StagePayloadArgs& a) {
         a.phase = "Router";
         // The second record collapses to "A", which was already seen, so three records give two
         // lines.
         a.memory_context = memories({"A", "  A  ", "B"});
       },
       "用户记忆：", "- A\n- B"},
      {"runs of blanks collapse before deduplication",
       [](StagePayloadArgs& a) {
         a.phase = "Response Generator";
         // The first two both collapse to "喜欢 茶", and the last two collapse to nothing and are
         // skipped: four records, one line.
         a.memory_context = memories({"喜欢  茶", "喜欢 \t 茶", "", "  "});
       },
       "用户记忆：", "- 喜欢 茶"},
      {"phase match is case-sensitive",
       [](StagePayloadArgs& a) {
         a.phase = "router";
         a.memory_context = memories({"A"});
       },
       "用户记忆：", "无"},
      {"memory given as text is trimmed",
       [](StagePayloadArgs& a) {
         a.phase = "Router";
         // A text is not a record, so it gets no "- " in front and is trimmed at its ends only.
         a.memory_context = "  记得用户姓王 ";
       },
       "用户记忆：", "记得用户姓王"},
      {"context without metadata",
       [](StagePayloadArgs& a) { a.conversation_context = std::make_shared<Json>(Json::object()); }, "本轮时间：",
       "未提供"},
      {"empty turn time", [](StagePayloadArgs& a) { a.conversation_context = context_with_time(""); }, "本轮时间：",
       "未提供"},
      {"blank user message", [](StagePayloadArgs& a) { a.user_message = "  "; }, "本轮用户输入：", "（空）"},
      {"missing phase", [](StagePayloadArgs& a) { a.phase = ""; }, "当前阶段：", "未指定"},
      {"empty values are dropped bottom-up, 0 and false stay",
       [](StagePayloadArgs& a) {
         // m becomes {} once its null is dropped and then goes itself. In n, {} and "" go, [[]]
         // shrinks to [] and goes, and the emptied n follows. Only z and f are left, in their
         // original order.
         a.stage_data = Json::parse(R"({"e":"","l":[],"m":{"only":null},"z":0,"f":false,"n":[{},"",[[]]]})");
       },
       "当前阶段独有内容：", R"({"z":0,"f":false})"},
      {"no stage data at all", [](StagePayloadArgs& a) { a.stage_data = Json::object(); }, "当前阶段独有内容：", "{}"},
      {"a contract given as text is sent unchanged",
       [](StagePayloadArgs& a) { a.output_contract = "直接输出回复正文，不要 JSON。"; }, "输出约束：",
       "直接输出回复正文，不要 JSON。"},
      {"an empty contract mapping renders {}", [](StagePayloadArgs& a) { a.output_contract = Json::object(); },
       "输出约束：", "{}"},
      {"stage data replaces the user message",
       [](StagePayloadArgs& a) {
         a.user_message = "原话";
         a.stage_data = Json::object();
         // The merged entry wins over the "原话" given in the arguments, and the section follows the
         // payload's value.
         a.stage_data["user_message"] = "改写后的问题";
       },
       "本轮用户输入：", "改写后的问题"},
  };
  for (const RenderCase& c : cases) {
    StagePayloadArgs args;
    args.phase = "Router";
    args.user_message = "你好";
    args.conversation_context = context_with_time("2026-12-15 09:00");
    // Runs after the defaults are set, so a row can override any of them and leave the rest alone.
    c.setup(args);
    const std::string rendered = render_stage_user_message(stage_payload(args));
    // The whole rendering is printed with the row's name, since the section alone would not show a
    // misplaced label.
    EXPECT_EQ(section(rendered, c.label), c.expected) << c.name << "\n" << rendered;
  }
}

// Covers the payload before rendering: whose context object it holds, the layout of its header,
// and the replacements for arguments of the wrong shape.
TEST(StageProtocolTest, PayloadSharesTheCallersContextAndToleratesOddShapes) {
  auto context = context_with_time("2026-12-15 09:00");
  StagePayloadArgs args;
  args.phase = "Reflection";
  args.conversation_context = context;
  args.instructions = "  rules  ";
  // The contract stays a mapping inside the header and becomes text at rendering, hence its
  // unquoted place in the dump below.
  args.output_contract = kReflectionOutputSchema;
  const Payload payload = stage_payload(args);
  EXPECT_EQ(payload.conversation_context.get(), context.get());  // the same object, not a copy
  EXPECT_TRUE(payload.is_stage_payload());
  const Json& header = payload.value["_agent_stage"];
  // Keys follow the order in which stage_payload sets them. Reflection is not a memory phase, so
  // "memory" is present but empty.
  EXPECT_EQ(json::dump_compact(header), R"({"phase":"Reflection","instructions":"rules","output_contract":)" +
                                            json::dump_compact(kReflectionOutputSchema) +
                                            R"(,"memory":"","turn_time":"2026-12-15 09:00"})");

  StagePayloadArgs odd;
  odd.conversation_context = std::make_shared<Json>(Json::array({1, 2}));
  // The phase is empty here as well, so the header's memory is already "" without memory_text
  // looking at the number.
  odd.memory_context = 42;
  odd.stage_data = "not a mapping";
  const Payload fallback = stage_payload(odd);
  ASSERT_NE(fallback.conversation_context, nullptr);
  // A list cannot serve as context, so a fresh mapping replaces it. The caller's pointer still
  // refers to its own list.
  EXPECT_NE(fallback.conversation_context.get(), odd.conversation_context.get());
  EXPECT_TRUE(fallback.conversation_context->is_object());
  EXPECT_EQ(fallback.value["_agent_stage"]["turn_time"], "未提供");
  EXPECT_EQ(fallback.value["_agent_stage"]["memory"], "");
}

// The raw literals join into one string without separators. Adding, renaming or moving a schema
// key must be repeated here.
TEST(StageProtocolTest, ContractsAreSentWordForWord) {
  EXPECT_EQ(
      json::dump_compact(kReflectionOutputSchema),
      R"({"action":"pass | retry_tool | try_other_tool | ask_user | revise_step | stop","needs_retry":"boolean",)"
      R"("reason":"string?","target_skill_id":"string?","target_step_id":"string?","target_tool_name":"string?"})");
  EXPECT_EQ(json::dump_compact(kStepAgentOutputSchema),
            R"({"action":"ask_user | clarify | reply | advance | call_tool | query_knowledge | handoff",)"
            R"("reply":"string?","slot_updates":"object","tool_call":{"name":"string","arguments":"object"},)"
            R"("knowledge_query":{"query":"string","reason":"string?","scope":"object?","max_chunks":"integer?",)"
            R"("query_type":"answer | policy_check | tool_discovery | skill_discovery?"},"next_step_id":"string?",)"
            R"("is_step_completed":"boolean","handoff":"boolean?"})");
  EXPECT_EQ(json::dump_compact(kRouterOutputSchema),
            R"({"decision":"continue_active | switch_to_pending | create_pending | update_pending | complete_task | )"
            R"(start_new_task | answer_only | handoff_human | clarify","selected_task_id":"string?",)"
            R"("target_skill_id":"string?","target_step_id":"string?","confidence":"number","user_intent":"string?",)"
            R"("general_intent":"string?","reason":"string?","clarification_question":"string?",)"
            R"("slot_hints":"object?","task_frames":[{"task_id":"string?","status":"pending?",)"
            R"("decision":"start_new_task | continue_active?","target_skill_id":"string","target_step_id":"string?",)"
            R"("user_intent":"string?","slot_hints":"object?"}],"pending_tasks":[{"task_id":"string?",)"
            R"("status":"pending?","decision":"start_new_task | continue_active?","target_skill_id":"string?",)"
            R"("target_step_id":"string?","confidence":"number?","user_intent":"string?","reason":"string?",)"
            R"("slot_hints":"object?"}],"task_updates":[{"task_id":"string","status":"string?",)"
            R"("target_skill_id":"string?","target_step_id":"string?","user_intent":"string?","reason":"string?",)"
            R"("slot_hints":"object?","remove":"boolean?"}]})");
}

TEST(StageProtocolTest, UnifiedPromptIsReadAnewAndTrimmed) {
  testing::TempDir dir("quorvia-prompt");
  // The prompt folder does not exist yet, so this is the missing-file case.
  EXPECT_THROW(unified_system_prompt(dir.path()), std::filesystem::filesystem_error);

  std::filesystem::create_directories(dir / "app/llm/prompts");
  dir.write_file("app/llm/prompts/unified_agent_prompt.md", "\n  第一版  \n\n");
  EXPECT_EQ(unified_system_prompt(dir.path()), "第一版");
  dir.write_file("app/llm/prompts/unified_agent_prompt.md", "第二版\n");
  // The second read sees the new text, which a cache kept between calls would break.
  EXPECT_EQ(unified_system_prompt(dir.path()), "第二版");
}

TEST(StageProtocolTest, PromptFilesAreBareNamesInThePromptFolder) {
  testing::TempDir dir("quorvia-prompt");
  EXPECT_THROW(read_prompt("general_skill_selector_prompt.md", dir.path()), std::filesystem::filesystem_error);
  std::filesystem::create_directories(dir / "app/llm/prompts");
  dir.write_file("app/llm/prompts/general_skill_selector_prompt.md", "选择\n");
  // The line break survives: read_prompt returns the file as it is, and trimming is left to
  // unified_system_prompt.
  EXPECT_EQ(read_prompt("general_skill_selector_prompt.md", dir.path()), "选择\n");
  dir.write_file("secret.md", "x");
  // An empty name, the parent folder, a climbing path, a subfolder and a backslash path. The
  // exception type matters: invalid_argument means that the name was refused, not that a file was
  // not found.
  for (const char* name : {"", "..", "../../secret.md", "sub/x.md", "..\\secret.md"}) {
    EXPECT_THROW(read_prompt(name, dir.path()), std::invalid_argument) << name;
  }
}

TEST(StageProtocolTest, ShippedPromptExists) { EXPECT_FALSE(unified_system_prompt().empty()); }

}  // namespace
}  // namespace quorvia::llm
