/*
 * Runs the general skill runner against a scripted model server and real child processes, then
 * checks the response and its execution trace. A test queues model answers in the order the runner
 * will ask for them (plan, review, then repair plans or the reply), and the runner executes the
 * planned Python or shell code in a run folder under a temporary data directory. Run folders
 * vanish when a run ends, so the fixture wraps the trace sink and copies each folder when its
 * review phase is traced. The plain tests at the end call the fallback review, package preview,
 * text cutting and sandbox probe functions directly.
 */
#include "app/general_skills/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/security/encryption.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/temp_dir.h"

namespace quorvia::general_skills {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeReply;
using namespace std::chrono_literals;

// Builds the JSON answer for a planning or repair call. The runtime is passed on untouched, so
// tests can hand in odd words such as " Shell " or "node" and see how the runner reads them.
std::string plan(const std::string& code, const std::string& runtime = "python") {
  return Json{{"code", code}, {"runtime", runtime}, {"rationale", "按说明运行"}, {"expected_output", "{...}"}}.dump();
}
// Builds a review answer. With terminal set, the runner traces needs_retry as false even when the
// answer said true, so review(false, true, true) ends the attempts.
std::string review(bool sufficient, bool retry, bool terminal = false) {
  return Json{{"result_sufficient", sufficient},
              {"needs_retry", retry},
              {"terminal", terminal},
              {"reason", "检查完毕"},
              {"repair_hint", nullptr}}
      .dump();
}
// With kReply this is the usual tail after a plan: one review that accepts the result, then one
// reply, making three model calls for a run with a single attempt.
const std::string kPass = review(true, false);
const std::string kReply = Json{{"reply", "已完成"}}.dump();
// A plan answer without code: refused by validation, without any repair request of the JSON layer.
const std::string kNoCode = Json{{"runtime", "python"}}.dump();

// Chunk entries are dropped by default because their number depends on how the child's output
// happens to be split between reads, which would make an exact comparison of phase lists unstable.
std::vector<std::string> phases(const GeneralSkillRunResponse& response, bool with_chunks = false) {
  std::vector<std::string> out;
  for (const Json& item : response.execution_trace) {
    const std::string phase = item["phase"];
    if (!with_chunks && (phase == "stdout_chunk" || phase == "stderr_chunk")) continue;
    out.push_back(phase);
  }
  return out;
}

// Keeps trace order, so index n is the nth occurrence of the phase. The entries are copies and
// stay valid after the response is reassigned or destroyed.
std::vector<Json> items(const GeneralSkillRunResponse& response, std::string_view phase) {
  std::vector<Json> out;
  for (const Json& item : response.execution_trace) {
    if (item["phase"] == phase) out.push_back(item);
  }
  return out;
}

// Holds one complete environment for a run: data folder, prompt files, model server, settings,
// model configuration and skill. Tests change skill_ or a copy of options() before calling run(),
// and read seen_ afterwards.
class GeneralSkillRunnerTest : public ::testing::Test {
 protected:
  // The initialiser for secrets_ reads data_.path(), which works because data_ is declared before
  // secrets_ and members are built in declaration order. Moving data_ below secrets_ would read an
  // object that does not exist yet.
  GeneralSkillRunnerTest() : secrets_("runner-test-secret", data_.path()) {
    stdfs::create_directories(resources_ / "app/llm/prompts");
    for (const char* name : {"general_skill_runner_prompt.md", "general_skill_repair_prompt.md",
                             "general_skill_review_prompt.md", "general_skill_reply_prompt.md"}) {
      // Each prompt file holds its own name after a short prefix, so the four prompts differ from
      // one another in content.
      resources_.write_file(stdfs::path("app/llm/prompts") / name, std::string("规则：") + name);
    }
    resources_.write_file("app/llm/prompts/unified_agent_prompt.md", "统一协议");
    config_.model = "fake-model";
    config_.base_url = model_.base_url();
    // The key is encrypted with the same secrets_ context that options() hands to the runner,
    // which lets the runner decrypt it for its model calls.
    config_.api_key_encrypted = security::encrypt_secret("sk-test-key", secrets_);
    config_.max_output_tokens = 1024;
    skill_.tenant_id = "tenant_a";
    skill_.slug = "echo";
    skill_.name = "回声";
    skill_.description = "把请求原样返回";
    skill_.skill_markdown = "# Echo\n读取 data/greeting.txt";
    // The three entries cover a plain path, one to be tidied and one to be refused:
    // "./data//greeting.txt/" ends up as data/greeting.txt, while "../escape.txt" does not appear
    // among the skill files the script is given.
    skill_.skill_files_json = Json::array({Json{{"path", "SKILL.md"}, {"content", skill_.skill_markdown}},
                                           Json{{"path", "./data//greeting.txt/"}, {"content", "你好"}},
                                           Json{{"path", "../escape.txt"}, {"content", "x"}}});
    settings_.general_skill_runtime_python = "/usr/bin/python3";
  }

  // Returns a fresh object on each call, so a test can alter its copy without affecting later
  // runs. The settings go in twice, once for the runner and once for the runtime, and a test that
  // breaks the interpreter has to change the runtime's copy.
  GeneralSkillRunnerOptions options() const {
    GeneralSkillRunnerOptions options(settings_, secrets_, resources_.path(), runs_dir());
    options.runtime.settings = settings_;
    options.runtime.app_root = app_root_.path();
    // Four seconds leaves room for the slowest ordinary script here, which waits up to three
    // seconds for a signal file. Tests about time limits or large output set their own value.
    options.run_timeout = std::chrono::seconds(4);
    options.kill_grace = std::chrono::milliseconds(200);
    return options;
  }

