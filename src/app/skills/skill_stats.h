// How often each skill (and each version of it) was started in chat, and how users rated the flows it ran. The
// counts come from aggregate queries over the tenant's skill start events and skill ratings, so a read costs a
// few grouped scans, not a load of every row. Computed from scratch on every read; a view of one skill asks for
// that skill's entries alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/session.h"

namespace quorvia::skills {

struct SkillStatsEntry {
  std::int64_t call_count = 0;
  std::int64_t positive_feedback_count = 0;
  std::int64_t negative_feedback_count = 0;
  double positive_rate = 0.0;
  double negative_rate = 0.0;
};

struct RecentSkillStats {
  SkillStatsEntry entry;
  std::vector<std::string> recent_versions;  // newest first
};

// Keyed by skill id (all versions together) and by (skill id, version).
struct SkillStats {
  std::map<std::string, SkillStatsEntry, std::less<>> by_skill;
  std::map<std::pair<std::string, std::string>, SkillStatsEntry, std::less<>> by_version;

  // A missing entry reads as zeros.
  SkillStatsEntry skill(std::string_view skill_id) const;
  SkillStatsEntry version(std::string_view skill_id, std::string_view version) const;
};

// count / calls rounded to 4 decimal places; 0.0 without calls.
double stats_rate(std::int64_t count, std::int64_t calls);

// Calls: "skill_started" and "skill_resumed" events by to_skill_id and to_skill_version (else skill_version);
// payloads that are not JSON, or name no skill, are skipped. Feedback: one flow per (skill, version, session,
// user), negative when any rating is "down", else positive when any is "up".
// With a skill id, only that skill's entries, each as the whole tenant's statistics give it.
SkillStats skill_stats(db::Session& session, std::string_view tenant_id,
                       std::optional<std::string_view> skill_id = std::nullopt);

// Per skill id: its 3 newest snapshot versions (a skill without snapshots: its current version) and the sum of
// their version entries. With a skill id, only that skill's entry.
std::map<std::string, RecentSkillStats, std::less<>> recent_skill_stats(
    db::Session& session, std::string_view tenant_id, const SkillStats& stats,
    std::optional<std::string_view> skill_id = std::nullopt);

}  // namespace quorvia::skills
