/*
 * Turns grouped database counts into call and feedback totals with rates, per skill and per
 * version. skill_stats runs one query over start events and one over ratings and adds both results
 * into the same two maps, so the rates can be filled in only once both loops are done.
 * recent_skill_stats works on that finished result: it reads version names from the database and
 * sums the matching version entries without counting events again. Both put their SQL together as
 * head, optional skill filter and tail, with a parameter list built to match.
 */
#include "app/skills/skill_stats.h"

#include <cmath>
#include <optional>

#include "app/db/models/conversations.h"
#include "app/db/value.h"

namespace quorvia::skills {
namespace {

constexpr std::size_t kRecentVersions = 3;

// The skill and version of each start event (db::kSkillStartSkillIdSql and db::kSkillStartVersionSql, read from
// their index); blank or absent skill ids and payloads that are not JSON never reach the grouping. The optional
// skill filter comes between the two parts.
const std::string& calls_sql() {
  // Built on the first call and kept, so later calls get a reference to the same string. The text
  // ends inside the outer WHERE, which lets the skill filter be appended as one more AND.
  static const std::string sql =
      "\nSELECT skill_id, version, COUNT(*) AS calls FROM (\n  SELECT " + std::string(db::kSkillStartSkillIdSql) +
      " AS skill_id,\n         " + std::string(db::kSkillStartVersionSql) +
      " AS version\n  FROM agent_events\n  WHERE tenant_id = ? AND " + std::string(db::kSkillStartTypesSql) +
      "\n) WHERE skill_id IS NOT NULL AND skill_id <> ''";
  return sql;
}
constexpr std::string_view kCallsGroupSql = "\nGROUP BY skill_id, version";

// One flow = one (skill, version, session, user) group: negative when any rating is "down", else positive when
// any is "up". The optional skill filter comes between the two parts.
constexpr std::string_view kFlowsSql = R"(
SELECT skill_id, version, SUM(negative) AS negative, SUM(positive AND NOT negative) AS positive FROM (
  SELECT skill_id, COALESCE(skill_version, '') AS version,
         MAX(rating = 'down') AS negative, MAX(rating = 'up') AS positive
  FROM skill_feedback WHERE tenant_id = ?)";
// The bracket closes the subquery that kFlowsSql leaves open, so the skill filter lands in the
// inner WHERE, before any grouping. Two users who rate the same version in one session count as
// two flows.
constexpr std::string_view kFlowsGroupSql = R"(
  GROUP BY skill_id, COALESCE(skill_version, ''), session_id, user_id
) GROUP BY skill_id, version)";

// Needs a head that ends inside a WHERE clause. Its placeholder follows the tenant's.
constexpr std::string_view kSkillFilter = " AND skill_id = ?";

// `head`, the skill filter when one skill is asked for, and `tail`; the parameters to go with it.
std::string filtered_sql(std::string_view head, std::string_view tail, std::optional<std::string_view> skill_id) {
  std::string sql(head);
  if (skill_id) sql += kSkillFilter;
  sql += tail;
  return sql;
}

// The order must match the placeholders: tenant first, then the skill id, which is added under the
// same condition as the filter text.
db::Params filtered_params(std::string_view tenant_id, std::optional<std::string_view> skill_id) {
  db::Params params{tenant_id};
  if (skill_id) params.emplace_back(*skill_id);
  return params;
}

// When as_text yields nothing the result is empty, which skill_stats treats as "no version".
std::string text_column(const db::Row& row, std::string_view column) {
  return db::as_text(db::get(row, column)).value_or("");
}

std::int64_t int_column(const db::Row& row, std::string_view column) {
  return db::as_int(db::get(row, column)).value_or(0);
}

// Both rates are shares of the calls, not of the rated flows, so they need not add up to 1: 4
// calls with 1 positive and 1 negative flow give 0.25 each. Call it only when the counts are
// final.
void fill_rates(SkillStatsEntry& entry) {
  entry.positive_rate = stats_rate(entry.positive_feedback_count, entry.call_count);
  entry.negative_rate = stats_rate(entry.negative_feedback_count, entry.call_count);
}

}  // namespace

double stats_rate(std::int64_t count, std::int64_t calls) {
  if (calls == 0) return 0.0;
  // Scaling by 10000 before rounding keeps four decimals: 2 of 3 becomes 6666.67, then 6667, then
  // 0.6667.
  return std::round(static_cast<double>(count) / static_cast<double>(calls) * 10000.0) / 10000.0;
}

SkillStatsEntry SkillStats::skill(std::string_view skill_id) const {
  // A lookup with find leaves the map as it is, where operator[] would add an entry and could not
  // be used in a const method.
  auto it = by_skill.find(skill_id);
  return it == by_skill.end() ? SkillStatsEntry{} : it->second;
}

