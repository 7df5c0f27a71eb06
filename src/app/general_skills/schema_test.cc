/*
 * Pins down how the general-skill records are read and written, using small rows and JSON bodies
 * built in each test. Package tests build a row with skill_row, pass it to the run and API views
 * and compare the files as JSON through file_json. Request and answer tests feed accepted and
 * refused bodies to the readers and check the return value, the values read or the reported issue.
 * Several tests compare key order or the exact serialised text, so reordering a record's fields or
 * a contract's entries makes them fail. The tests share no state.
 */
#include "app/general_skills/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/record.h"
#include "app/common/text.h"

namespace quorvia::general_skills {
namespace {

// Fills only what the package views need; the id, description, times and the rest keep the model's
// defaults until a test sets them. The file list is taken as any JSON, so a test can pass
// malformed entries.
db::GeneralSkill skill_row(Json files) {
  db::GeneralSkill row;
  row.tenant_id = "tenant_a";
  row.slug = "weather";
  row.name = "天气";
  row.skill_markdown = "# 天气\n查询天气";
  row.skill_files_json = std::move(files);
  return row;
}

// Comparing as JSON checks all four members at once and shows an absent optional as null.
Json file_json(const GeneralSkillFile& file) { return rec::to_json(file); }

TEST(GeneralSkillPackageViews, EmptyFileListIsTheSkillMarkdownAlone) {
  const db::GeneralSkill row = skill_row(Json::array());
  const std::int64_t bytes = static_cast<std::int64_t>(row.skill_markdown.size());
  // "# " is 2 bytes, each of the six Chinese characters takes 3, and the line break is 1: 2 + 18 +
  // 1 = 21. A count of characters would give 9.
  ASSERT_EQ(bytes, 21);  // UTF-8 bytes, not characters

  const auto run = run_package_files(row);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(
      file_json(run[0]),
      (Json{{"path", "SKILL.md"}, {"content", row.skill_markdown}, {"size", bytes}, {"mime_type", "text/markdown"}}));

  // Same row, same file, but this view leaves the MIME type unset, so it is written as null.
  const auto read = read_package_files(row);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(file_json(read[0]),
            (Json{{"path", "SKILL.md"}, {"content", row.skill_markdown}, {"size", bytes}, {"mime_type", nullptr}}));
}

// Both views read the same list, so the test shows where they part: the run view judges an entry
// by its cleaned path, the API view by whether it is a valid file record.
TEST(GeneralSkillPackageViews, RunViewCleansPathsAndSkipsEscapingOnesWhileReadViewKeepsTheStoredList) {
  // This is a raw string, so the double backslash reaches the JSON parser as an escape and the
  // stored path holds a single one.
  const Json stored = Json::parse(R"([
    {"path": "../secrets.txt", "content": "x"},
    {"path": "./a//b/", "content": "abc", "mime_type": "text/plain"},
    {"path": "scripts\\run.py"},
    7,
    {"path": "docs/../up.md", "content": "y"},
    {"path": " / ", "content": "z"},
    {"path": "SKILL.md", "content": "说明", "size": 99, "mime_type": "text/markdown"}
  ])");
  const db::GeneralSkill row = skill_row(stored);

  const auto run = run_package_files(row);
  // Of the seven entries, two contain a ".." part, " / " has nothing left after cleaning and 7 is
  // no object, which leaves three in their stored order.
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(file_json(run[0]), (Json{{"path", "a/b"}, {"content", "abc"}, {"size", 3}, {"mime_type", "text/plain"}}));
  // The entry has no content, so the run view takes "" and measures 0 bytes.
  EXPECT_EQ(file_json(run[1]),
            (Json{{"path", "scripts/run.py"}, {"content", ""}, {"size", 0}, {"mime_type", nullptr}}));
  // The content is 6 bytes long, yet the stored 99 is kept: a stored size is not recomputed.
  EXPECT_EQ(file_json(run[2]),
            (Json{{"path", "SKILL.md"}, {"content", "说明"}, {"size", 99}, {"mime_type", "text/markdown"}}));

