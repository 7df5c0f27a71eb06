/*
 * Turns one rating into a stored attribution and reads stored attributions back for display. A job
 * opens its own session and hands the rating's id to the service, which builds the model input
 * once, calls the model with retries and normalises the answer. Success, missing model and
 * exhausted attempts all end in store(), which writes only if the rating is unchanged since it was
 * loaded. The job then records an event in a second commit. The read functions work on rows alone
 * and share the effective status and bucket fallback, so single views and summaries agree.
 */
#include "app/feedback/analysis.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "app/agents/resource_scope.h"
#include "app/common/json_number.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/accounts.h"
#include "app/db/models/conversations.h"
#include "app/db/query.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/memory/jobs.h"
#include "app/observability/event_log.h"
#include "app/observability/spans.h"

namespace quorvia::feedback {

// The JSON keys named here are the ones normalize_feedback_analysis reads, and the bucket names
// must match keys of kFeedbackBucketLabels: a name missing there is stored as "unknown". The label
// table also holds "needs_model_analysis", which the prompt does not offer because
// needs_model_analysis() sets it when no model can be asked.
const std::string_view kFeedbackAnalysisPrompt =
    "你是客服智能体的质量分析员。请根据用户对一条回复的点赞或点踩、这条回复前后的消息上下文以及执行轨迹，判断用户作出这"
    "一评价的原因。\n"
    "\n"
    "只输出 JSON，不要输出任何额外文字，格式如下：\n"
    "{\"bucket\": \"model_issue | skill_issue | tool_or_system_issue | user_random_or_unclear | positive_or_resolved | "
    "unknown\", \"confidence\": 0.0, \"reason\": \"一句话原因，不超过 80 字\", \"summary\": "
    "\"给运营人员看的简短总结，不超过 "
    "120 字\", \"evidence\": [\"最多 3 条依据\"], \"suggested_action\": \"建议的改进动作，不超过 80 字\"}\n"
    "\n"
    "分类规则：\n"
    "- model_issue：模型在理解、推理、回复组织、语气或事实引用上出了问题。\n"
    "- skill_issue：技能的定义、步骤、槽位、确认规则或工具编排有问题。\n"
    "- tool_or_system_issue：工具未配置、调用失败、系统报错、返回值缺失或错误。\n"
    "- user_random_or_unclear：点踩但看不出可解释的问题，或上下文太少无法判断。\n"
    "- positive_or_resolved：点赞，或用户给出了正面的确认。\n"
    "- unknown：仍然无法判断。\n"
    "\n"
    "请判断根本原因，不要逐字复述执行轨迹。";

namespace {

// Limits on model text, handed to text::head. Reason and summary are cut while normalising and
// again in store(), so the placeholder analyses that skip normalising still fit the columns.
constexpr std::size_t kReasonLimit = 300;
constexpr std::size_t kSummaryLimit = 500;
constexpr std::size_t kEvidenceLimit = 3;
constexpr std::size_t kEvidenceChars = 200;
constexpr std::size_t kActionLimit = 300;
constexpr std::size_t kTopSummaries = 5;
// Six messages before the rated one, the rated one and one after it make at most eight, the same
// size as the window used when the rated message is not found.
constexpr std::size_t kMessagesBefore = 6;
constexpr std::size_t kMessagesWithoutTarget = 8;
constexpr std::int64_t kRecentEvents = 30;
constexpr std::size_t kErrorChars = 300;

bool allowed_bucket(std::string_view bucket) {
  return std::any_of(kFeedbackBucketLabels.begin(), kFeedbackBucketLabels.end(),
                     [&](const auto& entry) { return entry.first == bucket; });
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Null and empty both count as "unknown", so rows not yet analysed share one bucket with rows the
// model could not place.
std::string stored_bucket(const db::MessageFeedback& row) {
  return row.analysis_bucket && !row.analysis_bucket->empty() ? *row.analysis_bucket : std::string("unknown");
}

Json needs_model_analysis() {
  return Json{{"bucket", "needs_model_analysis"},
              {"confidence", 0.0},
              {"reason", "没有可用默认模型，无法完成自动归因。"},
              {"summary", "反馈已记录，等待配置模型后重新分析。"},
              {"evidence", Json::array()},
              {"suggested_action", "配置默认模型后重新触发分析。"}};
}

// Built only after the last attempt, so the attempt count is the maximum. The error text may fill
// kErrorChars by itself, and the prefix comes on top: store() cuts the reason column back to
// kReasonLimit, while analysis_json keeps the longer text. error_type and retryable reach readers
// through the metadata field.
Json failed_analysis(std::string_view last_error) {
  return Json{{"bucket", "unknown"},
              {"confidence", nullptr},
              {"reason", "模型分析失败：" + text::head(last_error, kErrorChars)},
              {"summary", "反馈已记录，后台分析暂时失败，可重新分析。"},
              {"evidence", Json::array()},
              {"suggested_action", "稍后重新分析。"},
              {"error_type", "llm_error"},
              {"retryable", true},
              {"attempts", kFeedbackAnalysisMaxAttempts}};
}

Json message_item(const db::Message& m) {
  return Json{{"id", m.id}, {"role", m.role}, {"content", m.content}, {"created_at", timefmt::to_iso(m.created_at)}};
}

}  // namespace

std::string bucket_label(std::string_view bucket) {
  for (const auto& [key, label] : kFeedbackBucketLabels) {
    if (key == bucket) return std::string(label);
  }
  return std::string(bucket);
}

// Only "analyzed" is ever overridden; "needs_model", "failed" and an empty status pass through as
// stored.
std::string effective_analysis_status(const db::MessageFeedback& row) {
  if (row.analysis_status == "analyzed" &&
      (json::is_truthy(row.analysis_json, "error_type") || json::is_truthy(row.analysis_json, "retryable"))) {
    return "failed";
  }
  return row.analysis_status;
}

Json feedback_analysis_read(const db::MessageFeedback& row) {
  const std::string status = effective_analysis_status(row);
  const std::string bucket = stored_bucket(row);
  Json confidence = nullptr;
  // A failed analysis shows no confidence even if the row holds a number, since that number would
  // not belong to a usable answer.
  if (status != "failed" && row.analysis_confidence) confidence = *row.analysis_confidence;
  return Json{{"status", status},
              {"bucket", bucket},
              {"bucket_label", bucket_label(bucket)},
              {"reason", json::text_or_null(row.analysis_reason)},
              {"summary", json::text_or_null(row.analysis_summary)},
              {"confidence", std::move(confidence)},
              {"metadata", row.analysis_json.is_object() ? row.analysis_json : Json::object()},
              {"analyzed_at", row.analyzed_at ? Json(timefmt::to_iso(*row.analyzed_at)) : Json(nullptr)}};
}

// Status counts cover every row, while buckets and top summaries cover only rows rated "down". A
// rating that is neither "up" nor "down" still counts in the total and in the status counts.
Json feedback_summary(const std::vector<db::MessageFeedback>& rows) {
  std::size_t down = 0;
  std::size_t up = 0;
  std::vector<std::pair<std::string, std::size_t>> buckets;  // first appearance order
  Json status_counts = Json::object();
  // Pointers into the caller's vector, which spare copying the rows; they hold because the vector
  // is not changed during the call.
  std::vector<const db::MessageFeedback*> down_rows;
  for (const db::MessageFeedback& row : rows) {
    std::string status = effective_analysis_status(row);
    if (status.empty()) status = "pending";
    status_counts[status] = status_counts.value(status, 0) + 1;
    if (row.rating == "up") ++up;
    if (row.rating != "down") continue;
    ++down;
    down_rows.push_back(&row);
    const std::string bucket = stored_bucket(row);
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == bucket; });
    if (it == buckets.end()) {
      buckets.emplace_back(bucket, 1);
    } else {
      ++it->second;
    }
  }
  // The stable sort keeps first-appearance order among equal counts. Buckets seen as skill_issue
  // 1, model_issue 2, unknown 2 come out as model_issue, unknown, skill_issue, and the first of
  // them leads the summary sentence.
  std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json bucket_counts = Json::array();
  for (const auto& [bucket, count] : buckets) {
    bucket_counts.push_back(Json{{"bucket", bucket}, {"label", bucket_label(bucket)}, {"count", count}});
  }

