/*
 * Runs a general skill by asking a model to write a Bash or Python program, running that program
 * in a child process and letting the model judge, repair and sum up the outcome.
 * GeneralSkillRunner::run builds one Run per call, whose run() leads from the plan through execute
 * and review to the reply. Failed plans and finished attempts go into a history that the next
 * repair request sends along. Model failures become plan failures or fallback texts, while a
 * failed file write or program start ends the run with GeneralSkillRunError. A stop flag shared
 * with the runner is checked before attempts, model calls and pipe waits.
 */
#include "app/general_skills/runner.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/common/fs.h"
#include "app/common/process.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"

namespace quorvia::general_skills {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRunsStoppedMessage = "General skill runs stopped at shut-down";
constexpr std::string_view kPackageFileUnwritable = "General skill package file could not be written: ";
constexpr std::string_view kRunFolderUnwritable = "General skill run folder could not be written: ";
constexpr std::string_view kProgramNotStarted = "General skill runner program could not be started: ";
constexpr std::string_view kRunFailed = "General skill run failed: ";
// Serves both a run stopped before its first attempt and a program cut off by the stop flag, so
// callers see the same error code for the two.
Json stopped_result() {
  return Json{{"success", false}, {"error", "runner_stopped"}, {"message", std::string(kRunsStoppedMessage)}};
}

// The plan is requested before any run folder exists, so the sample input shown to the model
// carries this text where execute() later puts the real path.
constexpr std::string_view kWorkspacePlaceholder = "<runtime absolute path to the restored skill folder>";
constexpr std::string_view kPlanReviewReason =
    "模型未能生成可执行 runner 计划，需要重新输出合法 JSON、runtime 和完整代码。";
constexpr std::string_view kPlanRepairHint =
    "保留原始 skill 与 query，重新输出包含 runtime、code、rationale、expected_output 的合法 JSON。";
constexpr std::string_view kFallbackReviewReason = "模型校验失败，使用运行信号兜底判断：";
constexpr std::string_view kFallbackRepairHint = "补充运行诊断或调整 runner 输出结构";
// Any one of these keys in a failed result is enough for mark_missing_diagnostics to leave it
// alone. The list differs from the one below: "retryable" and "exception_message" are asked for
// but do not count as diagnostics here.
constexpr std::string_view kDiagnosticKeys[] = {"exception",      "diagnostics",    "status_code",     "attempted_urls",
                                                "exception_type", "parse_strategy", "response_preview"};
constexpr std::string_view kRequiredDiagnostics[] = {"attempted_urls",    "status_code",      "exception_type",
                                                     "exception_message", "response_preview", "parse_strategy",
                                                     "retryable"};
// Upper bound of a single wait on the child's pipes, and so roughly how late run_child notices the
// stop flag or the end of the program.
constexpr std::size_t kPipeWaitMs = 100;

// Anything other than "bash" is labelled Python, the same split that execute() uses to choose the
// interpreter.
std::string runtime_label(std::string_view runtime) { return runtime == "bash" ? "Bash" : "Python"; }

std::string preview(std::string_view text) { return text::head(text, kTracePreviewChars); }

// An explicit `success` that reads as false; a missing one counts as success.
bool failed(const Json& structured_result) { return !result_succeeded(structured_result); }

// True for the boolean false alone. Null, 0 or the text "false" do not count, so a program has to
// say `"retryable": false` in plain JSON to rule out a retry.
bool holds_false(const Json& object, std::string_view key) {
  const Json& value = json::member(object, key);
  return value.is_boolean() && !value.get<bool>();
}

// Decides whether an error field says something. Null, "", false, [] and {} count as empty, but a
// number does not, even 0, so an error_code of 0 is taken as a reported error.
bool non_empty_member(const Json& object, std::string_view key) {
  const Json& value = json::member(object, key);
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// A model request that did not give a usable plan; its text goes into the trace and the attempt history.
struct PlanFailure {
  std::string text;
};

// Decodes a byte stream as UTF-8 across reads: an unfinished character at the end of one read waits for the next,
// bad bytes become U+FFFD.
class Utf8Stream {
 public:
  // Joins the new bytes to those held back earlier, returns the part that ends on a whole
  // character and keeps the rest, at most three bytes. The result can be empty although bytes came
  // in.
  std::string decode(std::string_view bytes) {
    pending_.append(bytes);
    const std::size_t keep = unfinished_tail(pending_);
    std::string text = text::sanitize_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return text;
  }
  // Call once after the last read. Bytes still waiting can no longer be completed, so they are
  // turned into replacement characters instead of being lost.
  std::string finish() {
    std::string text = text::sanitize_utf8(pending_);
    pending_.clear();
    return text;
  }

 private:
  // Bytes at the end that begin a character whose continuation bytes have not arrived yet.
  static std::size_t unfinished_tail(const std::string& bytes) {
    // Walks back from the end to the last lead byte and compares the length it announces with the
    // bytes present. With 61 E4 B8 the step back 1 finds a continuation byte and back 2 finds E4,
    // which announces 3, so 2 bytes are kept and "a" is returned. Once AD arrives, back 3 meets
    // length 3 and nothing is held.
    const std::size_t size = bytes.size();
    // A UTF-8 character has at most four bytes, so an unfinished one has at most three and looking
    // further back is pointless.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
      const auto byte = static_cast<unsigned char>(bytes[size - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      // Length 1 stands for ASCII and for bytes that can't start a character. Neither is held
      // back, so a bad byte goes straight to the sanitizer.
      std::size_t length = 1;
      if ((byte & 0xE0) == 0xC0)
        length = 2;
      else if ((byte & 0xF0) == 0xE0)
        length = 3;
      else if ((byte & 0xF8) == 0xF0)
        length = 4;
      return length > back ? back : 0;
    }
    // Reached on empty input or when the last bytes looked at are all continuation bytes with no
    // lead in reach. Waiting would not mend them.
    return 0;
  }
  std::string pending_;
};

// One output stream of a child: the head of at most `cap` bytes kept, decoded as it arrives.
class StreamCollector {
 public:
  explicit StreamCollector(std::size_t cap) : cap_(cap) {}
  // The decoded text of the newly kept bytes (empty when nothing new was kept).
  std::string add(std::string_view bytes) {
    // With a cap of 10 and 8 bytes kept, a read of 5 gives a room of 2 and drops the other 3
    // silently. The caller can go on draining the pipe past the cap, so a talkative program is not
    // blocked. A character split by the cap stays in the decoder until finish().
    const std::size_t room = cap_ > kept_ ? cap_ - kept_ : 0;
    const std::string_view taken = bytes.substr(0, std::min(room, bytes.size()));
    kept_ += taken.size();
    std::string piece = decoder_.decode(taken);
    text_ += piece;
    return piece;
  }
  std::string finish() {
    std::string piece = decoder_.finish();
    text_ += piece;
    return piece;
  }
  const std::string& text() const { return text_; }

 private:
  std::size_t cap_;
  std::size_t kept_ = 0;
  Utf8Stream decoder_;
  std::string text_;
};

struct AttemptOutcome {
  std::string stdout_text;
  std::string stderr_text;
  // An empty object has no `success` and so reads as a success. A path that ends without running a
  // program must therefore fill this in.
  Json structured_result = Json::object();
};

struct HistoryEntry {
  // A number for an attempt that ran and a text such as "planning-2" for a plan request that
  // failed, hence Json and not int.
  Json attempt;
  std::string code;
  std::string stdout_text;
  std::string stderr_text;
  Json structured_result;
  Json execution_review;

  Json to_json() const {
    return Json{{"attempt", attempt},
                {"code", code},
                {"stdout", stdout_text},
                {"stderr", stderr_text},
                {"structured_result", structured_result},
                {"execution_review", execution_review}};
  }
};

void write_text_file(const stdfs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "write");
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the second check brings out errors from the final flush, such as a full disk.
  // The destructor would swallow them and leave a cut file that looks complete.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "write");
}

// A new owner-only folder named with the run prefix and a random suffix inside `runs_dir`.
stdfs::path make_run_folder(const stdfs::path& runs_dir) {
  fs::ensure_dir(runs_dir);
  std::string name = (runs_dir / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's inside `name` itself and creates the folder for its owner alone,
  // so the name is taken and the folder made in one step.
  if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return name;
}

// Every file of the run view below `skill_dir`; the cleaned paths hold no "..", and the check below keeps any
// path that still reached outside from being written.
void restore_package(const stdfs::path& skill_dir, const std::vector<GeneralSkillFile>& files) {
  fs::ensure_dir(skill_dir);
  const stdfs::path root = skill_dir.lexically_normal();
  for (const GeneralSkillFile& file : files) {
    // An absolute file.path would replace skill_dir altogether when joined, and ".." parts are
    // folded away by the normalisation. Both cases are judged by the comparison that follows.
    const stdfs::path target = (skill_dir / file.path).lexically_normal();
    // Compares whole path components, not characters, so a sibling named skill2 is not mistaken
    // for something inside skill. The target is inside if all components of the root match. A path
    // such as ../skill, which leads back to the folder itself, is refused by the second test.
    const auto [root_end, ignored] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (root_end != root.end() || target == root) {
      throw std::runtime_error("package path leaves the skill folder: " + file.path);
    }
    try {
      fs::ensure_dir(target.parent_path());
      write_text_file(target, file.content);
    } catch (const std::system_error& error) {
      // The message names the path within the package and the system's reason, and leaves out the
      // absolute target path.
      throw GeneralSkillRunError(std::string(kPackageFileUnwritable) + file.path + ": " + error.code().message());
    }
  }
}

Json package_paths(const std::vector<GeneralSkillFile>& files) {
  Json paths = Json::array();
  for (const GeneralSkillFile& file : files) paths.push_back(file.path);
  return paths;
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) { return truncate_output(text, limit); }

// Lists all files but shares one preview budget among them in order. With a budget of 10 and files
// of 6, 8 and 3 characters, the previews hold 6, 4 and 0, and the last two are marked as
// truncated. A large early file can thus use up what later ones would have shown.
Json package_payload(const std::vector<GeneralSkillFile>& files, std::size_t budget) {
  Json entries = Json::array();
  std::size_t left = budget;
  for (const GeneralSkillFile& file : files) {
    const std::string content_preview = text::head(file.content, left);
    const std::size_t taken = text::length(content_preview);
    // `left` is unsigned, so the min keeps it from wrapping round to a huge budget.
    left -= std::min(left, taken);
    Json entry = Json::object();
    entry["path"] = file.path;
    entry["size"] = file.size ? Json(*file.size) : Json(nullptr);
    entry["mime_type"] = json::text_or_null(file.mime_type);
    entry["content_preview"] = content_preview;
    entry["truncated"] = content_preview.size() < file.content.size();
    entries.push_back(std::move(entry));
  }
  return Json{{"entrypoint", kSkillEntrypoint}, {"file_count", files.size()}, {"files", std::move(entries)}};
}

// Turns a program's output into a JSON object. Blank output is a failure, a JSON object is taken
// as it stands, other JSON goes under "data" and plain text under "text". A missing exit code
// counts as 0.
Json structured_result_from_output(const std::string& stdout_text, std::optional<int> exit_code) {
  Json result;
  const std::string trimmed = text::trim(stdout_text);
  if (trimmed.empty()) {
    result = Json{{"success", false}, {"message", "runner produced no stdout"}};
  } else if (std::optional<Json> parsed = json::try_parse(stdout_text)) {
    if (parsed->is_object()) {
      result = std::move(*parsed);
    } else {
      result = Json{{"success", true}, {"data", std::move(*parsed)}};
    }
  } else {
    result = Json{{"success", true}, {"text", trimmed}};
  }
  // Fills in only what is not there yet. Output {"a":1} with exit code 2 gains `success` false and
  // an error text. Plain "hello" with code 2 keeps the `success` true set above and gains the
  // error, which fallback_review then takes as a reason to retry.
  if (exit_code.value_or(0) != 0) {
    if (!result.contains("success")) result["success"] = false;
    if (!result.contains("error")) result["error"] = "runner exited with code " + std::to_string(*exit_code);
  }
  return result;
}

// Judges an attempt without the model. A failed result is retried unless it says `retryable` false
// or `terminal` true. A successful one is retried if it still carries an error, wrote to stderr or
// left stdout blank.
GeneralSkillExecutionReview fallback_review(const Json& structured_result, const std::string& stdout_text,
                                            const std::string& stderr_text, const std::string& failure) {
  bool needed = false;
  if (failed(structured_result)) {
    needed = !holds_false(structured_result, "retryable") && !json::is_true(structured_result, "terminal");
  } else if (non_empty_member(structured_result, "error") || non_empty_member(structured_result, "error_code")) {
    needed = true;
  } else if (!text::is_blank(stderr_text)) {
    needed = true;
  } else if (text::is_blank(stdout_text)) {
    needed = true;
  }
  GeneralSkillExecutionReview review;
  // This is simply the opposite of `needed`, so a failure that must not be retried also reads as
  // sufficient. Run::run() therefore tests failed() as well before it reports a usable result.
  review.result_sufficient = !needed;
  review.needs_retry = needed;
  review.terminal = false;
  review.reason = std::string(kFallbackReviewReason) + failure;
  review.repair_hint = std::string(kFallbackRepairHint);
  return review;
}

// The runtime options are read from the `settings` member and not from the parameter, which has
// been moved from by then.
GeneralSkillRunnerOptions::GeneralSkillRunnerOptions(config::Settings settings_in, security::SecretContext secrets_in,
                                                     stdfs::path resource_dir_in, stdfs::path runs_dir_in)
    : settings(std::move(settings_in)),
      secrets(std::move(secrets_in)),
      resource_dir(std::move(resource_dir_in)),
      runs_dir(std::move(runs_dir_in)),
      runtime(RuntimeOptions::from_settings(settings)) {}

GeneralSkillRunnerOptions GeneralSkillRunnerOptions::for_application(const config::Settings& settings,
                                                                     const security::SecretContext& secrets,
                                                                     stdfs::path resource_dir) {
  // Run folders go below the system's temporary folder, and the sandbox is switched on where the
  // machine offers one. Elsewhere execute() starts the interpreter directly.
  GeneralSkillRunnerOptions options(settings, secrets, std::move(resource_dir), stdfs::temp_directory_path());
  options.sandbox = sandbox_available();
  return options;
}

std::shared_ptr<GeneralSkillRunner> make_application_runner(const config::Settings& settings,
                                                            const security::SecretContext& secrets,
                                                            stdfs::path resource_dir) {
  return std::make_shared<GeneralSkillRunner>(
      GeneralSkillRunnerOptions::for_application(settings, secrets, std::move(resource_dir)));
}

GeneralSkillRunner::GeneralSkillRunner(GeneralSkillRunnerOptions options)
    : options_(std::move(options)), runtime_(options_.runtime) {}

namespace {

// The state of one run: the trace, the attempt history and what the model calls share.
class Run {
 public:
  // Keeps references to the options, runtime, skill, query, model configuration, sink and stop
  // flag, so those must outlive the object. The attempt limit is forced into
  // 1..kGeneralSkillMaxAttempts, so a request for 0 still gives one attempt.
  Run(const GeneralSkillRunnerOptions& options, const GeneralSkillRuntime& runtime, const db::GeneralSkill& skill,
      const std::string& query, const db::ModelConfig& model_config, const std::string& user_id, int max_attempts,
      const TraceSink& sink, std::shared_ptr<Json> conversation_context, const Json& memory_context,
      const std::atomic<bool>& stopped)
      : options_(options),
        runtime_(runtime),
        skill_(skill),
        query_(query),
        model_config_(model_config),
        planning_config_(model_config),
        user_id_(user_id),
        max_attempts_(std::clamp(max_attempts, 1, kGeneralSkillMaxAttempts)),
        sink_(sink),
        conversation_context_(std::move(conversation_context)),
        memory_context_(memory_context),
        files_(run_package_files(skill)),
        stopped_(stopped) {
    // Raises the output limit for plans and repairs, whose answers contain whole programs, and
    // leaves a higher configured limit as it is. Reviews and replies use the unchanged
    // configuration.
    planning_config_.max_output_tokens = std::max<std::int64_t>(model_config.max_output_tokens, kGeneralSkillMaxTokens);
  }
  // Runs on normal return and when an exception leaves the run, so the folders of all attempts go
  // away either way. The error_code form is used because a destructor must not throw over a folder
  // that can't be removed.
  ~Run() {
    for (const stdfs::path& folder : run_folders_) {
      std::error_code ignored;
      stdfs::remove_all(folder, ignored);
    }
  }
  // A copy would delete the same folders a second time, possibly while the original still uses
  // them.
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Gets a plan first, then alternates between executing, reviewing and repairing until a review
  // asks for no retry, the attempts are used up, a repair fails or the stop flag is set. Plan
  // requests that failed do not use up attempts: with a limit of 3 and a first plan that came on
  // request 2, there are still three attempts.
  GeneralSkillRunResponse run() {
    emit(phase::kSkillLoaded, "已加载通用技能 " + skill_.name, Json{{"slug", skill_.slug}});
    std::optional<GeneralSkillExecutionPlan> plan = make_first_plan();
    if (!plan) return plan_failed_response();

    std::string executed_code;
    AttemptOutcome last;
    bool attempted = false;
    for (int attempt = 1; attempt <= max_attempts_ && !stopped_.load(); ++attempt) {
      attempted = true;
      emit(phase::kAttemptStarted, "开始第 " + std::to_string(attempt) + " 次运行", Json{{"attempt", attempt}});
      // Copied because a repair replaces `plan`. If the loop ends before the repaired code runs,
      // the response still shows the code that produced `last`.
      executed_code = plan->code;
      last = execute(*plan, attempt);
      // Done before the review, so that the reviewing model, the history and the final reply all
      // see the same marks.
      mark_missing_diagnostics(last.structured_result);
      const Json review = review_attempt(*plan, attempt, last);
      history_.push_back(HistoryEntry{.attempt = attempt,
                                      .code = truncate_output(plan->code),
                                      .stdout_text = last.stdout_text,
                                      .stderr_text = last.stderr_text,
                                      .structured_result = last.structured_result,
                                      .execution_review = review});
      if (!json::is_true(review, "needs_retry")) {
        // No retry is wanted, which can mean that the result is good or that trying again is
        // pointless. The result's own failure outweighs a review that calls it sufficient.
        if (failed(last.structured_result) || !json::is_true(review, "result_sufficient")) {
          emit(phase::kReflectionStopped,
               "第 " + std::to_string(attempt) + " 次运行结果不足，但模型判断不可继续自动修复",
               Json{{"attempt", attempt}, {"structured_result", last.structured_result}, {"review", review}});
        } else {
          emit(phase::kReflectionPassed, "第 " + std::to_string(attempt) + " 次运行结果可用",
               Json{{"attempt", attempt}});
        }
        break;
      }
      if (attempt == max_attempts_) {
        emit(phase::kReflectionStopped, "已达到最多 " + std::to_string(max_attempts_) + " 次尝试，停止自动修复",
             Json{{"attempt", attempt}});
        break;
      }
      emit(phase::kReflectionRetrying, "第 " + std::to_string(attempt) + " 次运行未达预期，模型正在根据结果反思修复",
           Json{{"attempt", attempt},
                {"stdout_preview", preview(last.stdout_text)},
                {"stderr_preview", preview(last.stderr_text)},
                {"structured_result", last.structured_result},
                {"review", review}});
      try {
        // The new plan is built from the history, so the attempt must have been added above. If
        // the request fails, the loop ends and `last` still holds the result of the last program
        // that ran.
        plan = request_plan(attempt + 1, /*repair=*/true);
      } catch (const PlanFailure& failure) {
        emit(phase::kRepairFailed, "模型反思修复代码失败", Json{{"attempt", attempt + 1}, {"error", failure.text}});
        break;
      }
    }

    // Only the shut-down ends a run between its plan and its first attempt; such a run has no result at all.
    if (!attempted) last.structured_result = stopped_result();
    GeneralSkillRunResponse response;
    response.skill_slug = skill_.slug;
    response.generated_code = executed_code;
    response.stdout_text = last.stdout_text;
    response.stderr_text = last.stderr_text;
    response.structured_result = last.structured_result;
    // Has to come before the trace is moved out below: reply() sends the trace to the model and
    // adds its own events to it.
    response.reply = reply(last);
    response.execution_trace = std::move(trace_);
    return response;
  }

 private:
  // Stores the item first and then hands the stored one to the sink, if there is one. The sink
  // gets a reference into a vector that grows, so it should not hold on to it after the call.
  void emit(std::string_view phase, std::string message, const Json& extra = Json::object()) {
    trace_.push_back(trace_item(phase, std::move(message), extra));
    if (sink_) sink_(trace_.back());
  }

  // ---- model calls ----

  Json call_model(std::string_view phase, std::string_view operation, const Json& attributes, Json stage_data,
                  const Json& contract, const db::ModelConfig& config, const std::string& instructions) {
    // A stop is raised as an LLMError, so each caller handles it like a failed request: planning
    // fails, the review falls back to its own rules and the reply becomes a fixed text.
    if (stopped_.load()) throw llm::LLMError(std::string(kRunsStoppedMessage));
    llm::StagePayloadArgs args;
    args.phase = std::string(phase);
    args.user_message = query_;
    args.conversation_context = conversation_context_;
    args.memory_context = memory_context_;
    args.instructions = instructions;
    args.stage_data = std::move(stage_data);
    args.output_contract = contract;
    const llm::Payload payload = llm::stage_payload(args);
    const std::string system_prompt = llm::unified_system_prompt(options_.resource_dir);
    // A named object, so it lives until the function returns and spans the request below. As an
    // unnamed temporary it would end at once.
    observability::LlmOperation scope{std::string(operation), attributes};
    llm::LLMClient client(config, options_.settings, options_.secrets);
    return client.generate_json(system_prompt, payload);
  }

  std::string prompt(std::string_view file) const { return llm::read_prompt(file, options_.resource_dir); }

  Json skill_header() const {
    return Json{{"slug", skill_.slug},
                {"name", skill_.name},
                {"description", json::text_or_null(skill_.description)},
                {"homepage", json::text_or_null(skill_.homepage)}};
  }

  Json plan_stage_data() const {
    Json skill = skill_header();
    skill["markdown"] = skill_.skill_markdown;
    skill["package"] = package_payload(files_, kPlanPackagePreviewChars);
    // Shows the model the shape of the input its program will read from stdin. The workspace is a
    // placeholder here because the folder is made per attempt.
    const Json stdin_json{{"query", query_},
                          {"skill_slug", skill_.slug},
                          {"skill_name", skill_.name},
                          {"skill_workspace", kWorkspacePlaceholder},
                          {"skill_files", package_paths(files_)}};
    // Rounded up and at least 1, so the model is told whole seconds and not zero: 1500 ms becomes
    // 2, and 0 ms becomes 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(options_.run_timeout).count();
    const Json runtime{{"languages", Json::array({"bash", "python"})},
                       {"stdin_json", stdin_json},
                       {"timeout_seconds", std::max<std::int64_t>(1, seconds)}};
    return Json{{"skill", std::move(skill)}, {"runtime", runtime}};
  }

  Json previous_attempts() const {
    Json entries = Json::array();
    // Takes the newest entries, oldest of them first. If the limit were 2, a history of five would
    // give entries 3 and 4 counted from zero. The comparison comes first because the unsigned
    // subtraction would wrap for a short history.
    const std::size_t from = history_.size() > kRepairHistoryEntries ? history_.size() - kRepairHistoryEntries : 0;
    for (std::size_t i = from; i < history_.size(); ++i) entries.push_back(history_[i].to_json());
    return entries;
  }

  // One plan (request 1) or repair request; throws PlanFailure for a model failure, an invalid answer or blank code.
  GeneralSkillExecutionPlan request_plan(int attempt, bool repair) {
    if (repair) {
      emit(phase::kRepairPlanning, "正在生成第 " + std::to_string(attempt) + " 次运行代码", Json{{"attempt", attempt}});
    } else {
      emit(phase::kPlanning, "正在根据 SKILL.md 生成 runner");
    }
    // Read outside the try block, so trouble with the prompt file is not mistaken for a bad model
    // answer and repeated.
    const std::string instructions = prompt(repair ? kRepairPromptFile : kRunnerPromptFile);
    Json stage_data = plan_stage_data();
    if (repair) stage_data["previous_attempts"] = previous_attempts();
    GeneralSkillExecutionPlan plan;
    try {
      const Json answer =
          repair ? call_model(kRepairPhase, kRepairOperation, Json{{"attempt", attempt}}, std::move(stage_data),
                              kGeneralSkillPlanOutput, planning_config_, instructions)
                 : call_model(kPlanPhase, kPlanOperation, Json::object(), std::move(stage_data),
                              kGeneralSkillPlanOutput, planning_config_, instructions);
      std::vector<rec::ValidationIssue> issues;
      // PlanFailure is not related to LLMError, so this throw passes the handler below and reaches
      // the caller with the validation text.
      if (!read_execution_plan(answer, plan, issues)) throw PlanFailure{rec::issues_message(issues)};
    } catch (const llm::LLMError& error) {
      throw PlanFailure{error.what()};
    }
    // An answer can satisfy the schema and still hold nothing but white space as code. It is
    // rejected here, before a run folder is made for it.
    if (text::is_blank(plan.code)) {
      throw PlanFailure{repair ? "General skill repaired runner code is empty" : "General skill runner code is empty"};
    }
    Json created = Json::object();
    if (repair) created["attempt"] = attempt;
    created["runtime"] = plan.runtime;
    created["rationale"] = json::text_or_null(plan.rationale);
    created["code"] = plan.code;
    created["expected_output"] = json::text_or_null(plan.expected_output);
    emit(phase::kPlanCreated,
         repair ? "已生成第 " + std::to_string(attempt) + " 次 " + runtime_label(plan.runtime) + " runner"
                : "已生成 " + runtime_label(plan.runtime) + " runner",
         created);
    return plan;
  }

  // Plan requests 1..max_attempts (the later ones repairs over the failed requests); none when all failed.
  std::optional<GeneralSkillExecutionPlan> make_first_plan() {
    // Request 1 asks for a plan, and the later ones are repairs that send the failures recorded
    // below. With a limit of 3 and three failures there are three plan-failed events and two retry
    // events, and plan_failed_response() adds one more plan-failed event.
    for (int n = 1; n <= max_attempts_; ++n) {
      try {
        return request_plan(n, /*repair=*/n > 1);
      } catch (const PlanFailure& failure) {
        // Overwritten on each failure, so the response reports the latest reason.
        last_plan_failure_ = failure.text;
        const Json structured{
            {"success", false}, {"error", "plan_generation_failed"}, {"message", failure.text}, {"retryable", true}};
        const Json review{{"result_sufficient", false},
                          {"needs_retry", n < max_attempts_},
                          {"terminal", false},
                          {"reason", kPlanReviewReason},
                          {"repair_hint", kPlanRepairHint}};
        // No code or output exists yet, so the failure text takes the place of stderr, where the
        // repairing model finds it next to the structured error.
        history_.push_back(HistoryEntry{.attempt = "planning-" + std::to_string(n),
                                        .code = "",
                                        .stdout_text = "",
                                        .stderr_text = failure.text,
                                        .structured_result = structured,
                                        .execution_review = review});
        emit(phase::kPlanFailed, "第 " + std::to_string(n) + " 次 runner 计划生成失败",
             Json{{"attempt", n}, {"error", failure.text}});
        if (n < max_attempts_) {
          emit(phase::kReflectionRetrying, "第 " + std::to_string(n) + " 次计划生成失败，模型正在反思并重新输出代码",
               Json{{"attempt", n}, {"structured_result", structured}, {"review", review}});
        }
      }
    }
    return std::nullopt;
  }

  // Ends a run in which no program was ever started. The reply is a fixed text and not another
  // model call, and the reason is given both as stderr and in the structured result.
  GeneralSkillRunResponse plan_failed_response() {
    emit(phase::kPlanFailed, "模型生成 runner 失败", Json{{"error", last_plan_failure_}});
    GeneralSkillRunResponse response;
    response.skill_slug = skill_.slug;
    response.stderr_text = last_plan_failure_;
    response.structured_result =
        Json{{"success", false}, {"error", "runner_plan_failed"}, {"message", last_plan_failure_}};
    response.reply = std::string(kPlanFailedReply);
    response.execution_trace = std::move(trace_);
    return response;
  }

  Json review_attempt(const GeneralSkillExecutionPlan& plan, int attempt, const AttemptOutcome& outcome) {
    emit(phase::kReflectionReviewing, "正在校验第 " + std::to_string(attempt) + " 次运行结果",
         Json{{"attempt", attempt}});
    const std::string instructions = prompt(kReviewPromptFile);
    // The review gets a shortened skill text, package listing and code, while the planning request
    // carries the skill text in full.
    Json skill = skill_header();
    skill["markdown"] = cut_text(skill_.skill_markdown, kReviewCutChars);
    skill["package"] = package_payload(files_, kReviewPackagePreviewChars);
    Json stage_data{{"skill", std::move(skill)},
                    {"runner",
                     {{"rationale", json::text_or_null(plan.rationale)},
                      {"expected_output", json::text_or_null(plan.expected_output)},
                      {"code_preview", cut_text(plan.code, kReviewCutChars)}}},
                    {"attempt", attempt},
                    {"stdout", outcome.stdout_text},
                    {"stderr", outcome.stderr_text},
                    {"structured_result", outcome.structured_result}};
    GeneralSkillExecutionReview review;
    try {
      const Json answer = call_model(kReviewPhase, kReviewOperation, Json{{"attempt", attempt}}, std::move(stage_data),
                                     kGeneralSkillReviewOutput, model_config_, instructions);
      std::vector<rec::ValidationIssue> issues;
      if (!rec::from_json(answer, review, issues)) {
        // An answer that breaks the schema and a request that failed are treated alike: the
        // outcome is judged by fixed rules, with the cause kept in the review's reason. A review
        // therefore exists for each attempt that gets this far.
        review = fallback_review(outcome.structured_result, outcome.stdout_text, outcome.stderr_text,
                                 rec::issues_message(issues));
      }
    } catch (const llm::LLMError& error) {
      review = fallback_review(outcome.structured_result, outcome.stdout_text, outcome.stderr_text, error.what());
    }
    // run() looks at needs_retry alone to decide whether to go on, so a terminal verdict has to
    // clear it here. This is done before the review is stored and sent out.
    if (review.terminal) review.needs_retry = false;
    Json settled = rec::to_json(review);
    emit(phase::kReflectionReviewed, "已完成运行结果校验", Json{{"attempt", attempt}, {"review", settled}});
    return settled;
  }

  std::string reply(const AttemptOutcome& last) {
    // Emitted before the trace is copied, so the model's view of the run includes this step.
    emit(phase::kReplying, "正在根据运行结果生成回复");
    const std::string instructions = prompt(kReplyPromptFile);
    Json trace = Json::array();
    for (const Json& item : trace_) trace.push_back(item);
    Json stage_data{
        {"skill",
         {{"slug", skill_.slug}, {"name", skill_.name}, {"description", json::text_or_null(skill_.description)}}},
        {"execution_trace", std::move(trace)},
        {"stdout", last.stdout_text},
        {"stderr", last.stderr_text},
        {"structured_result", last.structured_result}};
    // A failed request, an answer that breaks the schema and a blank reply all leave their cause
    // here. It goes into the trace, and the user gets the fallback text instead of an error.
    std::string failure;
    try {
      const Json answer = call_model(kReplyPhase, kReplyOperation, Json::object(), std::move(stage_data),
                                     kGeneralSkillReplyOutput, model_config_, instructions);
      GeneralSkillReply reply;
      std::vector<rec::ValidationIssue> issues;
      if (!rec::from_json(answer, reply, issues)) {
        failure = "General skill reply returned invalid JSON schema: " + rec::issues_message(issues);
      } else if (text::is_blank(reply.reply)) {
        failure = "General skill reply is empty";
      } else {
        emit(phase::kReplyCreated, "已生成最终回复");
        return reply.reply;
      }
    } catch (const llm::LLMError& error) {
      failure = error.what();
    }
    emit(phase::kReplyFailed, "模型生成最终回复失败", Json{{"error", failure}});
    return fallback_reply(last.structured_result);
  }

  // Prefers the result's message and turns to its error when the message is blank. If both are
  // blank, the reply is the fixed opening alone.
  static std::string fallback_reply(const Json& structured_result) {
    if (!failed(structured_result)) return std::string(kRunDoneReply);
    std::string detail = text::trim(json::value_text(json::member(structured_result, "message")));
    if (detail.empty()) detail = text::trim(json::value_text(json::member(structured_result, "error")));
    return std::string(kRunFailedReply) + detail;
  }

  // Tells the next repair what a failure report lacked. For {"success":false,"retryable":false} no
  // diagnostic key is found, so diagnostics_missing becomes true and diagnostics_required lists
  // the six keys other than `retryable`.
  static void mark_missing_diagnostics(Json& structured_result) {
    if (!structured_result.is_object() || !failed(structured_result)) return;
    for (std::string_view key : kDiagnosticKeys) {
      if (structured_result.contains(std::string(key))) return;
    }
    // Values that the program set itself under these two names are kept.
    if (!structured_result.contains("diagnostics_missing")) structured_result["diagnostics_missing"] = true;
    if (!structured_result.contains("diagnostics_required")) {
      Json required = Json::array();
      for (std::string_view key : kRequiredDiagnostics) {
        if (!structured_result.contains(std::string(key))) required.push_back(std::string(key));
      }
      structured_result["diagnostics_required"] = std::move(required);
    }
  }

  // ---- executing a plan ----

  process::Environment base_environment(const stdfs::path& run_folder) const {
    // Just PATH and LANG are taken from the service's own environment, so its other variables do
    // not reach code written by the model.
    process::Environment env = process::inherited_environment({"PATH", "LANG"});
    env.try_emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    // Home and temporary files land in the run folder and are removed with it when the run ends.
    // The network settings come last and win over a variable of the same name.
    env["HOME"] = run_folder.string();
    env["TMPDIR"] = run_folder.string();
    for (auto& [name, value] : network_environment()) env[name] = value;
    return env;
  }

  AttemptOutcome failed_attempt(int attempt, const std::string& runtime, Json structured, std::string stderr_text,
                                std::string message) {
    emit(phase::kRuntimeEnvironmentFailed, std::move(message),
         Json{{"attempt", attempt}, {"runtime", runtime}, {"structured_result", structured}});
    // Returned and not thrown, so an attempt that could not start a program is reviewed and
    // recorded like any other. `structured` may be moved only now, after the event above has
    // copied it.
    return AttemptOutcome{
        .stdout_text = "", .stderr_text = std::move(stderr_text), .structured_result = std::move(structured)};
  }

  // The attempt's run folder with the restored package and the program; removed when the run ends.
  stdfs::path prepare_run_folder(const std::string& code, const char* script_name) {
    try {
      const stdfs::path run_folder = make_run_folder(options_.runs_dir);
      // Noted before anything is written into it, so a folder whose restore fails halfway is still
      // removed by the destructor.
      run_folders_.push_back(run_folder);
      restore_package(run_folder / "skill", files_);
      write_text_file(run_folder / script_name, code);
      return run_folder;
    } catch (const std::system_error& error) {
      throw GeneralSkillRunError(std::string(kRunFolderUnwritable) + error.code().message());
    }
  }

  AttemptOutcome execute(const GeneralSkillExecutionPlan& plan, int attempt) {
    const bool shell = plan.runtime == "bash";
    const char* script_name = shell ? "runner.sh" : "runner.py";
    const stdfs::path run_folder = prepare_run_folder(plan.code, script_name);
    const stdfs::path skill_dir = run_folder / "skill";
    const stdfs::path script = run_folder / script_name;
    emit(phase::kRunningCode,
         "正在运行第 " + std::to_string(attempt) + " 次 " + runtime_label(plan.runtime) + " runner",
         Json{{"run_id", run_folder.filename().string()}, {"attempt", attempt}, {"runtime", plan.runtime}});

    stdfs::path python;
    process::Environment env;
    try {
      // Needed for Bash programs too, because the environment is built around the prepared
      // interpreter.
      python = prepared_python();
      env =
          GeneralSkillRuntime::runtime_environment(base_environment(run_folder), python, options_.runtime.platform.os);
    } catch (const GeneralSkillRuntimeError& error) {
      // `retryable` false tells both the review model and fallback_review that new code would not
      // mend the machine's setup.
      return failed_attempt(attempt, plan.runtime,
                            Json{{"success", false},
                                 {"error", "runtime_environment_error"},
                                 {"message", error.what()},
                                 {"retryable", false}},
                            error.what(), "通用技能运行环境准备失败");
    }
    const Json files = package_paths(files_);
    // Set after runtime_environment(), so these values win over variables of the same name. The
    // query is given under two names and again in the stdin JSON.
    env["ARGUMENTS"] = query_;
    env["QUERY"] = query_;
    env["SKILL_WORKSPACE"] = skill_dir.string();
    env["SKILL_SLUG"] = skill_.slug;
    env["SKILL_NAME"] = skill_.name;
    env["USER_ID"] = user_id_;
    env["SKILL_FILES_JSON"] = json::dump_compact(files);

    // The error_code form keeps exists() from throwing, and a path that can't be examined then
    // counts as a missing Bash.
    std::error_code ec;
    if (shell && (options_.runtime.platform.os == paths::Os::kWindows || options_.runtime.platform.frozen ||
                  !stdfs::exists(options_.bash, ec))) {
      return failed_attempt(attempt, plan.runtime,
                            Json{{"success", false},
                                 {"error", "bash_runtime_unsupported"},
                                 {"message", kBashUnsupportedMessage},
                                 {"retryable", false}},
                            std::string(kBashUnsupportedMessage), "bash runtime 不受支持");
    }

    std::vector<std::string> argv = shell ? std::vector<std::string>{options_.bash.string(), script.string()}
                                          : std::vector<std::string>{python.string(), script.string()};
    // A Bash program starts inside the restored skill, so relative paths in it find the package
    // files. A Python program starts one level up, beside its own script.
    const stdfs::path working = shell ? skill_dir : run_folder;
    process::SpawnOptions spawn;
    // The interpreter's command line is handed over and comes back wrapped in the sandbox's own.
    // Writing and reading the pipes in run_child works the same with or without it.
    if (options_.sandbox) {
      SandboxLayout layout;
      layout.bwrap = options_.bwrap;
      layout.run_folder = run_folder;
      layout.working_folder = working;
      layout.read_only = runtime_folders(python);
      argv = sandboxed_argv(layout, argv);
    }
    spawn.argv = std::move(argv);
    spawn.env = std::move(env);
    spawn.cwd = working;
    spawn.stderr_cap = options_.max_stream_bytes;
    const Json stdin_json{{"query", query_},
                          {"skill_slug", skill_.slug},
                          {"skill_name", skill_.name},
                          {"user_id", user_id_},
                          {"skill_workspace", skill_dir.string()},
                          {"skill_files", files}};
    return run_child(spawn, json::dump_compact(stdin_json), attempt, plan.runtime);
  }

  // The interpreter of the run's attempts: prepared (probes, creation, installs) by the first attempt that gets
  // one; an attempt whose preparation failed leaves the next to try again.
  const stdfs::path& prepared_python() {
    if (!python_) python_ = runtime_.ensure_runtime_python();
    return *python_;
  }

  // The folders of the interpreter that the sandbox binds read-only: its environment and, for an interpreter that
  // resolves outside /usr, the installation it resolves into.
  static std::vector<stdfs::path> runtime_folders(const stdfs::path& python) {
    std::vector<stdfs::path> folders;
    if (python.empty()) return folders;
    std::error_code ec;
    // Goes two levels up: /r/env/bin/python gives /r/env. If that file is a link to
    // /opt/py/bin/python3, canonical() below adds /opt/py, without which the link would lead
    // nowhere inside the sandbox.
    folders.push_back(stdfs::absolute(python, ec).parent_path().parent_path());
    const stdfs::path real = stdfs::canonical(python, ec);
    if (!ec) folders.push_back(real.parent_path().parent_path());
    return folders;
  }

  AttemptOutcome run_child(const process::SpawnOptions& spawn, const std::string& stdin_data, int attempt,
                           const std::string& runtime) {
    // An optional lets the child be created inside the try block and used after it, so the handler
    // covers the start alone.
    std::optional<process::Child> started;
    try {
      started.emplace(process::Child::spawn(spawn));
    } catch (const process::SpawnError& error) {
      throw GeneralSkillRunError(std::string(kProgramNotStarted) + std::generic_category().message(error.code()));
    }
    process::Child& child = *started;
    // One deadline covers handing over stdin and the whole run, so a program that does not read
    // its input can't win extra time.
    const auto deadline = process::Clock::now() + options_.run_timeout;
    StreamCollector out(options_.max_stream_bytes);
    StreamCollector err(options_.max_stream_bytes);
    // Moves what the child has written so far into the collectors and emits just the newly decoded
    // text. Past the cap the pieces are empty, so events stop although the buffers are still
    // emptied.
    auto relay = [&] {
      if (std::string piece = out.add(child.take_stdout_buffer()); !piece.empty()) {
        emit(phase::kStdoutChunk, "收到运行输出", Json{{"attempt", attempt}, {"text", std::move(piece)}});
      }
      if (std::string piece = err.add(child.take_stderr_chunk()); !piece.empty()) {
        emit(phase::kStderrChunk, "收到错误输出", Json{{"attempt", attempt}, {"text", std::move(piece)}});
      }
    };

    // A timeout is the one write result that matters here. A program may well end or close its
    // input without reading it, and its output then decides.
    bool timed_out = child.write(stdin_data, deadline) == process::Child::WriteStatus::kTimeout;
    // A program that reads stdin to the end would otherwise wait for more input until the
    // deadline.
    child.close_stdin();
    relay();
    while (!timed_out && !stopped_.load()) {
      if (child.stdout_ended() && child.stderr_ended()) break;
      const auto now = process::Clock::now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      // Asked before the pump and not after it. A program that ends during the wait gets one more
      // round, so output it wrote just before exiting is still read.
      const bool was_running = child.running();
      child.pump(std::min(deadline, now + std::chrono::milliseconds(kPipeWaitMs)));
      relay();
      if (!was_running) {
        // The program ended: what its pipes still hold is read once more, and a descendant that keeps them open
        // does not hold the attempt.
        child.pump(process::Clock::now());
        relay();
        break;
      }
    }
    // Reached from all ways out of the loop, with a grace period from the options. The relay after
    // it picks up what was written while the program was being ended.
    const process::ExitStatus status = child.stop(options_.kill_grace);
    relay();
    // Bytes of a character that was cut off at the very end come out now, as one last chunk, so
    // the emitted pieces add up to the collected text.
    if (std::string piece = out.finish(); !piece.empty()) {
      emit(phase::kStdoutChunk, "收到运行输出", Json{{"attempt", attempt}, {"text", std::move(piece)}});
    }
    if (std::string piece = err.finish(); !piece.empty()) {
      emit(phase::kStderrChunk, "收到错误输出", Json{{"attempt", attempt}, {"text", std::move(piece)}});
    }

    AttemptOutcome outcome;
    outcome.stdout_text = truncate_output(out.text());
    outcome.stderr_text = truncate_output(err.text());
    // The timeout decides before the output does, so a complete JSON result printed by a program
    // that then hung is not taken as its result.
    if (timed_out) {
      outcome.structured_result =
          Json{{"success", false}, {"error", "runner_timeout"}, {"message", kRunTimeoutMessage}};
      emit(phase::kCodeTimeout, runtime_label(runtime) + " runner 执行超时",
           Json{{"attempt", attempt},
                {"runtime", runtime},
                {"stdout_preview", preview(outcome.stdout_text)},
                {"stderr_preview", preview(outcome.stderr_text)},
                {"structured_result", outcome.structured_result}});
      return outcome;
    }
    // A program ended by a signal gets the negative signal number, so signal 9 gives -9. Being
    // non-zero, it is treated as a failed exit by structured_result_from_output.
    const int return_code = status.exit_code ? *status.exit_code : -status.signal.value_or(0);
    // A program killed by the shut-down has no result of its own, whatever its output says.
    outcome.structured_result =
        stopped_.load() ? stopped_result() : structured_result_from_output(outcome.stdout_text, return_code);
    emit(phase::kCodeFinished, runtime_label(runtime) + " runner 执行完成",
         Json{{"attempt", attempt},
              {"runtime", runtime},
              {"return_code", return_code},
              {"stdout_preview", preview(outcome.stdout_text)},
              {"stderr_preview", preview(outcome.stderr_text)},
              {"structured_result", outcome.structured_result}});
    return outcome;
  }

  const GeneralSkillRunnerOptions& options_;
  const GeneralSkillRuntime& runtime_;
  const db::GeneralSkill& skill_;
  const std::string& query_;
  const db::ModelConfig& model_config_;
  db::ModelConfig planning_config_;  // the whole configuration, output cap raised for plans and repairs
  std::string user_id_;
  int max_attempts_;
  const TraceSink& sink_;
  std::shared_ptr<Json> conversation_context_;
  Json memory_context_;
  // The package files as the run sees them, fixed once at the start, so all attempts restore the
  // same set and the model is shown the same list.
  std::vector<GeneralSkillFile> files_;
  std::vector<Json> trace_;
  std::vector<HistoryEntry> history_;
  std::string last_plan_failure_;
  std::optional<stdfs::path> python_;  // set by prepared_python()
  const std::atomic<bool>& stopped_;   // the runner's shut-down switch
  // One entry per attempt. The folders stay until the run ends, and the destructor removes them.
  std::vector<stdfs::path> run_folders_;
};

}  // namespace

GeneralSkillRunResponse GeneralSkillRunner::run(const db::GeneralSkill& skill, const std::string& query,
                                                const db::ModelConfig& model_config, const std::string& user_id,
                                                int max_attempts, const TraceSink& event_sink,
                                                std::shared_ptr<Json> conversation_context,
                                                const Json& memory_context) const {
  // One Run per call, so simultaneous calls share the options, the runtime and the stop flag but
  // no trace, history or folder.
  Run run(options_, runtime_, skill, query, model_config, user_id, max_attempts, event_sink,
          std::move(conversation_context), memory_context, stopped_);
  try {
    return run.run();
  } catch (const std::system_error& error) {
    // What a file or process error names (a prompt file's, the interpreter's path) stays on this machine.
    throw GeneralSkillRunError(std::string(kRunFailed) + error.code().message());
  }
}

GeneralSkillRunResponse GeneralSkillRunner::run(const db::GeneralSkill& general_skill, const std::string& query,
                                                const db::ModelConfig& model_config,
                                                const std::optional<std::string>& user_id,
                                                const general_skills::TraceSink& trace_sink,
                                                std::shared_ptr<Json> conversation_context,
                                                const Json& memory_context) {
  // Fixes the attempt limit at its maximum and turns a missing user id into an empty text.
  // as_const makes it plain that the const overload above does the work.
  return std::as_const(*this).run(general_skill, query, model_config, user_id.value_or(""), kGeneralSkillMaxAttempts,
                                  trace_sink, std::move(conversation_context), memory_context);
}

}  // namespace quorvia::general_skills