  // The API shows what is stored, paths as written; only entries that are no package file at all drop out.
  const auto read = read_package_files(row);
  // Here "scripts\run.py" is missing because content is a required field of the record, and 7
  // because it is no object. Paths the run view refuses are listed unchanged.
  std::vector<std::string> paths;
  for (const auto& file : read) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"../secrets.txt", "./a//b/", "docs/../up.md", " / ", "SKILL.md"}));
  EXPECT_EQ(read[4].size, 99);
}

TEST(GeneralSkillPackageViews, RunViewFallsBackToSkillMarkdownWhenNoEntrySurvives) {
  // Each entry fails for its own reason: a ".." part, no part left after dropping ".", and a value
  // that is not an object.
  const db::GeneralSkill row = skill_row(Json::parse(R"([{"path": "../x", "content": "x"}, {"path": "./"}, "a"])"));
  const auto run = run_package_files(row);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].path, "SKILL.md");
  EXPECT_EQ(run[0].content, row.skill_markdown);
  EXPECT_EQ(run[0].mime_type, "text/markdown");
}

TEST(GeneralSkillPackageViews, CleanRunPath) {
  // The "a/../b" case matters most: it would resolve to "b", but a ".." anywhere gives nullopt.
  // The two blank-padded cases show that trimming comes before splitting, so the outer blanks do
  // not end up in a part.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SKILL.md", "SKILL.md"},
      {"./a//b/", "a/b"},
      {"  /lib/util.py/  ", "lib/util.py"},
      {"dir\\sub\\f.txt", "dir/sub/f.txt"},
      {"a/./b", "a/b"},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
      {"\u3000/a\u3000", "a"},  // Unicode blanks are trimmed too
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean_run_path(input), expected) << input;
}

TEST(GeneralSkillReadRecord, WritesKeysInOrderWithIsoTimesAndTheScopeStatus) {
  db::GeneralSkill row = skill_row(Json::array());
  row.id = "genskill_1";
  row.homepage = "https://example.test/weather";
  // A text where an object belongs must come out as {} instead of reaching the API as it is.
  row.metadata_json = "not an object";
  row.permissions_json = Json{{"network", true}, {"python", true}};
  row.created_at = *timefmt::parse("2026-03-01 08:00:00.000000");
  row.updated_at = *timefmt::parse("2026-03-02 09:30:15.250000");
  row.status = "published";

  // The second argument takes the place of the row's "published"; the last check of the test
  // leaves it out and gets the row's own status back.
  const Json out = rec::to_json(general_skill_read(row, "archived"));
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "slug", "name", "description", "homepage",
                                            "skill_markdown", "skill_files", "metadata", "status", "permissions",
                                            "runtime_config", "created_at", "updated_at"}));
  EXPECT_EQ(out["description"], nullptr);
  EXPECT_EQ(out["metadata"], Json::object());
  EXPECT_EQ(out["status"], "archived");
  // A time on a whole second is written without a fraction, while the quarter second below keeps
  // all six digits.
  EXPECT_EQ(out["created_at"], "2026-03-01T08:00:00");
  EXPECT_EQ(out["updated_at"], "2026-03-02T09:30:15.250000");
  EXPECT_EQ(out["skill_files"][0]["path"], "SKILL.md");
  EXPECT_EQ(rec::to_json(general_skill_read(row))["status"], "published");
}