  // Sorted here by update time, newest first, so the top list does not depend on the order of the
  // rows passed in; equal times keep that order.
  std::stable_sort(down_rows.begin(), down_rows.end(), [](const db::MessageFeedback* a, const db::MessageFeedback* b) {
    return a->updated_at > b->updated_at;
  });
  Json top = Json::array();
  for (const db::MessageFeedback* row : down_rows) {
    if (top.size() >= kTopSummaries) break;
    const bool has_summary = row->analysis_summary && !row->analysis_summary->empty();
    const bool has_reason = row->analysis_reason && !row->analysis_reason->empty();
    // A row without any text is skipped and does not use up one of the five places, so an older
    // row with a summary can still appear.
    if (!has_summary && !has_reason) continue;
    const Json read = feedback_analysis_read(*row);
    top.push_back(Json{{"message_id", row->message_id},
                       {"bucket", read["bucket"]},
                       {"bucket_label", read["bucket_label"]},
                       {"summary", read["summary"]},
                       {"reason", read["reason"]},
                       {"confidence", read["confidence"]}});
  }

  std::string sentence = "暂无点踩归因数据。";
  if (!buckets.empty()) {
    const auto& [leading, count] = buckets.front();
    sentence = "当前点踩主要集中在「" + bucket_label(leading) + "」（" + std::to_string(count) + " 次）";
    // Looks only among the top summaries. If the leading bucket's rows carry no text, or five
    // newer rows of other buckets took the places, there is no example and the sentence ends after
    // the count.
    auto example = std::find_if(top.begin(), top.end(), [&](const Json& item) { return item["bucket"] == leading; });
    std::string detail;
    if (example != top.end()) {
      // The summary is preferred and the reason stands in for an empty one. With either, the text
      // follows a colon and no full stop is added.
      detail = text_of((*example)["summary"]);
      if (detail.empty()) detail = text_of((*example)["reason"]);
    }
    sentence += detail.empty() ? std::string("。") : "：" + detail;
  }
  return Json{
      {"total_feedback", rows.size()},  {"down_count", down},  {"up_count", up},      {"bucket_counts", bucket_counts},
      {"status_counts", status_counts}, {"summary", sentence}, {"top_summaries", top}};
}

