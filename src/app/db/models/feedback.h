// Message and skill feedback, and memories about users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// A user's rating of an assistant message and its analysis.
struct MessageFeedback {
  static constexpr std::string_view kTable = "message_feedback";
  static constexpr std::string_view kIdPrefix = "fb";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string session_id;
  std::string message_id;
  std::string user_id;
  // Has no default, unlike analysis_status: the creator must set it, or the row carries an empty
  // rating.
  std::string rating;
  // A new rating starts as "pending" with the optional analysis fields empty, so it can be stored
  // before any analysis has run. The status is indexed, which lets waiting rows be found without
  // reading the whole table.
  std::string analysis_status = "pending";
  std::optional<std::string> analysis_bucket;
  std::optional<std::string> analysis_reason;
  std::optional<std::string> analysis_summary;
  // Optional, so "no confidence yet" stays distinct from a confidence of 0.0.
  std::optional<double> analysis_confidence;
  Json analysis_json = Json::object();
  // Empty until a time is assigned, whereas created_at and updated_at are filled at construction.
  std::optional<Timestamp> analyzed_at;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &MessageFeedback::id, primary_key);
    v.column("tenant_id", &MessageFeedback::tenant_id, indexed);
    v.column("session_id", &MessageFeedback::session_id, indexed);
    v.column("message_id", &MessageFeedback::message_id, indexed);
    v.column("user_id", &MessageFeedback::user_id, indexed);
    v.column("rating", &MessageFeedback::rating, indexed);
    v.column("analysis_status", &MessageFeedback::analysis_status, indexed);
    v.column("analysis_bucket", &MessageFeedback::analysis_bucket, indexed);
    v.column("analysis_reason", &MessageFeedback::analysis_reason);
    v.column("analysis_summary", &MessageFeedback::analysis_summary);
    v.column("analysis_confidence", &MessageFeedback::analysis_confidence);
    v.column("analysis_json", &MessageFeedback::analysis_json);
    v.column("analyzed_at", &MessageFeedback::analyzed_at);
    v.column("created_at", &MessageFeedback::created_at);
    v.column("updated_at", &MessageFeedback::updated_at);
    // One rating per user and message: if u1 changes the rating of m1, the existing row has to be
    // updated, because a second (t1, m1, u1) conflicts. Analysis fields from the earlier rating
    // stay in that row unless they are reset too.
    v.unique("uq_feedback_message_user", {"tenant_id", "message_id", "user_id"});
  }
};

// A user's rating of a message, filed against the skill and step that produced it.
struct SkillFeedback {
  static constexpr std::string_view kTable = "skill_feedback";
  static constexpr std::string_view kIdPrefix = "skillfb";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string skill_id;
  std::string session_id;
  std::string message_id;
  std::string user_id;
  std::string rating;
  // Version and step are optional, so feedback can be filed when only the skill is known; a query
  // that filters on either one passes over such rows.
  std::optional<std::string> skill_version;
  std::optional<std::string> step_id;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &SkillFeedback::id, primary_key);
    v.column("tenant_id", &SkillFeedback::tenant_id, indexed);
    v.column("skill_id", &SkillFeedback::skill_id, indexed);
    v.column("session_id", &SkillFeedback::session_id, indexed);
    v.column("message_id", &SkillFeedback::message_id, indexed);
    v.column("user_id", &SkillFeedback::user_id, indexed);
    v.column("rating", &SkillFeedback::rating, indexed);
    v.column("skill_version", &SkillFeedback::skill_version, indexed);
    v.column("step_id", &SkillFeedback::step_id, indexed);
    v.column("created_at", &SkillFeedback::created_at);
    v.column("updated_at", &SkillFeedback::updated_at);
    // The skill is not part of the key, so a user's rating of a message counts for one skill only.
    // With (t1, m1, u1) filed under skill s1, a second row for s2 conflicts, even though skill_id
    // differs.
    v.unique("uq_skill_feedback_message_user", {"tenant_id", "message_id", "user_id"});
  }
};

// Something remembered about a user.
struct MemoryRecord {
  static constexpr std::string_view kTable = "memories";
  static constexpr std::string_view kIdPrefix = "mem";
  std::string id = new_id(kIdPrefix);
  std::string tenant_id;
  std::string user_id;
  std::optional<std::string> username;
  // Optional, so a memory need not belong to a session; kind still starts as "conversation" in
  // that case and has to be set separately.
  std::optional<std::string> session_id;
  std::string kind = "conversation";
  std::string content;
  // A new record starts at 0.5. The column is a plain double with no range attached here, so
  // whoever writes it keeps the scale consistent.
  double importance = 0.5;
  bool pinned = false;
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("id", &MemoryRecord::id, primary_key);
    v.column("tenant_id", &MemoryRecord::tenant_id, indexed);
    v.column("user_id", &MemoryRecord::user_id, indexed);
    v.column("username", &MemoryRecord::username, indexed);
    v.column("session_id", &MemoryRecord::session_id, indexed);
    v.column("kind", &MemoryRecord::kind, indexed);
    v.column("content", &MemoryRecord::content);
    v.column("importance", &MemoryRecord::importance);
    // Neither pinned nor importance is indexed; a query on them should also narrow by an indexed
    // column such as user_id.
    v.column("pinned", &MemoryRecord::pinned);
    v.column("metadata_json", &MemoryRecord::metadata_json);
    v.column("created_at", &MemoryRecord::created_at);
    // No unique rule follows, unlike the two feedback tables: a user can have many memories, even
    // with identical content, so avoiding duplicates is up to the writer.
    v.column("updated_at", &MemoryRecord::updated_at);
  }
};

}  // namespace quorvia::db
