// Why a reply was rated: a background job asks the tenant's default model to sort the rating into one of a fixed
// set of buckets with a reason, a summary, evidence and a suggested action, stores that on the rating row and
// tells the session. Also the two read forms the feedback views show: one rating's analysis and a summary over
// many ratings.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async_jobs/async_jobs.h"
#include "app/common/json.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/feedback.h"
#include "app/db/session.h"
#include "app/security/install_secret.h"

namespace quorvia::feedback {

inline constexpr std::string_view kFeedbackAnalysisJobName = "feedback.analyze";
inline constexpr std::string_view kFeedbackAnalysisOperation = "feedback.analyze";
inline constexpr int kFeedbackAnalysisMaxAttempts = 3;
inline constexpr double kFeedbackAnalysisRetryDelaySeconds = 0.6;

// Bucket key and the label shown to operators; the seven keys are the allowed buckets.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFeedbackBucketLabels = {{
    {"model_issue", "模型问题"},
    {"skill_issue", "技能问题"},
    {"tool_or_system_issue", "工具/系统问题"},
    {"user_random_or_unclear", "用户随意或上下文不足"},
    {"positive_or_resolved", "正向反馈"},
    {"needs_model_analysis", "待模型分析"},
    {"unknown", "未知"},
}};

// The system prompt of the analysis call.
extern const std::string_view kFeedbackAnalysisPrompt;

// The label of a bucket; the key itself when it has none.
std::string bucket_label(std::string_view bucket);

// The stored status, except that an "analyzed" row whose analysis carries a truthy error_type or retryable counts
// as "failed".
std::string effective_analysis_status(const db::MessageFeedback& row);

// {status, bucket, bucket_label, reason, summary, confidence, metadata, analyzed_at}.
Json feedback_analysis_read(const db::MessageFeedback& row);

// {total_feedback, down_count, up_count, bucket_counts, status_counts, summary, top_summaries} over the rows in
// the order given (callers pass them newest first).
Json feedback_summary(const std::vector<db::MessageFeedback>& rows);

// A model answer as the stored analysis {bucket, confidence, reason, summary, evidence, suggested_action}.
Json normalize_feedback_analysis(const Json& answer, std::string_view rating);

// What the analysis needs of the application. `sleep` makes the pauses between attempts (seconds); empty: the
// thread sleeps.
struct FeedbackJobContext {
  config::Settings settings;
  security::SecretContext secrets;
  db::Database database;
  std::function<void(double seconds)> sleep;
};

// What one analysis did with the rating row.
struct FeedbackAnalysisResult {
  enum class Outcome {
    kStored,         // the analysis is on the row
    kRowMissing,     // no such rating
    kRatingChanged,  // the rating was given again while the model ran: its own job analyses it, nothing stored
  };
  Outcome outcome = Outcome::kRowMissing;
  std::optional<db::MessageFeedback> row;  // kStored: the row as stored
};

class FeedbackAnalysisService {
 public:
  FeedbackAnalysisService(db::Session& db, const FeedbackJobContext& context) : db_(&db), context_(&context) {}

  // Analyses the rating and commits its analysis: "needs_model" without an enabled default model of the tenant,
  // "analyzed" on the first usable answer of at most three attempts, else "failed". The analysis is stored only
  // while the row still holds the rating it was made for (same rating, same updated_at), checked inside the write
  // transaction. Model failures are absorbed; any other error (the model's key no longer decrypts, the database)
  // is thrown.
  FeedbackAnalysisResult analyze_feedback(const std::string& feedback_id);

  // The model input: the rating, its session, user, the rated message, the messages around it and the session's
  // latest 30 events.
  Json model_input(const db::MessageFeedback& row);

 private:
  FeedbackAnalysisResult store(db::MessageFeedback row, std::string_view status, const Json& analysis);
  void pause(double seconds) const;

  db::Session* db_;
  const FeedbackJobContext* context_;
};

// Queues the job "feedback.analyze" (payload and metadata {tenant_id, feedback_id, session_id}) on `queue` (the
// process's queue unless given) and returns its record at once.
async_jobs::AsyncJobPtr enqueue_feedback_analysis(const FeedbackJobContext& context, std::string_view tenant_id,
                                                  std::string_view feedback_id,
                                                  const std::optional<std::string>& session_id,
                                                  async_jobs::AsyncJobQueue* queue = nullptr);

// The job: analyses the rating on a session of its own and records "feedback_analysis_completed" in the rating's
// session, or "feedback_analysis_error" when the rating is gone and tenant and session are known; an analysis
// overtaken by a newer rating records nothing. Errors other than model failures are thrown, so the job queue
// records the job as failed with its error.
void run_feedback_analysis_job(const FeedbackJobContext& context, const Json& payload);

}  // namespace quorvia::feedback