Json normalize_feedback_analysis(const Json& answer, std::string_view rating) {
  std::string bucket = text::trim(text_of(json::member(answer, "bucket")));
  // Must run before the check of allowed names, because it also catches an empty bucket. With
  // rating "up", "unknown" becomes "positive_or_resolved" but "model_issue" stays; with "down", an
  // empty bucket falls through to "unknown". A made-up name becomes "unknown" whatever the rating.
  if (rating == "up" && (bucket.empty() || bucket == "unknown" || bucket == "user_random_or_unclear")) {
    bucket = "positive_or_resolved";
  }
  if (!allowed_bucket(bucket)) bucket = "unknown";
  // A missing or unreadable confidence counts as 0, and a number out of range is clamped, so 1.7
  // becomes 1.0.
  const double confidence = std::clamp(json::number_value(json::member(answer, "confidence")).value_or(0.0), 0.0, 1.0);
  std::string reason = text::trim(text_of(json::member(answer, "reason")));
  // The fallbacks run in a chain: an empty reason becomes the bucket's label, and an empty summary
  // becomes the already shortened reason, so neither is left blank for the views.
  if (reason.empty()) reason = bucket_label(bucket);
  reason = text::head(reason, kReasonLimit);
  std::string summary = text::trim(text_of(json::member(answer, "summary")));
  if (summary.empty()) summary = reason;
  Json evidence = Json::array();
  if (const Json& given = json::member(answer, "evidence"); given.is_array()) {
    for (const Json& item : given) {
      if (evidence.size() >= kEvidenceLimit) break;
      // Items that are not strings are kept as text, unlike the other fields, where a value of the
      // wrong type reads as empty.
      evidence.push_back(text::head(json::value_text(item), kEvidenceChars));
    }
  }
  return Json{
      {"bucket", bucket},
      {"confidence", confidence},
      {"reason", reason},
      {"summary", text::head(summary, kSummaryLimit)},
      {"evidence", std::move(evidence)},
      {"suggested_action", text::head(text::trim(text_of(json::member(answer, "suggested_action"))), kActionLimit)}};
}