SkillStatsEntry SkillStats::version(std::string_view skill_id, std::string_view version) const {
  auto it = by_version.find(std::make_pair(std::string(skill_id), std::string(version)));
  return it == by_version.end() ? SkillStatsEntry{} : it->second;
}

SkillStats skill_stats(db::Session& session, std::string_view tenant_id, std::optional<std::string_view> skill_id) {
  SkillStats stats;
  // Both queries take the same placeholders in the same order, so one list serves them both.
  const db::Params params = filtered_params(tenant_id, skill_id);
  for (const db::Row& row : session.rows(filtered_sql(calls_sql(), kCallsGroupSql, skill_id), params)) {
    // From here to the end of the loop body this name hides the optional parameter; the query
    // above was built from the parameter.
    const std::string skill_id = text_column(row, "skill_id");
    const std::string version = text_column(row, "version");
    const std::int64_t calls = int_column(row, "calls");
    // The entry starts at zero on first use, then gathers one row per version: versions with 3 and
    // 5 calls make 8 for the skill.
    stats.by_skill[skill_id].call_count += calls;
    // Calls without a version count for the skill alone, so the version entries can add up to less
    // than the skill's total.
    if (!version.empty()) stats.by_version[{skill_id, version}].call_count += calls;
  }
  for (const db::Row& row : session.rows(filtered_sql(kFlowsSql, kFlowsGroupSql, skill_id), params)) {
    const std::string skill_id = text_column(row, "skill_id");
    const std::string version = text_column(row, "version");
    const std::int64_t negative = int_column(row, "negative");
    const std::int64_t positive = int_column(row, "positive");
    // A skill that was rated but has no counted start gets its entry here; its call_count stays 0
    // and so both its rates are 0.0.
    SkillStatsEntry& total = stats.by_skill[skill_id];
    total.negative_feedback_count += negative;
    total.positive_feedback_count += positive;
    if (!version.empty()) {
      SkillStatsEntry& one = stats.by_version[{skill_id, version}];
      one.negative_feedback_count += negative;
      one.positive_feedback_count += positive;
    }
  }
  for (auto& [key, entry] : stats.by_skill) fill_rates(entry);
  for (auto& [key, entry] : stats.by_version) fill_rates(entry);
  return stats;
}

// `stats` must cover the skills asked for here, as a version it has no entry for silently adds
// zeros.
std::map<std::string, RecentSkillStats, std::less<>> recent_skill_stats(db::Session& session,
                                                                        std::string_view tenant_id,
                                                                        const SkillStats& stats,
                                                                        std::optional<std::string_view> skill_id) {
  std::map<std::string, RecentSkillStats, std::less<>> out;
  const db::Params params = filtered_params(tenant_id, skill_id);
  for (const db::Row& row :
       session.rows(filtered_sql("SELECT skill_id, version FROM skill_versions WHERE tenant_id = ?",
                                 " ORDER BY skill_id ASC, created_at DESC, version DESC", skill_id),
                    params)) {
    RecentSkillStats& recent = out[text_column(row, "skill_id")];
    // The rows come newest first within a skill, so the first three are kept and the rest skipped:
    // v5 to v1 leave v5, v4 and v3. The cap is per skill, which a plain LIMIT on the whole query
    // could not give.
    if (recent.recent_versions.size() < kRecentVersions) recent.recent_versions.push_back(text_column(row, "version"));
  }
  for (const db::Row& row :
       session.rows(filtered_sql("SELECT skill_id, version FROM skills WHERE tenant_id = ?", "", skill_id), params)) {
    const std::string skill_id = text_column(row, "skill_id");
    // The check keeps the current version from being added to a list made from snapshots. A blank
    // version is listed too, but adds zeros, since skill_stats stores no entry under a blank
    // version.
    if (!out.contains(skill_id)) out[skill_id].recent_versions.push_back(text_column(row, "version"));
  }
  for (auto& [skill_id, recent] : out) {
    for (const std::string& version : recent.recent_versions) {
      const SkillStatsEntry one = stats.version(skill_id, version);
      recent.entry.call_count += one.call_count;
      recent.entry.positive_feedback_count += one.positive_feedback_count;
      recent.entry.negative_feedback_count += one.negative_feedback_count;
    }
    // The rates come from the summed counts, not from averaging the versions' rates: 1 of 2 and 1
    // of 8 give 2 of 10, so 0.2 and not 0.3125.
    fill_rates(recent.entry);
  }
  return out;
}

}  // namespace quorvia::skills
