// GeneralSkillRunner: answers one request with one general skill. A model reads the package and writes a small
// Python or shell program, the program runs as a child process in a fresh run folder with a hard time limit (its
// output streamed into the trace as it arrives), a model reviews the output and repairs the program while that can
// help, and a model words the reply. Model failures never escape a run; other failures (an unreadable prompt
// file, a run folder that cannot be written, a program that cannot be started) do, as GeneralSkillRunError.
// Each attempt's run folder is removed when its run ends, however it ends.
//
// Model-written code from downloaded packages runs with an explicit environment (never the server's secrets), in a
// process group of its own that is killed at the time limit and after every attempt, with at most
// max_stream_bytes kept per output stream, and inside the sandbox of sandbox.h where it works.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/general_skills/general_skill_runner.h"
#include "app/general_skills/runtime.h"
#include "app/general_skills/sandbox.h"
#include "app/general_skills/schema.h"
#include "app/security/install_secret.h"

namespace quorvia::general_skills {

inline constexpr int kRunTimeoutSeconds = 12;
inline constexpr std::int64_t kGeneralSkillMaxTokens = 8192;
inline constexpr int kGeneralSkillMaxAttempts = kMaxAttemptsLimit;
inline constexpr std::size_t kTracePreviewChars = 600;
inline constexpr std::size_t kPlanPackagePreviewChars = 12000;
inline constexpr std::size_t kReviewPackagePreviewChars = 6000;
inline constexpr std::size_t kReviewCutChars = 6000;
inline constexpr std::size_t kRepairHistoryEntries = 3;
inline constexpr std::size_t kMaxKeptStreamBytes = 1024 * 1024;
inline constexpr std::string_view kRunFolderPrefix = "varnak_general_skill_";

inline constexpr std::string_view kRunnerPromptFile = "general_skill_runner_prompt.md";
inline constexpr std::string_view kRepairPromptFile = "general_skill_repair_prompt.md";
inline constexpr std::string_view kReviewPromptFile = "general_skill_review_prompt.md";
inline constexpr std::string_view kReplyPromptFile = "general_skill_reply_prompt.md";

inline constexpr std::string_view kPlanPhase = "Step Agent / General Skill Plan";
inline constexpr std::string_view kRepairPhase = "Step Agent / General Skill Repair";
inline constexpr std::string_view kReviewPhase = "Reflection / General Skill Review";
inline constexpr std::string_view kReplyPhase = "Response Generator / General Skill Reply";

inline constexpr std::string_view kPlanOperation = "general_skill.plan";
inline constexpr std::string_view kRepairOperation = "general_skill.repair";
inline constexpr std::string_view kReviewOperation = "general_skill.review";
inline constexpr std::string_view kReplyOperation = "general_skill.reply";

inline constexpr std::string_view kPlanFailedReply = "抱歉，当前通用技能执行代码生成失败，暂时无法完成这次运行。";
inline constexpr std::string_view kRunFailedReply = "抱歉，通用技能运行失败。";
inline constexpr std::string_view kRunDoneReply = "通用技能已运行完成，结果已展示在运行输出中。";
inline constexpr std::string_view kBashUnsupportedMessage =
    "当前运行环境不支持 bash 技能（Windows 或打包版），请改用 Python 技能。";
inline constexpr std::string_view kRunTimeoutMessage = "通用技能运行超时";

// A failure outside the model calls that ends a run (a run folder or file that cannot be written, a program that
// cannot be started, an unreadable prompt file). Its text names package paths at most, never a path of this
// machine, since callers pass it on to the client.
class GeneralSkillRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first `limit` characters followed by "\n...<truncated>" when the text is longer; else the text itself.
std::string cut_text(std::string_view text, std::size_t limit);

// {entrypoint "SKILL.md", file_count, files: [{path, size, mime_type, content_preview, truncated}]}: previews
// share one budget of characters, spent in package order.
Json package_payload(const std::vector<GeneralSkillFile>& files, std::size_t budget);

// The structured result read from a program's (already cut) standard output and its exit code.
Json structured_result_from_output(const std::string& stdout_text, std::optional<int> exit_code);

// The review built from the attempt's own signals when the review call fails.
GeneralSkillExecutionReview fallback_review(const Json& structured_result, const std::string& stdout_text,
                                            const std::string& stderr_text, const std::string& failure);

struct GeneralSkillRunnerOptions {
  config::Settings settings;
  security::SecretContext secrets;
  std::filesystem::path resource_dir;  // holds app/llm/prompts
  std::filesystem::path runs_dir;      // run folders are made in it (owner-only), removed when their run ends
  RuntimeOptions runtime;
  std::chrono::milliseconds run_timeout{std::chrono::seconds(kRunTimeoutSeconds)};
  std::chrono::milliseconds kill_grace{std::chrono::milliseconds(500)};
  std::size_t max_stream_bytes = kMaxKeptStreamBytes;    // kept per stream; the rest is read and dropped
  bool sandbox = false;                                  // run attempts under bubblewrap
  std::filesystem::path bwrap = kDefaultBwrap;
  std::filesystem::path bash = "/bin/bash";

  GeneralSkillRunnerOptions(config::Settings settings, security::SecretContext secrets,
                            std::filesystem::path resource_dir, std::filesystem::path runs_dir);

  // The application's runner: settings and secrets as given, run folders in the system's temporary folder, this
  // process's platform and application root, and the sandbox when the once-per-process probe found it working.
  static GeneralSkillRunnerOptions for_application(const config::Settings& settings,
                                                   const security::SecretContext& secrets,
                                                   std::filesystem::path resource_dir);
};

class GeneralSkillRunner final : public Runner {
 public:
  explicit GeneralSkillRunner(GeneralSkillRunnerOptions options);

  // One run; `max_attempts` is clamped to 1..10, `event_sink` (may be empty) gets every trace item as it is made,
  // on this thread, after it was appended to the trace. The contexts go unchanged to every model call. A run
  // whose attempts were all cut off by stop_all_runs() is a failed run. Throws GeneralSkillRunError for the
  // failures outside the model calls.
  GeneralSkillRunResponse run(const db::GeneralSkill& skill, const std::string& query,
                              const db::ModelConfig& model_config, const std::string& user_id, int max_attempts,
                              const TraceSink& event_sink = {}, std::shared_ptr<Json> conversation_context = nullptr,
                              const Json& memory_context = nullptr) const;

  // The turn engine's entry: up to kGeneralSkillMaxAttempts attempts, no user id counting as "".
  GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                              const db::ModelConfig& model_config, const std::optional<std::string>& user_id,
                              const general_skills::TraceSink& trace_sink, std::shared_ptr<Json> conversation_context,
                              const Json& memory_context) override;

  const GeneralSkillRunnerOptions& options() const { return options_; }

  // For shut-down: every run of this runner, running or still to come, ends at once. A running program's process
  // group is killed (as at the time limit, after the grace), no further model call is made and no further attempt
  // starts; each run answers as a failed run. There is no way back: the application is going away.
  void stop_all_runs() { stopped_.store(true); }

 private:
  GeneralSkillRunnerOptions options_;
  GeneralSkillRuntime runtime_;
  std::atomic<bool> stopped_{false};
};

// The runner the application's turns and routes use (GeneralSkillRunnerOptions::for_application).
std::shared_ptr<GeneralSkillRunner> make_application_runner(const config::Settings& settings,
                                                            const security::SecretContext& secrets,
                                                            std::filesystem::path resource_dir);

}  // namespace quorvia::general_skills