// ---- the service ----

FeedbackAnalysisResult FeedbackAnalysisService::analyze_feedback(const std::string& feedback_id) {
  // This copy fixes the rating and updated_at that store() later compares with the database.
  // Reloading the row after the model call would defeat that check.
  std::optional<db::MessageFeedback> row = db_->find<db::MessageFeedback>(feedback_id);
  if (!row) return {};
  const std::optional<db::ModelConfig> model = agents::model_for_agent(*db_, row->tenant_id);
  if (!model) return store(*row, "needs_model", needs_model_analysis());
  // Built once before the loop, so every attempt sends the same context even if the session gains
  // messages meanwhile.
  const Json input = model_input(*row);
  std::string last_error;
  for (int attempt = 1; attempt <= kFeedbackAnalysisMaxAttempts; ++attempt) {
    try {
      // Declared inside the try block, so each attempt has its own operation, numbered from 1,
      // which ends before the pause.
      observability::LlmOperation operation(std::string(kFeedbackAnalysisOperation), Json{{"attempt", attempt}});
      llm::LLMClient client(*model, context_->settings, context_->secrets);
      const Json answer = client.generate_json(std::string(kFeedbackAnalysisPrompt), llm::Payload(input));
      // JSON that is no object is as unusable as no answer.
      if (!answer.is_object()) throw llm::LLMError("Feedback analysis answer is not a JSON object");
      return store(*row, "analyzed", normalize_feedback_analysis(answer, row->rating));
    } catch (const llm::LLMError& e) {
      // Only LLMError leads to another attempt. Any other exception leaves the loop and the method
      // with nothing stored. The last message kept here becomes the reason of the failed analysis.
      last_error = e.what();
    }
    // The wait grows with the attempt: 0.6 s after the first and 1.2 s after the second. None
    // follows the third, as no call comes after it.
    if (attempt < kFeedbackAnalysisMaxAttempts) pause(kFeedbackAnalysisRetryDelaySeconds * attempt);
  }
  return store(*row, "failed", failed_analysis(last_error));
}