  // Queues the answers before the runner starts, one per expected model call. The queue belongs to
  // the fixture's server, so an answer left over from one run would be served to the next run in
  // the same test; the list should match the calls exactly.
  GeneralSkillRunResponse run(const std::vector<std::string>& answers, int max_attempts,
                              GeneralSkillRunnerOptions runner_options, const TraceSink& sink = {}) {
    for (const std::string& answer : answers) model_.push(FakeReply::text(answer));
    GeneralSkillRunner runner(std::move(runner_options));
    return runner.run(skill_, "请回声", config_, "user_1", max_attempts, keeping(sink));
  }
  GeneralSkillRunResponse run(const std::vector<std::string>& answers, int max_attempts = 10) {
    return run(answers, max_attempts, options());
  }

  stdfs::path runs_dir() const { return data_ / "general_skill_runs"; }

  // An attempt's run folder as it was when its review began (its program had ended by then): the live path and
  // mode, and a copy of what it held, since the folder itself goes when the run ends.
  struct SeenFolder {
    stdfs::path live;
    stdfs::perms perms = stdfs::perms::none;
    stdfs::path copy;
  };
  // Wraps a sink so that running_code records the attempt's live path, and reflection_reviewing
  // fills in that record's mode and copy. An attempt that never reaches review keeps an empty copy
  // path. The returned function captures this and writes seen_, so it must not outlive the
  // fixture, and seen_ should be read only once the run has returned.
  TraceSink keeping(TraceSink sink) {
    return [this, sink = std::move(sink)](const Json& item) {
      const std::string phase = item.value("phase", "");
      if (phase == "running_code") seen_.push_back(SeenFolder{.live = runs_dir() / item["run_id"].get<std::string>()});
      if (phase == "reflection_reviewing" && !seen_.empty()) {
        SeenFolder& folder = seen_.back();
        // Masks the mode to the nine permission bits, so a set-group-ID or sticky bit cannot upset
        // the comparison with owner_all.
        folder.perms = stdfs::status(folder.live).permissions() & stdfs::perms::all;
        // The copy takes the live folder's name, so attempts with differently named folders do not
        // overwrite each other in kept_.
        folder.copy = kept_ / folder.live.filename();
        stdfs::copy(folder.live, folder.copy, stdfs::copy_options::recursive);
      }
      // The test's own sink comes last, so the folder is already recorded or copied when that sink
      // sees the entry.
      if (sink) sink(item);
    };
  }
  // The one run folder of a single-attempt run.
  SeenFolder only_run_folder() const {
    // EXPECT is used because a fatal ASSERT needs a function returning void. With no folder seen,
    // the caller gets an empty record instead of an access to a missing front element.
    EXPECT_EQ(seen_.size(), 1u);
    return seen_.empty() ? SeenFolder{} : seen_.front();
  }

  testing::TempDir data_{"quorvia-runner-data"};
  testing::TempDir resources_{"quorvia-runner-resources"};
  testing::TempDir app_root_{"quorvia-runner-root"};
  // Kept apart from data_, so the copies survive the removal of run folders and do not count when
  // a test checks that runs_dir() is empty.
  testing::TempDir kept_{"quorvia-runner-kept"};
  // Grows by one per traced running_code over all runs of a test. A test that calls run() several
  // times therefore cannot use only_run_folder().
  std::vector<SeenFolder> seen_;
  testing::FakeModelServer model_;
  config::Settings settings_;
  security::SecretContext secrets_;
  db::ModelConfig config_;
  db::GeneralSkill skill_;
};

TEST_F(GeneralSkillRunnerTest, PlannedPythonScriptRunsEndToEnd) {
  // The raw string begins and ends with a newline, and generated_code is later compared with the
  // whole of it, so the runner must keep planned code verbatim, surrounding whitespace included.
  const std::string code = R"PY(
import json, os, sys
request = json.load(sys.stdin)
with open(os.path.join(request["skill_workspace"], "data", "greeting.txt"), encoding="utf-8") as f:
    greeting = f.read()
print(json.dumps({"success": True, "message": greeting + " " + request["query"], "stdin_keys": sorted(request),
                  "skill_files": request["skill_files"], "cwd": os.getcwd(), "user": request["user_id"],
                  "env_slug": os.environ["SKILL_SLUG"]}, ensure_ascii=False))
)PY";
  const GeneralSkillRunResponse response = run({plan(code), kPass, kReply});

  // The vector is in parentheses because the preprocessor does not treat braces as grouping:
  // without them, the commas in the list would split it into several macro arguments.
  EXPECT_EQ(phases(response),
            (std::vector<std::string>{"skill_loaded", "planning", "plan_created", "attempt_started", "running_code",
                                      "code_finished", "reflection_reviewing", "reflection_reviewed",
                                      "reflection_passed", "replying", "reply_created"}));
  EXPECT_FALSE(items(response, "stdout_chunk").empty());
  EXPECT_EQ(response.skill_slug, "echo");
  EXPECT_EQ(response.reply, "已完成");
  EXPECT_EQ(response.generated_code, code);
  const Json& result = response.structured_result;
  EXPECT_EQ(result["message"], "你好 请回声");
  // The script prints sorted(request), which yields the key names of the JSON read from stdin.
  // Adding or renaming a request key has to be reflected here.
  EXPECT_EQ(result["stdin_keys"],
            Json::array({"query", "skill_files", "skill_name", "skill_slug", "skill_workspace", "user_id"}));
  EXPECT_EQ(result["skill_files"], Json::array({"SKILL.md", "data/greeting.txt"}));
  EXPECT_EQ(result["user"], "user_1");
  EXPECT_EQ(result["env_slug"], "echo");
  EXPECT_FALSE(result.contains("diagnostics_missing"));

  const SeenFolder folder = only_run_folder();
  EXPECT_TRUE(folder.live.filename().string().starts_with("varnak_general_skill_"));
  EXPECT_EQ(folder.perms, stdfs::perms::owner_all);
  EXPECT_EQ(result["cwd"], folder.live.string());  // Python runners start in the run folder
  EXPECT_TRUE(stdfs::exists(folder.copy / "runner.py"));
  // Skill files live in the run folder's "skill" subfolder, so "../escape.txt" resolved from there
  // would land directly in the run folder. That is why the check looks at this level.
  EXPECT_FALSE(stdfs::exists(folder.copy / "escape.txt"));
  EXPECT_FALSE(stdfs::exists(folder.live)) << "the run folder goes with its run";
  // Copies the entry, because the vector returned by items() is destroyed at the end of this
  // statement and a reference into it would dangle.
  const Json finished = items(response, "code_finished")[0];
  EXPECT_EQ(finished["return_code"], 0);
  EXPECT_EQ(finished["runtime"], "python");
  EXPECT_EQ(finished["message"], "Python runner 执行完成");