TEST(GeneralSkillRunResponse, WritesTheStreamNamesAndCutsLongOutput) {
  GeneralSkillRunResponse response;
  response.skill_slug = "weather";
  // One text exactly at the limit and one a single character over it cover both sides of the
  // length comparison.
  response.stdout_text = truncate_output(std::string(kMaxOutputChars, 'o'));
  // Each of these characters takes 3 bytes in UTF-8, so a cut counted in bytes would keep about a
  // third of them and fail the length check below.
  response.stderr_text = truncate_output(text::from_u32(std::u32string(kMaxOutputChars + 1, U'错')));
  response.reply = "好的";
  const Json out = rec::to_json(response);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"skill_slug", "execution_trace", "generated_code", "stdout", "stderr",
                                            "structured_result", "reply"}));
  EXPECT_EQ(out["stdout"].get<std::string>().size(), kMaxOutputChars);  // exactly at the limit: not cut
  const std::string cut = out["stderr"];
  EXPECT_TRUE(cut.ends_with("\n...<truncated>"));
  // 20000 kept characters plus the 15 of the marker: the result is longer than the limit by the
  // marker.
  EXPECT_EQ(text::length(cut), kMaxOutputChars + std::string_view("\n...<truncated>").size());
  EXPECT_EQ(out["structured_result"], Json::object());

  GeneralSkillRunResponse back;
  std::vector<rec::ValidationIssue> issues;
  // The two required fields are present, so the array under structured_result is what makes the
  // read fail; the field's check accepts objects only.
  EXPECT_FALSE(rec::from_json(Json{{"skill_slug", "weather"}, {"reply", "x"}, {"structured_result", Json::array()}},
                              back, issues));
}