// Missing records do not stop the analysis: a deleted session gives an empty object, a deleted
// user gives null names, and a deleted message gives an empty text with the role "assistant".
Json FeedbackAnalysisService::model_input(const db::MessageFeedback& row) {
  Json session = Json::object();
  if (std::optional<db::ChatSession> chat = db_->find<db::ChatSession>(row.session_id)) {
    session = Json{{"session_id", chat->id},
                   {"title", json::text_or_null(chat->title)},
                   {"active_skill_id", json::text_or_null(chat->active_skill_id)},
                   {"active_step_id", json::text_or_null(chat->active_step_id)},
                   {"summary", json::text_or_null(chat->summary)},
                   {"slots", chat->slots_json.is_object() ? chat->slots_json : Json::object()}};
  }
  const std::optional<db::User> user = db_->find<db::User>(row.user_id);
  const std::optional<db::Message> target = db_->find<db::Message>(row.message_id);

  const std::vector<db::Message> messages =
      db_->query<db::Message>().where("session_id", row.session_id).order_by("created_at").order_by("id").all();
  auto at =
      std::find_if(messages.begin(), messages.end(), [&](const db::Message& m) { return m.id == row.message_id; });
  std::size_t first = 0;
  std::size_t last = messages.size();
  if (at != messages.end()) {
    const std::size_t index = static_cast<std::size_t>(at - messages.begin());
    // The comparison comes before the subtraction because the index is unsigned and would wrap.
    // With 20 messages and the rated one at index 10, the window is 4 to 11; at index 3 it starts
    // at 0, and at index 19 the end is held at 20.
    first = index > kMessagesBefore ? index - kMessagesBefore : 0;
    last = std::min(messages.size(), index + 2);
  } else if (messages.size() > kMessagesWithoutTarget) {
    first = messages.size() - kMessagesWithoutTarget;
  }
  Json nearby = Json::array();
  for (std::size_t i = first; i < last; ++i) nearby.push_back(message_item(messages[i]));

  // Descending order with a limit picks the newest events; the reversal below puts them back in
  // time order for the model.
  std::vector<db::AgentEvent> events = db_->query<db::AgentEvent>()
                                           .where("session_id", row.session_id)
                                           .order_by_desc("created_at")
                                           .order_by_desc("id")
                                           .limit(kRecentEvents)
                                           .all();
  std::reverse(events.begin(), events.end());
  Json recent = Json::array();
  for (const db::AgentEvent& e : events) {
    recent.push_back(
        Json{{"event_type", e.event_type}, {"payload", e.payload_json}, {"created_at", timefmt::to_iso(e.created_at)}});
  }

  return Json{
      {"feedback",
       Json{{"rating", row.rating}, {"message_id", row.message_id}, {"updated_at", timefmt::to_iso(row.updated_at)}}},
      {"session", std::move(session)},
      {"user", Json{{"user_id", row.user_id},
                    {"username", user ? Json(user->username) : Json(nullptr)},
                    {"display_name", user ? json::text_or_null(user->display_name) : Json(nullptr)}}},
      {"target_message", Json{{"role", target ? target->role : std::string("assistant")},
                              {"content", target ? target->content : std::string()}}},
      {"nearby_messages", std::move(nearby)},
      {"recent_agent_events", std::move(recent)}};
}

FeedbackAnalysisResult FeedbackAnalysisService::store(db::MessageFeedback row, std::string_view status,
                                                      const Json& analysis) {
  // The write lock first: the row cannot change between the check and the commit.
  db_->flush();
  // Reads the row again after the flush. A rating deleted while the model ran gives the default
  // result, kRowMissing, just as one missing from the start.
  const std::optional<db::MessageFeedback> current = db_->find<db::MessageFeedback>(row.id);
  if (!current) {
    db_->rollback();
    return {};
  }
  // Both fields are compared because giving the same rating again changes only updated_at. Each
  // early return rolls back first, to end the transaction opened by the flush.
  if (current->rating != row.rating || current->updated_at != row.updated_at) {
    db_->rollback();
    return {FeedbackAnalysisResult::Outcome::kRatingChanged, std::nullopt};
  }
  const std::string bucket = text_of(json::member(analysis, "bucket"));
  row.analysis_status = std::string(status);
  row.analysis_bucket = bucket.empty() ? std::string("unknown") : bucket;
  row.analysis_reason = text::head(text_of(json::member(analysis, "reason")), kReasonLimit);
  row.analysis_summary = text::head(text_of(json::member(analysis, "summary")), kSummaryLimit);
  const std::optional<double> confidence = json::number_value(json::member(analysis, "confidence"));
  row.analysis_confidence = confidence ? std::optional<double>(std::clamp(*confidence, 0.0, 1.0)) : std::nullopt;
  row.analysis_json = analysis;
  row.analyzed_at = utc_now();
  // Moving updated_at makes any other analysis still running on the older copy of this row fail
  // the check above, so the first one to finish wins.
  row.updated_at = *row.analyzed_at;
  // Only the listed columns are written. A field newly set above must be added here too, or it
  // will not reach the database.
  db_->update(row, {"analysis_status", "analysis_bucket", "analysis_reason", "analysis_summary", "analysis_confidence",
                    "analysis_json", "analyzed_at", "updated_at"});
  db_->commit();
  return {FeedbackAnalysisResult::Outcome::kStored, std::move(row)};
}

