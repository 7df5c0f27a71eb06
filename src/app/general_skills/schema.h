// The records every part of the general-skill code shares: the package file, the API's request and read records,
// the run result and its trace items, the answers the model calls must give together with the output contracts
// sent for them, and the two views of a stored package. All of them read leniently (numbers from numeric text,
// booleans from 0/1 and true/false words, unknown keys ignored) and write their keys in declaration order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/time.h"
#include "app/db/models/skills.h"

namespace quorvia::general_skills {

inline constexpr std::string_view kSkillEntrypoint = "SKILL.md";
inline constexpr std::string_view kMarkdownMimeType = "text/markdown";

// Standard output and error of a runner are kept to this many characters, then marked as cut.
inline constexpr std::size_t kMaxOutputChars = 20000;
inline constexpr std::string_view kOutputTruncatedMarker = "\n...<truncated>";

// The first `limit` characters followed by kOutputTruncatedMarker when the text is longer; else the text as it is.
std::string truncate_output(std::string_view text, std::size_t limit = kMaxOutputChars);

inline constexpr int kDefaultMaxAttempts = 10;
inline constexpr int kMaxAttemptsLimit = 10;

// ---- records ---------------------------------------------------------------------------------------------------

// One file of a package; `path` is relative to the package root ("/"-joined).
struct GeneralSkillFile {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string path;
  std::string content;
  std::optional<std::int64_t> size;
  std::optional<std::string> mime_type;

  template <class V>
  void fields(V& v) {
    v("path", path, rec::required);
    v("content", content, rec::required);
    v("size", size);
    v("mime_type", mime_type);
  }
};

// The staff member a request is scoped to: a non-blank text under "agent_id"; an empty text or any other value
// counts as no staff member (the open gallery).
std::optional<std::string> scope_agent_id(const Json& agent_id);

struct GeneralSkillImportRequest {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string tenant_id;
  Json agent_id = nullptr;  // read through scope_agent_id()
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::optional<std::string> markdown;
  std::vector<GeneralSkillFile> files;
  std::string status = "published";
  std::optional<std::string> original_slug;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("name", name);
    v("slug", slug);
    v("description", description);
    v("homepage", homepage);
    v("markdown", markdown);
    v("files", files);
    v("status", status);
    v("original_slug", original_slug);
  }
};

struct GeneralSkillClawHubImportRequest {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string tenant_id;
  Json agent_id = nullptr;  // read through scope_agent_id()
  std::string source;
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::string status = "published";

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("source", source, rec::required);
    v("name", name);
    v("slug", slug);
    v("description", description);
    v("homepage", homepage);
    v("status", status);
  }
};

struct GeneralSkillPackageUploadRequest {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string tenant_id;
  Json agent_id = nullptr;  // read through scope_agent_id()
  std::string filename;
  json::BulkText content_base64;  // base64 text, or a data URL
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::string status = "published";

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("filename", filename, rec::required);
    v("content_base64", content_base64, rec::required);
    v("name", name);
    v("slug", slug);
    v("description", description);
    v("homepage", homepage);
    v("status", status);
  }
};

struct GeneralSkillRunRequest {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string tenant_id;
  Json agent_id = nullptr;  // read through scope_agent_id()
  std::string user_id;
  std::string query;
  std::optional<std::string> session_id;
  std::optional<std::string> model_config_id;
  int max_attempts = kDefaultMaxAttempts;

  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("user_id", user_id);
    v("query", query, rec::required);
    v("session_id", session_id);
    v("model_config_id", model_config_id);
    v("max_attempts", max_attempts, rec::range(1, kMaxAttemptsLimit));
  }
};

namespace detail {
struct BlankTextClearer {
  template <class T, class... C>
  void operator()(std::string_view, T& member, const C&...) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (member && is_blank(*member)) member.reset();
    }
  }
  static bool is_blank(std::string_view text);
};
}  // namespace detail

// In the request records an optional text that is blank means the same as one left out: after reading, every
// blank optional text member becomes absent.
template <class R>
void clear_blank_texts(R& record) {
  detail::BlankTextClearer clearer;
  record.fields(clearer);
}