  // Plans get the raised output cap on a copy of the configuration; the other calls keep the configured one.
  const auto requests = model_.requests();
  // One request each for plan, review and reply, in that order. The size is asserted fatally
  // because the next lines index all three.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body["max_tokens"], 8192);
  EXPECT_EQ(requests[1].body["max_tokens"], 1024);
  EXPECT_EQ(requests[2].body["max_tokens"], 1024);
}

TEST_F(GeneralSkillRunnerTest, ThreeFailedPlansEndTheRunWithTheFixedReplyAndNoReplyCall) {
  // Each of the three attempts is used up by a refused plan: the first by planning, the other two
  // by repair planning. No program is ever started.
  const GeneralSkillRunResponse response = run({kNoCode, kNoCode, kNoCode}, 3);
  EXPECT_EQ(phases(response),
            (std::vector<std::string>{"skill_loaded", "planning", "plan_failed", "reflection_retrying",
                                      "repair_planning", "plan_failed", "reflection_retrying", "repair_planning",
                                      "plan_failed", "plan_failed"}));
  const std::vector<Json> failures = items(response, "plan_failed");
  // The first three failures carry attempts 1 to 3. The fourth entry is the closing one for the
  // whole run and has no attempt number.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(failures[i]["attempt"], i + 1);
    EXPECT_EQ(failures[i]["message"], "第 " + std::to_string(i + 1) + " 次 runner 计划生成失败");
  }
  EXPECT_FALSE(failures[3].contains("attempt"));
  EXPECT_EQ(failures[3]["message"], "模型生成 runner 失败");
  EXPECT_EQ(items(response, "repair_planning")[1]["attempt"], 3);
  // No code ran and no review was asked of the model, yet the retry entry still carries a
  // structured result and a review, both supplied by the runner itself.
  const Json retrying = items(response, "reflection_retrying")[0];
  EXPECT_EQ(retrying["structured_result"]["error"], "plan_generation_failed");
  EXPECT_EQ(retrying["review"]["needs_retry"], true);
  EXPECT_EQ(response.reply, "抱歉，当前通用技能执行代码生成失败，暂时无法完成这次运行。");
  EXPECT_EQ(response.structured_result["error"], "runner_plan_failed");
  EXPECT_EQ(response.stderr_text, failures[3]["error"]);
  EXPECT_TRUE(response.generated_code.empty());
  // Three calls for three plans: a fourth would mean the runner had asked the model to word a
  // reply for a run that never had code.
  EXPECT_EQ(model_.request_count(), 3u);
}