// Without a sleep function the calling thread is blocked, for up to 1.8 s over one whole analysis.
void FeedbackAnalysisService::pause(double seconds) const {
  if (context_->sleep) {
    context_->sleep(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- the job ----

async_jobs::AsyncJobPtr enqueue_feedback_analysis(const FeedbackJobContext& context, std::string_view tenant_id,
                                                  std::string_view feedback_id,
                                                  const std::optional<std::string>& session_id,
                                                  async_jobs::AsyncJobQueue* queue) {
  Json payload{{"tenant_id", tenant_id}, {"feedback_id", feedback_id}, {"session_id", json::text_or_null(session_id)}};
  // The copy has to be taken before the payload is moved into the closure. The closure also holds
  // its own copy of the context, since the job may run after the caller's context is gone.
  Json metadata = payload;
  auto run = [context, payload = std::move(payload)] { run_feedback_analysis_job(context, payload); };
  if (queue != nullptr) {
    return queue->enqueue(std::string(kFeedbackAnalysisJobName), std::move(run), std::move(metadata));
  }
  return async_jobs::enqueue_async_job(std::string(kFeedbackAnalysisJobName), std::move(run), std::move(metadata));
}

namespace {

void analyze_from_payload(const FeedbackJobContext& context, const Json& payload) {
  const std::string tenant_id = json::get_string(payload, "tenant_id");
  const std::string feedback_id = json::get_string(payload, "feedback_id");
  const std::string session_id = json::get_string(payload, "session_id");
  db::Database database = context.database;
  db::Session db = database.session();
  observability::EventLog events(db);

  FeedbackAnalysisResult result;
  {
    // Job threads start from the default span state: the sink is bound here, for this job only.
    std::optional<db::MessageFeedback> found = db.find<db::MessageFeedback>(feedback_id);
    std::optional<observability::BindSpanSink> spans;
    if (found) spans.emplace(memory::job_span_sink(database, found->tenant_id, found->session_id, {}, {}));
    FeedbackAnalysisService service(db, context);
    result = service.analyze_feedback(feedback_id);
  }
  // Needs its own exit: this outcome carries no row either, and would otherwise be reported below
  // as a missing rating.
  if (result.outcome == FeedbackAnalysisResult::Outcome::kRatingChanged) return;
  if (const std::optional<db::MessageFeedback>& row = result.row) {
    // The analysis is already committed by now, so a failure while recording the event leaves it
    // in place.
    events.record(row->tenant_id, row->session_id, "feedback_analysis_completed",
                  Json{{"feedback_id", row->id},
                       {"message_id", row->message_id},
                       {"rating", row->rating},
                       {"bucket", json::text_or_null(row->analysis_bucket)},
                       {"status", row->analysis_status},
                       {"confidence", row->analysis_confidence ? Json(*row->analysis_confidence) : Json(nullptr)}});
    db.commit();
    return;
  }
  // With the row gone, the payload is the only source of tenant and session; without both there is
  // no session to record the event in.
  if (tenant_id.empty() || session_id.empty()) return;
  events.record(tenant_id, session_id, "feedback_analysis_error",
                Json{{"feedback_id", feedback_id}, {"message", "Feedback row not found"}});
  db.commit();
}

}  // namespace

void run_feedback_analysis_job(const FeedbackJobContext& context, const Json& payload) {
  analyze_from_payload(context, payload);
}

}  // namespace quorvia::feedback