// rec::from_json followed by clear_blank_texts: the one way a request record is read outside the router (routes
// that take the record as their body call clear_blank_texts on it).
template <class R>
bool read_request(const Json& input, R& record, std::vector<rec::ValidationIssue>& issues,
                  const Json& loc_prefix = Json::array({"body"})) {
  const bool ok = rec::from_json(input, record, issues, loc_prefix);
  clear_blank_texts(record);
  return ok;
}

// A stored skill as the API answers with it.
struct GeneralSkillRead {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string id;
  std::string tenant_id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::string skill_markdown;
  std::vector<GeneralSkillFile> skill_files;
  Json metadata = Json::object();
  std::string status;
  Json permissions = Json::object();
  Json runtime_config = Json::object();
  Timestamp created_at{};
  Timestamp updated_at{};

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("tenant_id", tenant_id);
    v("slug", slug);
    v("name", name);
    v("description", description);
    v("homepage", homepage);
    v("skill_markdown", skill_markdown);
    v("skill_files", skill_files);
    v("metadata", metadata);
    v("status", status);
    v("permissions", permissions);
    v("runtime_config", runtime_config);
    v("created_at", created_at);
    v("updated_at", updated_at);
  }
};

// The result of one run.
struct GeneralSkillRunResponse {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string skill_slug;
  std::vector<Json> execution_trace;
  std::string generated_code;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  Json structured_result = Json::object();
  std::string reply;

  template <class V>
  void fields(V& v) {
    v("skill_slug", skill_slug, rec::required);
    v("execution_trace", execution_trace);
    v("generated_code", generated_code);
    v("stdout", stdout_text);
    v("stderr", stderr_text);
    v("structured_result", structured_result, rec::check([](const Json& value) -> std::optional<std::string> {
        if (!value.is_object()) return "Input should be a valid dictionary";
        return std::nullopt;
      }));
    v("reply", reply, rec::required);
  }
};

// Whether a run's structured result reports success. Only an explicit `success` that reads as false (false, 0, a
// false word, an empty text) marks a failure; without it, and for a result that is no object, the run succeeded.
bool result_succeeded(const Json& structured_result);

// ---- answers of the model calls --------------------------------------------------------------------------------

struct GeneralSkillSelection {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  bool use_general_skill = false;
  std::optional<std::string> selected_slug;
  bool use_knowledge = false;
  std::optional<std::string> knowledge_query;
  double confidence = 0.0;
  std::optional<std::string> reason;

  template <class V>
  void fields(V& v) {
    v("use_general_skill", use_general_skill);
    v("selected_slug", selected_slug);
    v("use_knowledge", use_knowledge);
    v("knowledge_query", knowledge_query);
    // A numeric text may read as nan or inf, which no caller can compare against a threshold.
    v("confidence", confidence, rec::check([](double value) -> std::optional<std::string> {
        if (!std::isfinite(value)) return "Input should be a finite number";
        return std::nullopt;
      }));
    v("reason", reason);
  }
};

// "bash" for "sh", "bash" and "shell" in any case and with surrounding blanks; "python" for anything else.
std::string normalize_runtime(std::string_view runtime);

struct GeneralSkillExecutionPlan {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string code;
  std::string runtime = "python";  // "python" or "bash" once read through read_execution_plan
  std::optional<std::string> rationale;
  std::optional<std::string> expected_output;

  template <class V>
  void fields(V& v) {
    v("code", code, rec::required);
    v("runtime", runtime);
    v("rationale", rationale);
    v("expected_output", expected_output);
  }
};

// Reads a plan or repair answer: a `runtime` that is not a text counts as absent, and the runtime is normalised
// (normalize_runtime). Returns true when the answer validated.
bool read_execution_plan(const Json& answer, GeneralSkillExecutionPlan& plan,
                         std::vector<rec::ValidationIssue>& issues);

struct GeneralSkillExecutionReview {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  bool result_sufficient = false;
  bool needs_retry = false;
  bool terminal = false;
  std::string reason;
  std::optional<std::string> repair_hint;

  template <class V>
  void fields(V& v) {
    v("result_sufficient", result_sufficient);
    v("needs_retry", needs_retry);
    v("terminal", terminal);
    v("reason", reason);
    v("repair_hint", repair_hint);
  }
};

struct GeneralSkillReply {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};
  std::string reply;

  template <class V>
  void fields(V& v) {
    v("reply", reply, rec::required);
  }
};