TEST_F(GeneralSkillRunnerTest, BlankCodeFailsAPlanAndTheRepairThatFollowsCanSucceed) {
  const std::string good = "print('{\"success\": true}')";
  // Three spaces count as no code. The first plan fails, the repair becomes attempt 2, and the
  // remaining answers serve its review and reply, so four answers are used.
  const GeneralSkillRunResponse response = run({plan("   "), plan(good), kPass, kReply}, 3);
  const std::vector<Json> failures = items(response, "plan_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["error"], "General skill runner code is empty");
  const Json created = items(response, "plan_created")[0];
  EXPECT_EQ(created["attempt"], 2);
  EXPECT_EQ(created["message"], "已生成第 2 次 Python runner");
  // Executed attempts count from 1 again.
  EXPECT_EQ(items(response, "attempt_started")[0]["attempt"], 1);
  EXPECT_EQ(response.generated_code, good);
  // The repair request carries the failed plan request in its history.
  EXPECT_NE(model_.requests()[1].raw_body.find("planning-1"), std::string::npos);
}

TEST_F(GeneralSkillRunnerTest, OneAttemptStopsAtTheLimitWithoutARepairCall) {
  // The printed object includes status_code, one of the diagnostic keys the runner looks for,
  // which matters for the last check of this test.
  const std::string failing =
      "import json; print(json.dumps({'success': False, 'error': 'upstream', "
      "'status_code': 503}))";
  // The review asks for a retry, but the limit of one attempt is already reached. The run stops
  // there and goes straight to the reply.
  const GeneralSkillRunResponse response = run({plan(failing), review(false, true), kReply}, 1);
  const std::vector<Json> stopped = items(response, "reflection_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["message"], "已达到最多 1 次尝试，停止自动修复");
  EXPECT_TRUE(items(response, "repair_planning").empty());
  EXPECT_EQ(model_.request_count(), 3u);  // plan, review, reply
  // A failure that carries a diagnostic key is not marked as lacking diagnostics.
  EXPECT_FALSE(response.structured_result.contains("diagnostics_missing"));
}

TEST_F(GeneralSkillRunnerTest, TerminalReviewStopsWithoutRetryAndRepairUsesTheLastAttempts) {
  const std::string failing = "print('{\"success\": false, \"error\": \"no_city\"}')";
  {
    const GeneralSkillRunResponse response = run({plan(failing), review(false, true, true), kReply}, 5);
    const std::vector<Json> stopped = items(response, "reflection_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["message"], "第 1 次运行结果不足，但模型判断不可继续自动修复");
    EXPECT_EQ(stopped[0]["review"]["needs_retry"], false);
    EXPECT_EQ(stopped[0]["structured_result"]["error"], "no_city");
    EXPECT_EQ(items(response, "reflection_reviewed")[0]["review"]["terminal"], true);
    EXPECT_TRUE(items(response, "repair_planning").empty());
  }
  {
    // A retry, a repair that fails: the attempts end and the reply falls back to the failure's message.
    const GeneralSkillRunResponse response =
        run({plan(failing), review(false, true), kNoCode, Json{{"reply", " "}}.dump()}, 5);
    // The third answer is a repair plan without code. That single failure ends the attempts
    // although five were allowed, and the blank fourth answer then makes the reply fail too.
    EXPECT_EQ(phases(response).back(), "reply_failed");
    EXPECT_EQ(items(response, "repair_failed")[0]["attempt"], 2);
    EXPECT_EQ(items(response, "reply_failed")[0]["error"], "General skill reply is empty");
    // The fallback reply joins a fixed opening with what the failed result offers; that result has
    // no message, so its error "no_city" is used. The code reported stays that of the attempt that
    // ran.
    EXPECT_EQ(response.reply, "抱歉，通用技能运行失败。no_city");
    EXPECT_EQ(response.generated_code, failing);
  }
}

TEST_F(GeneralSkillRunnerTest, OutputIsReadIntoTheStructuredResult) {
  // Pairs a script with the complete structured result expected from it. The comparison is on the
  // whole object, so an extra key fails the case as well as a missing one.
  struct Case {
    const char* name;
    std::string code;
    Json expected;
  };
  const std::string long_json = "import json; print(json.dumps({'success': True, 'blob': 'x' * 30000}))";
  // Plain text is trimmed and wrapped as a success, and a non-zero exit only adds an error key to
  // it. An object is taken as it is, even without "success"; another JSON value goes under "data";
  // empty output becomes a failure that also lists the diagnostics it lacks.
  const std::vector<Case> cases = {
      {"plain text and exit 1", "import sys; print(' 出错了 '); sys.exit(1)",
       Json{{"success", true}, {"text", "出错了"}, {"error", "runner exited with code 1"}}},
      {"object without success", "print('{\"value\": 3}')", Json{{"value", 3}}},
      {"other JSON value", "print('[1, 2]')", Json{{"success", true}, {"data", Json::array({1, 2})}}},
      {"no output", "pass",
       Json{
           {"success", false},
           {"message", "runner produced no stdout"},
           {"diagnostics_missing", true},
           {"diagnostics_required", Json::array({"attempted_urls", "status_code", "exception_type", "exception_message",
                                                 "response_preview", "parse_strategy", "retryable"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The review passes whatever the script printed, so each case uses exactly three answers and
    // leaves none for the next.
    const GeneralSkillRunResponse response = run({plan(c.code), kPass, kReply}, 1);
    EXPECT_EQ(response.structured_result, c.expected);
  }
  // Longer than 20000 characters: cut before parsing, so the document reads as text.
  const GeneralSkillRunResponse response = run({plan(long_json), kPass, kReply}, 1);
  EXPECT_TRUE(response.stdout_text.ends_with("\n...<truncated>"));
  EXPECT_EQ(text::length(response.stdout_text), kMaxOutputChars + text::length("\n...<truncated>"));
  EXPECT_EQ(response.structured_result["success"], true);
  EXPECT_TRUE(response.structured_result.contains("text"));
}

TEST_F(GeneralSkillRunnerTest, RuntimeWordsChooseTheInterpreterAndShellRunsInTheSkillFolder) {
  // The script reads one line from stdin, where the request arrives, then prints its working
  // directory. Unlike Python programs, which start in the run folder, shell programs start in its
  // skill subfolder.
  const std::string shell = "read -r input; printf '{\"success\": true, \"cwd\": \"%s\"}' \"$(pwd)\"";
  // " Shell " is matched after trimming and without regard to case, and selects bash.
  GeneralSkillRunResponse response = run({plan(shell, " Shell "), kPass, kReply}, 1);
  EXPECT_EQ(items(response, "running_code")[0]["runtime"], "bash");
  EXPECT_EQ(items(response, "code_finished")[0]["message"], "Bash runner 执行完成");
  EXPECT_TRUE(response.structured_result["cwd"].get<std::string>().ends_with("/skill"));

  // A runtime word the runner does not support falls back to Python instead of failing the plan.
  response = run({plan("print('{\"success\": true}')", "node"), kPass, kReply}, 1);
  EXPECT_EQ(items(response, "running_code")[0]["runtime"], "python");
  EXPECT_EQ(response.structured_result, (Json{{"success", true}}));
}

TEST_F(GeneralSkillRunnerTest, ShellOnAPackagedApplicationFailsTheAttemptWithoutAProcess) {
  GeneralSkillRunnerOptions packaged = options();
  // Marks the platform as a packaged application, where the bash runtime is refused before a
  // process is started.
  packaged.runtime.platform.frozen = true;
  const GeneralSkillRunResponse response =
      run({plan("echo should-not-run > marker", "bash"), review(false, false), kReply}, 3, packaged);
  const Json failed = items(response, "runtime_environment_failed")[0];
  EXPECT_EQ(failed["message"], "bash runtime 不受支持");
  EXPECT_EQ(response.structured_result["error"], "bash_runtime_unsupported");
  EXPECT_EQ(response.structured_result["retryable"], false);
  EXPECT_EQ(response.stderr_text, std::string(kBashUnsupportedMessage));
  EXPECT_TRUE(items(response, "code_finished").empty());
  // The command would have created this file in the shell's working folder. only_run_folder() also
  // requires that running_code was traced, so the refusal comes after that phase.
  EXPECT_FALSE(stdfs::exists(only_run_folder().copy / "skill" / "marker"));
}

TEST_F(GeneralSkillRunnerTest, InterpreterThatCannotBePreparedIsAFailedAttempt) {
  GeneralSkillRunnerOptions broken = options();
  // Both ways to an interpreter are closed: the configured path does not exist, and /bin/false
  // exits with an error whenever it is asked to make a virtual environment.
  broken.runtime.settings.general_skill_runtime_python = (app_root_ / "missing/bin/python").string();
  broken.runtime.venv_maker = "/bin/false";
  const GeneralSkillRunResponse response = run({plan("print(1)"), review(false, false), kReply}, 2, broken);
  const Json failed = items(response, "runtime_environment_failed")[0];
  EXPECT_EQ(failed["message"], "通用技能运行环境准备失败");
  EXPECT_EQ(response.structured_result["error"], "runtime_environment_error");
  EXPECT_TRUE(response.stderr_text.starts_with("通用技能运行环境创建失败："));
  EXPECT_TRUE(items(response, "reflection_stopped").size() == 1u);
}

TEST_F(GeneralSkillRunnerTest, ASleeperIsKilledAtTheLimitWithItsBackgroundChild) {
  GeneralSkillRunnerOptions quick = options();
  quick.run_timeout = std::chrono::seconds(1);
  // The background sleep inherits the shell's stdout, so killing the shell alone would leave the
  // pipe open for up to 30 seconds. Its process id goes one level above the workspace, into the
  // run folder, where the fixture's copy picks it up.
  const std::string sleeper =
      "sleep 30 &\necho \"$!\" > \"$SKILL_WORKSPACE/../background.pid\"\necho started\nsleep 20";
  const auto started = std::chrono::steady_clock::now();
  const GeneralSkillRunResponse response = run({plan(sleeper, "bash"), review(false, false), kReply}, 1, quick);
  // One second of running plus a 200 ms grace period fits well below four seconds, while both
  // sleeps are far longer. A run that waited for either process would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  const std::vector<Json> timeouts = items(response, "code_timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_FALSE(timeouts[0].contains("return_code"));
  EXPECT_EQ(timeouts[0]["message"], "Bash runner 执行超时");
  EXPECT_EQ(timeouts[0]["stdout_preview"], "started\n");
  // The timeout entry shows the result before diagnostics are checked. The final result checked
  // below has the same error and, in addition, the diagnostics_missing mark.
  EXPECT_EQ(timeouts[0]["structured_result"],
            (Json{{"success", false}, {"error", "runner_timeout"}, {"message", "通用技能运行超时"}}));
  EXPECT_EQ(response.structured_result["error"], "runner_timeout");
  EXPECT_EQ(response.structured_result["diagnostics_missing"], true);
  EXPECT_TRUE(items(response, "code_finished").empty());

  const std::optional<std::string> pid = fs::read_file(only_run_folder().copy / "background.pid");
  ASSERT_TRUE(pid);
  // The id is trimmed because echo ends it with a newline. In this Linux file the state letter
  // follows the command name in parentheses, as in "123 (sleep) Z", which is why the search is for
  // ") Z ".
  const std::optional<std::string> stat = fs::read_file("/proc/" + text::trim(*pid) + "/stat");
  // Gone, or a zombie waiting for its reaper: either way no longer running.
  if (stat) {
    EXPECT_NE(stat->find(") Z "), std::string::npos) << *stat;
  }
}

TEST_F(GeneralSkillRunnerTest, StoppingAllRunsKillsTheRunningProgramAndCallsNoModelAgain) {
  GeneralSkillRunnerOptions patient = options();
  // The limit is raised to 30 seconds and the sleeps are longer still, so a run that ends within a
  // few seconds can only have ended through the stop.
  patient.run_timeout = std::chrono::seconds(30);
  const std::string sleeper =
      "sleep 60 &\necho \"$!\" > \"$SKILL_WORKSPACE/../background.pid\"\necho started\nsleep 50";
  model_.push(FakeReply::text(plan(sleeper, "bash")));
  model_.push(FakeReply::text(review(true, false)));  // never asked for: the run is stopped first
  GeneralSkillRunner runner(std::move(patient));
  // Atomic because the sink sets it during the run on another thread while the test polls it. The
  // script writes the pid file before it prints "started", so a first stdout chunk means the file
  // is there.
  std::atomic<bool> running{false};
  const TraceSink sink = [&](const Json& item) {
    if (item.value("phase", "") == "stdout_chunk") running = true;
  };
  // The lambda captures locals by reference. A future from std::async waits in its destructor, and
  // this one is destroyed before the runner and the sink, so an early exit by a failed ASSERT
  // still leaves them alive until the run ends.
  std::future<GeneralSkillRunResponse> run =
      std::async(std::launch::async, [&] { return runner.run(skill_, "请回声", config_, "user_1", 3, keeping(sink)); });
  ASSERT_TRUE(testing::eventually([&] { return running.load(); }, 10s));
  const std::size_t model_calls = model_.requests().size();
  const auto stopped_at = std::chrono::steady_clock::now();
  runner.stop_all_runs();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "the run ends promptly";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  const GeneralSkillRunResponse response = run.get();
  EXPECT_EQ(model_.requests().size(), model_calls) << "no model call after the stop";
  EXPECT_NE(response.structured_result.value("success", false), true);
  EXPECT_EQ(items(response, "attempt_started").size(), 1u);

  // Finding the pid in the copy requires that the review phase was traced even after the stop,
  // since that is when the copy is made; only the model call behind it is skipped.
  const std::optional<std::string> pid = fs::read_file(only_run_folder().copy / "background.pid");
  ASSERT_TRUE(pid);
  const std::optional<std::string> stat = fs::read_file("/proc/" + text::trim(*pid) + "/stat");
  if (stat) {
    EXPECT_NE(stat->find(") Z "), std::string::npos) << *stat;
  }

  // A run that starts after the stop makes no model call at all.
  const std::size_t before = model_.requests().size();
  // The stop is lasting: this runner refuses work from then on. The review answer queued above is
  // still unused, so a call made here would raise the request count.
  const GeneralSkillRunResponse later = runner.run(skill_, "请回声", config_, "user_1", 3);
  EXPECT_EQ(model_.requests().size(), before);
  EXPECT_NE(later.structured_result.value("success", false), true);
}

TEST_F(GeneralSkillRunnerTest, AStopBetweenThePlanAndTheFirstAttemptIsNoSuccess) {
  model_.push(FakeReply::text(plan("print('{\"success\": true}')")));
  GeneralSkillRunner runner(options());
  const TraceSink stop_on_plan = [&](const Json& item) {
    // Stops from inside the trace callback, while run() is still under way. stop_all_runs()
    // therefore must not wait for runs to finish, or the callback and the run could wait for each
    // other forever.
    if (item.value("phase", "") == "plan_created") runner.stop_all_runs();
  };
  const GeneralSkillRunResponse response = runner.run(skill_, "请回声", config_, "user_1", 3, stop_on_plan);
  EXPECT_TRUE(items(response, "attempt_started").empty());
  EXPECT_EQ(response.structured_result["success"], false);
  EXPECT_EQ(response.structured_result["error"], "runner_stopped");
  // Before any attempt there is no result to judge, so the runner has to supply a failure of its
  // own; without it the run could end with the reply meant for finished runs.
  EXPECT_NE(response.reply, kRunDoneReply);
  EXPECT_EQ(model_.requests().size(), 1u) << "no review or reply call after the stop";
}

TEST_F(GeneralSkillRunnerTest, RunFoldersGoWhenTheRunEnds) {
  // The first program prints nothing and exits with 3, its review asks for a retry, and the
  // repaired program passes. That is two plans, two reviews and one reply.
  const GeneralSkillRunResponse response = run(
      {plan("import sys; sys.exit(3)"), review(false, true), plan("print('{\"success\": true}')"), kPass, kReply}, 2);
  // A non-zero exit still counts as finished; code_finished appears for both attempts.
  ASSERT_EQ(items(response, "code_finished").size(), 2u);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_NE(seen_[0].live, seen_[1].live) << "each attempt has a folder of its own";
  EXPECT_TRUE(stdfs::exists(seen_[1].copy / "runner.py"));
  // is_empty() throws for a path that does not exist, so this also requires that runs_dir() itself
  // stays in place.
  EXPECT_TRUE(stdfs::is_empty(runs_dir()));
}

// A stored package whose files cannot be written side by side (imports refuse those now; older rows may hold
// them) ends the run with an error that names the package path but no path of this machine.
TEST_F(GeneralSkillRunnerTest, AnUnwritablePackageEndsTheRunWithoutTheServersPaths) {
  // "x" is stored as a file and "x/y" needs "x" to be a folder, so writing the package must fail
  // whichever comes first.
  skill_.skill_files_json =
      Json::array({Json{{"path", "SKILL.md"}, {"content", "# x"}}, Json{{"path", "x"}, {"content", "file"}},
                   Json{{"path", "x/y"}, {"content", "below a file"}}});
  // One answer is enough, because the error is raised when the planned attempt's folder is filled,
  // before any review.
  model_.push(FakeReply::text(plan("print(1)")));
  GeneralSkillRunner runner(options());
  try {
    runner.run(skill_, "请回声", config_, "user_1", 1);
    ADD_FAILURE() << "the run went on";
  } catch (const GeneralSkillRunError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("x/y"), std::string::npos) << text;
    EXPECT_EQ(text.find(data_.path().string()), std::string::npos) << text;
    EXPECT_EQ(text.find("/tmp"), std::string::npos) << text;
  }
  EXPECT_TRUE(stdfs::is_empty(runs_dir())) << "the failed attempt's folder goes too";

  // So does a missing prompt file, whose own error names its path.
  stdfs::remove(resources_ / "app/llm/prompts/general_skill_runner_prompt.md");
  // The same runner got through planning above while this prompt file existed, so the error
  // expected now means the file is read anew for each run.
  try {
    runner.run(skill_, "请回声", config_, "user_1", 1);
    ADD_FAILURE() << "the run went on";
  } catch (const GeneralSkillRunError& error) {
    EXPECT_EQ(std::string(error.what()).find(resources_.path().string()), std::string::npos) << error.what();
  }
}

TEST_F(GeneralSkillRunnerTest, ScriptSeesNoneOfTheServersSecrets) {
  ::setenv("APP_SECRET", "app-secret-value-123", 1);
  ::setenv("DEMO_MODEL_API_KEY", "sk-demo-model-key-456", 1);
  ::setenv("QUORVIA_TEST_TOOL_TOKEN", "tool-secret-value-789", 1);
  const std::string code = "import json, os; print(json.dumps({'success': True, 'env': dict(os.environ)}))";
  // The variables are set in this process before the run, where a child would inherit them by
  // default. They are removed before the first assertion, so a fatal failure cannot leave them set
  // for later tests.
  const GeneralSkillRunResponse response = run({plan(code), kPass, kReply}, 1);
  ::unsetenv("APP_SECRET");
  ::unsetenv("DEMO_MODEL_API_KEY");
  ::unsetenv("QUORVIA_TEST_TOOL_TOKEN");

  const Json env = response.structured_result["env"];
  ASSERT_TRUE(env.is_object()) << response.stdout_text;
  // Searches the whole environment as text for names as well as values, so a value passed on under
  // another name would be found too.
  const std::string printed = env.dump();
  for (const char* secret : {"APP_SECRET", "app-secret-value-123", "DEMO_MODEL_API_KEY", "sk-demo-model-key-456",
                             "QUORVIA_TEST_TOOL_TOKEN", "tool-secret-value-789"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
  // Home and temporary files are both directed into the run folder, so what a script leaves in
  // those places goes away with its run.
  const std::string folder = only_run_folder().live.string();
  EXPECT_EQ(env["HOME"], folder);
  EXPECT_EQ(env["TMPDIR"], folder);
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["QUERY"], "请回声");
  EXPECT_EQ(env["ARGUMENTS"], "请回声");
  EXPECT_EQ(env["USER_ID"], "user_1");
  // Compared as text: the variable holds the tidied package paths as compact JSON, without the
  // refused "../escape.txt".
  EXPECT_EQ(env["SKILL_FILES_JSON"], "[\"SKILL.md\",\"data/greeting.txt\"]");
  EXPECT_EQ(env["SKILL_WORKSPACE"], folder + "/skill");
  EXPECT_EQ(env["GENERAL_SKILL_RUNTIME_PYTHON"], "/usr/bin/python3");
  // The folder of the configured interpreter, /usr/bin, comes first on the search path.
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with("/usr/bin:"));
}

TEST_F(GeneralSkillRunnerTest, UnderTheSandboxAScriptFindsCommonToolsButNotTheDataFolder) {
  if (!probe_sandbox()) GTEST_SKIP() << "bubblewrap cannot create a sandbox here";
  // Both files lie in the data folder, which is also the parent of runs_dir(). The sandbox has to
  // hide the folder while leaving the run folder inside it usable.
  const stdfs::path database = data_.write_file("skill_agent_loop.db", "SQLite format 3");
  const stdfs::path secret = data_.write_file("install-secret", "install-secret-value");
  // The paths are inserted as JSON strings, whose quoting Python also accepts as a string literal.
  // readable() answers False for a missing file as well as for a refused one, which is why the
  // unsandboxed run at the end is needed.
  const std::string code =
      "import json, os, shutil, ssl, subprocess\n"
      "def readable(path):\n"
      "    try:\n"
      "        open(path, 'rb').read()\n"
      "        return True\n"
      "    except OSError:\n"
      "        return False\n"
      "awk = subprocess.run(['awk', 'BEGIN { print 6 * 7 }'], capture_output=True, text=True)\n"
      "print(json.dumps({'tools': {name: shutil.which(name) is not None for name in ['awk', 'which', 'python3']},\n"
      "                  'awk': awk.stdout.strip(),\n"
      "                  'ca_bundle': os.path.exists(ssl.get_default_verify_paths().openssl_cafile),\n"
      "                  'database': readable(" +
      Json(database.string()).dump() + "), 'secret': readable(" + Json(secret.string()).dump() +
      "),\n"
      "                  'wrote': open(os.path.join(os.environ['SKILL_WORKSPACE'], 'out.txt'), 'w').write('ok')}))\n";
  GeneralSkillRunnerOptions sandboxed = options();
  sandboxed.sandbox = true;
  const GeneralSkillRunResponse inside = run({plan(code), kPass, kReply}, 1, sandboxed);
  const Json& result = inside.structured_result;
  EXPECT_EQ(result["tools"], (Json{{"awk", true}, {"which", true}, {"python3", true}}))
      << inside.stdout_text << inside.stderr_text;
  EXPECT_EQ(result["awk"], "42");
  EXPECT_EQ(result["ca_bundle"], true);
  EXPECT_EQ(result["database"], false);
  EXPECT_EQ(result["secret"], false);
  // Python's write() returns the number of characters written, so "ok" gives 2.
  EXPECT_EQ(result["wrote"], 2);  // the skill folder stays writable

  // The same script without the sandbox reads both files, so the refusals above are the sandbox's doing.
  const GeneralSkillRunResponse outside = run({plan(code), kPass, kReply}, 1);
  EXPECT_EQ(outside.structured_result["database"], true);
  EXPECT_EQ(outside.structured_result["secret"], true);
}

TEST_F(GeneralSkillRunnerTest, HugeOutputLeavesABoundedTrace) {
  // Writes 800 blocks of 65536 bytes, about 50 MB, to each stream in turn. The runner has to keep
  // draining both pipes after it stops storing text, otherwise a full pipe would block the program
  // until the time limit.
  const std::string code =
      "import sys\n"
      "chunk = 'y' * 65536\n"
      "for _ in range(800):\n"
      "    sys.stdout.write(chunk)\n"
      "    sys.stderr.write(chunk)\n";
  GeneralSkillRunnerOptions bounded = options();  // 64 KiB kept per stream in place of 1 MiB, to stay quick
  bounded.run_timeout = std::chrono::seconds(20);
  bounded.max_stream_bytes = 64 * 1024;
  const GeneralSkillRunResponse response = run({plan(code), kPass, kReply}, 1, bounded);
  ASSERT_EQ(items(response, "code_finished").size(), 1u) << "the 50 MB writer must finish, not time out";
  std::size_t chunk_chars = 0;
  for (const Json& item : response.execution_trace) {
    if (item.contains("text")) chunk_chars += item["text"].get<std::string>().size();
  }
  // Each stream's trace ends exactly at its cap: 2 x 65536 = 131072 bytes. The text is ASCII, so
  // bytes and characters agree.
  EXPECT_EQ(chunk_chars, 2 * bounded.max_stream_bytes);
  // The response texts are cut again to the shorter character limit of 20000, so they end with the
  // marker even though 65536 bytes were kept.
  EXPECT_TRUE(response.stdout_text.ends_with("\n...<truncated>"));
  EXPECT_TRUE(response.stderr_text.ends_with("\n...<truncated>"));
}

TEST_F(GeneralSkillRunnerTest, StderrChunksReachTheSinkWhileTheChildRuns) {
  const stdfs::path signal = data_ / "sink-saw-stderr";
  // The character 中 is the bytes E4 B8 AD; the script flushes the first, pauses, then sends the
  // other two so that they tend to arrive in separate reads. It then waits up to three seconds for
  // the signal file and reports whether it appeared, which can be true only if the sink was called
  // while the script was running.
  const std::string code =
      "import json, os, sys, time\n"
      "sys.stderr.write('early warning\\n'); sys.stderr.flush()\n"
      "sys.stdout.buffer.write(b'{\"success\": true, \"city\": \"\\xe4'); sys.stdout.flush()\n"
      "time.sleep(0.05)\n"
      "sys.stdout.buffer.write(b'\\xb8\\xad\"'); sys.stdout.flush()\n"
      "deadline = time.time() + 3\n"
      "while not os.path.exists(" +
      Json(signal.string()).dump() +
      ") and time.time() < deadline:\n"
      "    time.sleep(0.01)\n"
      "print(', \"saw_signal\": %s}' % json.dumps(os.path.exists(" +
      Json(signal.string()).dump() + ")))\n";
  std::vector<Json> seen;
  auto sink = [&](const Json& item) {
    seen.push_back(item);
    if (item["phase"] == "stderr_chunk" && item["text"].get<std::string>().find("early") != std::string::npos) {
      // The temporary stream creates the file and closes it at the end of the statement, so the
      // waiting script sees it at once.
      std::ofstream(signal).put('1');
    }
  };
  const GeneralSkillRunResponse response = run({plan(code), kPass, kReply}, 1, options(), sink);
  EXPECT_EQ(response.structured_result["saw_signal"], true) << response.stdout_text;
  // A character split between two reads arrives whole.
  EXPECT_EQ(response.structured_result["city"], "中");
  // The sink must receive the same entries as the stored trace, in the same order. The sizes are
  // asserted first because the loop indexes both.
  ASSERT_EQ(seen.size(), response.execution_trace.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], response.execution_trace[i]);
  std::string chunks;
  for (const Json& item : items(response, "stdout_chunk")) chunks += item["text"].get<std::string>();
  // Equality holds because this output stays below the caps; with truncation the chunks and
  // stdout_text would differ.
  EXPECT_EQ(chunks, response.stdout_text);
  EXPECT_TRUE(text::is_valid_utf8(chunks));
}

TEST_F(GeneralSkillRunnerTest, FailingReviewFallsBackToTheRunsSignals) {
  model_.push(FakeReply::text(plan("print('{\"success\": true}')")));
  // The text "perhaps" is not a boolean, so the review is rejected. It is not asked for again: the
  // next queued answer is the reply, and the run does end with reply_created.
  model_.push(FakeReply::text(Json{{"needs_retry", "perhaps"}}.dump()));
  model_.push(FakeReply::text(kReply));
  GeneralSkillRunner runner(options());
  const GeneralSkillRunResponse response = runner.run(skill_, "请回声", config_, "", 2);
  const Json reviewed = items(response, "reflection_reviewed")[0]["review"];
  EXPECT_EQ(reviewed["needs_retry"], false);
  EXPECT_EQ(reviewed["result_sufficient"], true);
  EXPECT_TRUE(reviewed["reason"].get<std::string>().starts_with("模型校验失败，使用运行信号兜底判断："));
  // The hint is filled in by the fallback even when it decides against a retry.
  EXPECT_EQ(reviewed["repair_hint"], "补充运行诊断或调整 runner 输出结构");
  EXPECT_EQ(phases(response).back(), "reply_created");
}

TEST(GeneralSkillRunnerSignals, FallbackReviewReadsTheSignalsInOrder) {
  struct Case {
    const char* name;
    Json result;
    std::string stdout_text;
    std::string stderr_text;
    bool retry;
  };
  // A result that says success false decides first: it is retried unless retryable is false or
  // terminal is true, even if an error is given. Otherwise an error code, text on stderr or blank
  // stdout asks for a retry. In the last case an empty error and a stderr of one space count as
  // nothing.
  const std::vector<Case> cases = {
      {"failure", Json{{"success", false}}, "x", "", true},
      {"failure not retryable", Json{{"success", false}, {"retryable", false}, {"error", "e"}}, "x", "", false},
      {"failure terminal", Json{{"success", false}, {"terminal", true}}, "x", "", false},
      {"error code", Json{{"error_code", "E1"}}, "x", "", true},
      {"stderr", Json::object(), "x", "Traceback", true},
      {"blank stdout", Json::object(), " \n", "", true},
      {"clean", Json{{"success", true}, {"error", ""}}, "x", " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeneralSkillExecutionReview review = fallback_review(c.result, c.stdout_text, c.stderr_text, "boom");
    EXPECT_EQ(review.needs_retry, c.retry);
    // Sufficiency is simply the opposite of retrying, so a failure marked as not retryable counts
    // as sufficient here. The review's terminal flag stays false even when the result itself says
    // terminal.
    EXPECT_EQ(review.result_sufficient, !c.retry);
    EXPECT_FALSE(review.terminal);
    EXPECT_EQ(review.reason, "模型校验失败，使用运行信号兜底判断：boom");
  }
}

TEST(GeneralSkillRunnerPackage, PreviewsShareOneBudgetInPackageOrder) {
  std::vector<GeneralSkillFile> files(3);
  files[0] = {"SKILL.md", "一二三四五", 15, "text/markdown"};
  files[1] = {"a.txt", "abcdef", 6, std::nullopt};
  files[2] = {"b.txt", "zz", 2, "text/plain"};
  // The budget of 8 counts characters, not bytes. The first file takes 5 although it is 15 bytes
  // long, the second gets the remaining 3 of its 6 ("abc"), and the third gets none and is marked
  // truncated with an empty preview.
  const Json payload = package_payload(files, 8);
  EXPECT_EQ(payload["entrypoint"], "SKILL.md");
  EXPECT_EQ(payload["file_count"], 3);
  const Json& entries = payload["files"];
  EXPECT_EQ(entries[0]["content_preview"], "一二三四五");
  EXPECT_EQ(entries[0]["truncated"], false);
  EXPECT_EQ(entries[1]["content_preview"], "abc");
  EXPECT_EQ(entries[1]["truncated"], true);
  EXPECT_EQ(entries[2]["content_preview"], "");
  EXPECT_EQ(entries[2]["truncated"], true);
  EXPECT_EQ(entries[1]["mime_type"], nullptr);
  // The marker is added on top of the limit, and a text exactly as long as the limit is left
  // alone.
  EXPECT_EQ(cut_text("一二三", 2), "一二\n...<truncated>");
  EXPECT_EQ(cut_text("一二", 2), "一二");
}

TEST(GeneralSkillSandboxProbe, AMissingOrRefusingBubblewrapMeansNoSandbox) {
  // A program that cannot be started is reported as false, not as an exception.
  EXPECT_FALSE(probe_sandbox("/nonexistent/bwrap"));
  testing::TempDir dir{"quorvia-probe"};
  const stdfs::path refusing =
      dir.write_file("bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  ::chmod(refusing.c_str(), 0755);
  EXPECT_FALSE(probe_sandbox(refusing));
}

}  // namespace
}  // namespace quorvia::general_skills