TEST(GeneralSkillStructuredResult, SuccessIsAssumedUnlessItReadsFalse) {
  // The cases follow the branches of result_succeeded: no key, a boolean, null, a number, a text
  // and a result that is no object. "False" also shows that case is ignored, and "yes" that a text
  // outside the false words counts as success.
  const std::vector<std::pair<Json, bool>> cases = {
      {Json::object(), true},
      {Json{{"data", 3}}, true},
      {Json{{"success", true}}, true},
      {Json{{"success", nullptr}}, true},
      {Json{{"success", false}, {"error", "runner_timeout"}}, false},
      {Json{{"success", 0}}, false},
      {Json{{"success", "False"}}, false},
      {Json{{"success", "yes"}}, true},
      {Json("plain text"), true},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(result_succeeded(result), expected) << result.dump();
}

TEST(GeneralSkillOutputContracts, AreSentWordForWord) {
  // The comparison is on the serialised text because the order of the keys is part of the
  // contract, not only their values.
  EXPECT_EQ(json::dump_compact(kGeneralSkillSelectionOutput),
            R"({"use_general_skill":"boolean","selected_slug":"string?","use_knowledge":"boolean",)"
            R"("knowledge_query":"string?","confidence":"number","reason":"string?"})");
  EXPECT_EQ(json::dump_compact(kGeneralSkillPlanOutput),
            R"({"code":"string","runtime":"bash | python","rationale":"string?","expected_output":"string?"})");
  EXPECT_EQ(json::dump_compact(kGeneralSkillReviewOutput),
            R"({"result_sufficient":"boolean","needs_retry":"boolean","terminal":"boolean","reason":"string",)"
            R"("repair_hint":"string?"})");
  EXPECT_EQ(json::dump_compact(kGeneralSkillReplyOutput), R"({"reply":"string"})");
}

TEST(GeneralSkillRunRequest, MaxAttemptsBoundsAndBlankTexts) {
  // An empty second value means the read must fail. 0 and 11 lie just outside the range 1 to 10,
  // "7" is read as a number, null is refused because the field is not optional, and 2.5 is no
  // whole number.
  const std::vector<std::pair<Json, std::optional<int>>> cases = {
      {0, std::nullopt}, {11, std::nullopt}, {1, 1}, {10, 10}, {"7", 7}, {nullptr, std::nullopt}, {2.5, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    GeneralSkillRunRequest request;
    std::vector<rec::ValidationIssue> issues;
    const Json body{{"tenant_id", "t"}, {"query", "q"}, {"max_attempts", value}};
    const bool ok = read_request(body, request, issues);
    EXPECT_EQ(ok, expected.has_value()) << value.dump();
    if (expected) {
      EXPECT_EQ(request.max_attempts, *expected);
    } else {
      // Exactly one issue shows that the other fields of the body are fine. Its location starts
      // with "body" because read_request uses that prefix by default.
      ASSERT_EQ(issues.size(), 1u) << value.dump();
      EXPECT_EQ(issues[0].loc, Json::array({"body", "max_attempts"}));
    }
  }

  GeneralSkillRunRequest request;
  std::vector<rec::ValidationIssue> issues;
  // One body covers several lenient rules: the blank session_id is cleared, the unknown key is
  // ignored, and agent_id may be a number because it is held as raw JSON and judged later by
  // scope_agent_id.
  ASSERT_TRUE(read_request(Json::parse(R"({"tenant_id": "t", "query": "查天气", "session_id": "  ",
                                           "model_config_id": "model_1", "agent_id": 5, "extra": 1})"),
                           request, issues));
  // The key is absent here, so the member's default stays; an explicit null was refused above.
  EXPECT_EQ(request.max_attempts, 10);
  EXPECT_EQ(request.user_id, "");
  EXPECT_EQ(request.session_id, std::nullopt);
  EXPECT_EQ(request.model_config_id, "model_1");
  EXPECT_EQ(scope_agent_id(request.agent_id), std::nullopt);

  EXPECT_FALSE(read_request(Json{{"tenant_id", "t"}}, request, issues));  // query is required
}

TEST(GeneralSkillImportRequests, DefaultsAndBlankOptionalTexts) {
  GeneralSkillImportRequest direct;
  std::vector<rec::ValidationIssue> issues;
  ASSERT_TRUE(read_request(Json::parse(R"({"tenant_id": "t", "agent_id": " ", "slug": "", "name": " 天气 ",
      "original_slug": "\u3000", "files": [{"path": "SKILL.md", "content": "x", "size": "1"}]})"),
                           direct, issues))
      << rec::issues_message(issues);
  EXPECT_EQ(direct.status, "published");
  EXPECT_EQ(direct.slug, std::nullopt);
  EXPECT_EQ(direct.original_slug, std::nullopt);
  EXPECT_EQ(direct.name, " 天气 ");  // a text that is not blank is kept as sent
  // clear_blank_texts touches optional texts only, so the blank agent_id is still in the record
  // and it is scope_agent_id that turns it into no staff member.
  EXPECT_EQ(scope_agent_id(direct.agent_id), std::nullopt);
  ASSERT_EQ(direct.files.size(), 1u);
  // The size was sent as the text "1"; files nested in a request are read as leniently as the
  // request.
  EXPECT_EQ(direct.files[0].size, 1);

  GeneralSkillPackageUploadRequest upload;
  // Fails for want of content_base64, which is required along with tenant_id and filename.
  EXPECT_FALSE(read_request(Json{{"tenant_id", "t"}, {"filename", "a.zip"}}, upload, issues));
  GeneralSkillClawHubImportRequest hub;
  // Drops what the failed upload read reported, so the list holds nothing from it when the next
  // read starts.
  issues.clear();
  ASSERT_TRUE(read_request(Json{{"tenant_id", "t"}, {"source", "weather"}, {"agent_id", "agent_1"}}, hub, issues));
  EXPECT_EQ(scope_agent_id(hub.agent_id), "agent_1");
  EXPECT_EQ(hub.status, "published");
}

TEST(GeneralSkillExecutionPlan, RuntimeIsNormalised) {
  // The last two runtimes are not texts and are removed before the read, so the default applies.
  // "zsh" is a shell but not one of the three accepted words and therefore gives "python".
  const std::vector<std::pair<Json, std::string>> cases = {
      {"sh", "bash"},    {" BASH ", "bash"}, {"Shell", "bash"},   {"python", "python"}, {"python3", "python"},
      {"zsh", "python"}, {"", "python"},     {nullptr, "python"}, {Json(3), "python"},
  };
  for (const auto& [runtime, expected] : cases) {
    GeneralSkillExecutionPlan plan;
    std::vector<rec::ValidationIssue> issues;
    ASSERT_TRUE(read_execution_plan(Json{{"code", "echo hi"}, {"runtime", runtime}}, plan, issues)) << runtime.dump();
    EXPECT_EQ(plan.runtime, expected) << runtime.dump();
  }
  GeneralSkillExecutionPlan plan;
  std::vector<rec::ValidationIssue> issues;
  EXPECT_TRUE(read_execution_plan(Json{{"code", "print(1)"}}, plan, issues));
  EXPECT_EQ(plan.runtime, "python");
  EXPECT_FALSE(read_execution_plan(Json{{"runtime", "bash"}}, plan, issues));
  // The list has only this entry because the reads before it succeeded. A valid runtime does not
  // make up for missing code.
  EXPECT_EQ(rec::issues_message(issues), "code: Field required");
}