// The output contracts sent with the model calls, word for word: key order and type hints are fixed.
extern const Json kGeneralSkillSelectionOutput;
extern const Json kGeneralSkillPlanOutput;
extern const Json kGeneralSkillReviewOutput;
extern const Json kGeneralSkillReplyOutput;

// ---- package views of a stored row -----------------------------------------------------------------------------

// A stored package path as the run side reads it: backslashes become "/", the text is trimmed, leading and
// trailing "/" go, empty and "." parts are dropped. nullopt when no part is left or a part is "..".
std::optional<std::string> clean_run_path(std::string_view path);

// The files a run restores: every object entry of skill_files_json whose path survives clean_run_path, with its
// content ("" when absent), its stored size (else the content's UTF-8 byte length) and its stored MIME type. When
// no entry survives, the one file SKILL.md holding skill_markdown, typed "text/markdown".
std::vector<GeneralSkillFile> run_package_files(const db::GeneralSkill& skill);

// The files the API shows: the stored entries as they are, else the one file SKILL.md holding skill_markdown,
// without a MIME type. A stored entry that is no valid package file is left out rather than failing the whole
// answer (and when that leaves none, the SKILL.md file stands in).
std::vector<GeneralSkillFile> read_package_files(const db::GeneralSkill& skill);

// The read record of a row; `status` replaces the row's own where a scope decides the status shown.
GeneralSkillRead general_skill_read(const db::GeneralSkill& skill, std::optional<std::string> status = std::nullopt);

// ---- trace -----------------------------------------------------------------------------------------------------

// The phase words of trace items, in the order a run can produce them.
namespace phase {
inline constexpr std::string_view kSkillLoaded = "skill_loaded";
inline constexpr std::string_view kPlanning = "planning";
inline constexpr std::string_view kPlanFailed = "plan_failed";
inline constexpr std::string_view kReflectionRetrying = "reflection_retrying";
inline constexpr std::string_view kRepairPlanning = "repair_planning";
inline constexpr std::string_view kPlanCreated = "plan_created";
inline constexpr std::string_view kAttemptStarted = "attempt_started";
inline constexpr std::string_view kRunningCode = "running_code";
inline constexpr std::string_view kRuntimeEnvironmentFailed = "runtime_environment_failed";
inline constexpr std::string_view kStdoutChunk = "stdout_chunk";
inline constexpr std::string_view kStderrChunk = "stderr_chunk";
inline constexpr std::string_view kCodeTimeout = "code_timeout";
inline constexpr std::string_view kCodeFinished = "code_finished";
inline constexpr std::string_view kReflectionReviewing = "reflection_reviewing";
inline constexpr std::string_view kReflectionReviewed = "reflection_reviewed";
inline constexpr std::string_view kReflectionPassed = "reflection_passed";
inline constexpr std::string_view kReflectionStopped = "reflection_stopped";
inline constexpr std::string_view kRepairFailed = "repair_failed";
inline constexpr std::string_view kReplying = "replying";
inline constexpr std::string_view kReplyCreated = "reply_created";
inline constexpr std::string_view kReplyFailed = "reply_failed";
}  // namespace phase

inline constexpr std::array<std::string_view, 21> kTracePhases = {
    phase::kSkillLoaded,
    phase::kPlanning,
    phase::kPlanFailed,
    phase::kReflectionRetrying,
    phase::kRepairPlanning,
    phase::kPlanCreated,
    phase::kAttemptStarted,
    phase::kRunningCode,
    phase::kRuntimeEnvironmentFailed,
    phase::kStdoutChunk,
    phase::kStderrChunk,
    phase::kCodeTimeout,
    phase::kCodeFinished,
    phase::kReflectionReviewing,
    phase::kReflectionReviewed,
    phase::kReflectionPassed,
    phase::kReflectionStopped,
    phase::kRepairFailed,
    phase::kReplying,
    phase::kReplyCreated,
    phase::kReplyFailed,
};

// A trace item: {"phase", "message", then the keys of `extra` in their order}. Keys of `extra` named "phase" or
// "message" are ignored, so the two leading keys always say what the item is.
Json trace_item(std::string_view phase, std::string message, const Json& extra = Json::object());

// Takes each trace item of a run as it is made, on the thread that runs the run.
using TraceSink = std::function<void(const Json& item)>;

}  // namespace quorvia::general_skills
