// The gallery skill list (GET /api/enterprise/skills) with its usage and rating statistics over 200,000
// agent_events (skill starts among other event types) and 20,000 ratings, through the application's router
// in-process: p50 and p99 over sequential requests (target p50 under 100 ms). Prints figures only; never fails a
// build.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/api/skills.h"
#include "app/common/time.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/models/agents.h"
#include "app/db/models/conversations.h"
#include "app/db/models/feedback.h"
#include "app/db/models/skills.h"
#include "app/http/router.h"
#include "app/migration/migration.h"
#include "app/security/auth.h"
#include "app/security/install_secret.h"
#include "bench_support.h"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

// Seeds a database with skills, events and ratings, then times repeated requests for the skill
// list without a network socket. seed must finish first, because the requests are made as a user
// it adds and read the rows it commits. Skill ids and version strings are derived from loop
// counters in the same way for skills, events and ratings, so the statistics refer to skills and
// versions that exist. The target is only reported, not enforced.
constexpr const char* kTenant = "tenant_bench";
constexpr int kSkills = 40;
constexpr int kEvents = 200000;
constexpr int kRatings = 20000;
// One percent of 40 requests is less than one sample, so read p99 as roughly the slowest request.
constexpr int kRequests = 40;

// A minimal two-node flow; the edge, start and terminal entries must use the node ids given here.
Json skill_card(const std::string& skill_id) {
  return Json{{"skill_id", skill_id},
              {"name", "技能 " + skill_id},
              {"version", "1.0.0"},
              {"nodes",
               {{{"node_id", "collect"}, {"name", "收集"}, {"allowed_actions", {"ask_user"}}},
                {{"node_id", "answer"}, {"name", "回复"}, {"allowed_actions", {"answer_user"}}}}},
              {"edges", {{{"source_node_id", "collect"}, {"next_node_id", "answer"}}}},
              {"start_node_id", "collect"},
              {"terminal_node_ids", {"answer"}}};
}

void seed(db::Database& database) {
  db::Session s = database.session();
  bench::add_tenant_and_user(s, kTenant, "admin");
  db::AgentProfile overall;
  overall.tenant_id = kTenant;
  overall.name = "overall";
  overall.is_overall = true;
  s.insert(overall);
  // Commits the overall agent before the loop below makes its first gallery binding.
  s.commit();
  for (int i = 0; i < kSkills; ++i) {
    db::Skill skill;
    skill.tenant_id = kTenant;
    skill.skill_id = "skill_" + std::to_string(i);
    skill.name = skill.skill_id;
    skill.status = "published";
    skill.content_json = skill_card(skill.skill_id);
    s.insert(skill);
    // Versions 1.0.0 to 1.4.0, the same five strings that events and ratings produce with i % 5.
    for (int v = 0; v < 5; ++v) {
      db::SkillVersion version;
      version.tenant_id = kTenant;
      version.skill_id = skill.skill_id;
      version.version = "1." + std::to_string(v) + ".0";
      version.name = skill.name;
      version.content_json = skill.content_json;
      s.insert(version);
    }
    // Binds by the row's id, not by the skill_id text used in events and ratings.
    agents::ensure_open_gallery_binding(s, kTenant, agents::kResourceSkill, skill.id);
  }
  s.commit();
  const char* types[] = {"skill_started", "stream_status", "skill_resumed", "stream_delta", "llm_call_finished"};
  // As 5 divides 40, a skill's number fixes its event type and version: skill_7 gets only
  // skill_resumed events for 1.2.0. Starts therefore fall on the eight skills 0, 5, ... 35, with
  // 5,000 each. Each of the 2,000 sessions gets 100 events.
  for (int i = 0; i < kEvents; ++i) {
    db::AgentEvent e;
    e.tenant_id = kTenant;
    e.session_id = "session_" + std::to_string(i % 2000);
    e.event_type = types[i % 5];
    e.payload_json = Json{{"to_skill_id", "skill_" + std::to_string(i % kSkills)},
                          {"to_skill_version", "1." + std::to_string(i % 5) + ".0"},
                          {"text", "正在判断用户意图"}};
    s.insert(e);
    // Keeps each transaction to 10,000 events. The last commit falls on i = 199,999, so no event
    // is left over while kEvents is a multiple of 10,000.
    if (i % 10000 == 9999) s.commit();
  }
  for (int i = 0; i < kRatings; ++i) {
    db::SkillFeedback f;
    f.tenant_id = kTenant;
    f.skill_id = "skill_" + std::to_string(i % kSkills);
    f.skill_version = "1." + std::to_string(i % 5) + ".0";
    f.session_id = "session_" + std::to_string(i % 2000);
    f.message_id = "msg_" + std::to_string(i);
    f.user_id = "user_" + std::to_string(i % 50);
    // Every third rating is down, 6,667 of 20,000. As 3 does not divide 40, each skill's 500
    // ratings contain both kinds.
    f.rating = i % 3 == 0 ? "down" : "up";
    s.insert(f);
  }
  s.commit();
}

}  // namespace

int main() {
  // Line buffering makes the seeding line appear at once even when output goes to a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-skill-list-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Lives in an inner scope so the database is closed before its directory is removed.
    db::Database database("sqlite:///" + (dir / "bench.db").string());
    migration::init_db(database);
    security::SecretContext secrets("bench-secret", dir);
    // Started after the migration, so the printed time covers seeding alone.
    const auto seeded = Clock::now();
    seed(database);
    std::printf("seeded %d skills, %d agent_events, %d ratings in %.1f s\n", kSkills, kEvents, kRatings,
                std::chrono::duration<double>(Clock::now() - seeded).count());

    http::Router app = bench::bearer_router(database, secrets);
    api::register_skill_routes(app, api::SkillApiOptions{config::Settings{}, secrets, database, dir});
    // Requests run as user_bench for the seeded tenant; the returned times are in milliseconds.
    const std::vector<double> times = bench::time_gets(app, database, secrets, "user_bench", "/api/enterprise/skills",
                                                       std::string("tenant_id=") + kTenant, kRequests);
    const double p50 = bench::percentile(times, 0.5);
    std::printf(
        "GET /api/enterprise/skills over %d events and %d ratings: p50 %.1f ms, p99 %.1f ms "
        "(target p50 < 100 ms: %s)\n",
        kEvents, kRatings, p50, bench::percentile(times, 0.99), p50 < 100 ? "met" : "missed");
  }
  // Cleanup errors are dropped, so a leftover directory does not fail the run.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