TEST(GeneralSkillModelAnswers, ReadLeniently) {
  struct Case {
    Json answer;
    bool ok;
  };
  // "nan" is read as a number and then refused by the finite check, while "high" is no number at
  // all. 2 is refused because only 0 and 1 stand for booleans, and 5 because a number is not
  // turned into a text.
  const std::vector<Case> selections = {
      {Json::object(), true},
      {Json{{"use_general_skill", "1"}, {"confidence", "0.8"}}, true},
      {Json{{"use_general_skill", 1}, {"use_knowledge", "false"}, {"selected_slug", nullptr}}, true},
      {Json{{"confidence", "high"}}, false},
      {Json{{"confidence", "nan"}}, false},
      {Json{{"use_general_skill", 2}}, false},
      {Json{{"selected_slug", 5}}, false},
  };
  for (const Case& c : selections) {
    GeneralSkillSelection selection;
    std::vector<rec::ValidationIssue> issues;
    EXPECT_EQ(rec::from_json(c.answer, selection, issues), c.ok) << c.answer.dump();
  }

  GeneralSkillSelection defaults;
  // Absent optional texts are written as null instead of being left out, so a reader finds the
  // same keys in each answer.
  EXPECT_EQ(rec::to_json(defaults), Json::parse(R"({"use_general_skill": false, "selected_slug": null,
      "use_knowledge": false, "knowledge_query": null, "confidence": 0.0, "reason": null})"));

  GeneralSkillExecutionReview review;
  std::vector<rec::ValidationIssue> issues;
  // Only two keys are given, so the others must show their defaults: false, an empty reason and no
  // hint.
  ASSERT_TRUE(rec::from_json(Json{{"needs_retry", "true"}, {"terminal", 0}}, review, issues));
  EXPECT_EQ(rec::to_json(review), Json::parse(R"({"result_sufficient": false, "needs_retry": true,
      "terminal": false, "reason": "", "repair_hint": null})"));
  EXPECT_FALSE(rec::from_json(Json{{"reason", nullptr}}, review, issues));  // reason is a text, not optional

  GeneralSkillReply reply;
  // Unlike the selection, for which {} is a valid answer, a reply without its text is refused.
  EXPECT_FALSE(rec::from_json(Json::object(), reply, issues));
}

TEST(GeneralSkillTrace, ItemsLeadWithPhaseAndMessage) {
  // The extra object carries its own phase and message between other keys, so the test shows both
  // that they are skipped and that attempt and return_code keep their order around the gaps.
  const Json item = trace_item(phase::kCodeFinished, "Python runner 执行完成",
                               Json{{"attempt", 1}, {"phase", "other"}, {"return_code", 0}, {"message", "x"}});
  EXPECT_EQ(json::dump_compact(item),
            R"({"phase":"code_finished","message":"Python runner 执行完成","attempt":1,"return_code":0})");
  EXPECT_EQ(json::dump_compact(trace_item(phase::kPlanning, "正在根据 SKILL.md 生成 runner")),
            R"({"phase":"planning","message":"正在根据 SKILL.md 生成 runner"})");

  const std::set<std::string_view> distinct(kTracePhases.begin(), kTracePhases.end());
  // The set merges equal words, so two phases sharing one word would lower the count. Adding a
  // phase to the array means raising its declared size and this number.
  EXPECT_EQ(distinct.size(), 21u);
}

}  // namespace
}  // namespace quorvia::general_skills
