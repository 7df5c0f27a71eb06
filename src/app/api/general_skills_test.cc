// The general-skills routes over real HTTP: imports in the gallery and in private scopes (administrator, members
// owning staff A and B, another tenant), package uploads and source imports against fakes, the scope changes,
// reading and listing, and runs, blocking and streamed, on a scripted runner.
#include "app/api/general_skills.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/common/encoding.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/general_skills/package.h"
#include "app/general_skills/runner.h"
#include "app/http/sse.h"
#include "app/security/encryption.h"
#include "app/testing/api_test_support.h"
#include "app/testing/browser_harness.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/general_skill_packages.h"
#include "app/testing/general_skill_remote_fakes.h"
#include "app/testing/scripted_general_skill_runner.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::api {
namespace general_skills_test {

using namespace std::chrono_literals;
using testing::HttpResult;

// Three of the fixture's users belong to kTenant; user_other belongs to tenant_b. An id that names
// neither a staff member nor the overall agent below is unknown to the database.
constexpr const char* kTenant = "tenant_a";
constexpr const char* kOverall = "agent_tenant_a_overall";
constexpr const char* kAgentA = "agent_4a00000000000001";  // owned by user_a
constexpr const char* kAgentB = "agent_4a00000000000002";  // owned by user_b
constexpr const char* kBase = "/api/enterprise/general-skills";

// A runner that reports one trace item, then waits until released (or until `release_after` passes).
class GatedRunner final : public general_skills::Runner {
 public:
  // The trace item goes out before the wait starts, so a streamed run shows one "trace" frame and
  // then silence until the gate opens. That silence is what the heartbeat and time-out tests rely
  // on.
  general_skills::GeneralSkillRunResponse run(const db::GeneralSkill& skill, const std::string&, const db::ModelConfig&,
                                              const std::optional<std::string>&, const general_skills::TraceSink& sink,
                                              std::shared_ptr<Json>, const Json&) override {
    if (sink) sink(Json{{"phase", "planning"}, {"message", "正在根据 SKILL.md 生成 runner"}});
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first sleep, so a release() that comes early is not
    // lost. The result is ignored: after 3 s the run answers just as if it had been released,
    // which keeps a forgotten release within the 5 s that TearDown allows.
    released_.wait_for(lock, 3s, [&] { return open_; });
    general_skills::GeneralSkillRunResponse response;
    response.skill_slug = skill.slug;
    response.reply = "gated";
    // The wait returns with the mutex held again, so this write is guarded against finished(),
    // which the test calls from another thread.
    finished_ = true;
    return response;
  }
  // The flag changes under the mutex, so a runner between its check and its sleep cannot miss it.
  // The notification follows once the lock is given up, so the woken runner need not wait for the
  // mutex.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // Nothing sets this back to false: once released, a gate stays open and later runs on the same
  // runner pass straight through.
  bool open_ = false;
  bool finished_ = false;
};

// The constructor fills the database, start() puts the routes on a running server, and the helpers
// then either send requests as a named user or read the database directly. A test has to call
// start() before its first request, and picks its runner there.
class GeneralSkillsApiTest : public testing::ApiTest {
 protected:
  GeneralSkillsApiTest() : ApiTest("general-skills-api-secret") {
    db::Session s = database_.db.session();
    add_tenants(s);
    s.insert(user_row("user_admin", kTenant, "admin"));
    s.insert(user_row("user_a", kTenant, "member"));
    s.insert(user_row("user_b", kTenant, "member"));
    // An administrator in the other tenant, so that a refusal in kTenant comes from the tenant
    // check and not from a missing role.
    s.insert(user_row("user_other", "tenant_b", "admin"));
    s.insert(agent(kOverall, true, ""));
    s.insert(agent(kAgentA, false, "user_a"));
    s.insert(agent(kAgentB, false, "user_b"));
    s.commit();
  }

  // With waits of 100 ms and a limit of 350 ms, a silent run beats after about 100, 200 and 300
  // ms. The wait that ends at about 400 ms is the first one past the limit, so the time-out error
  // comes there. Without a runner argument the scripted one answers.
  void start(std::shared_ptr<general_skills::Runner> runner = nullptr, std::chrono::milliseconds idle_timeout = 350ms) {
    GeneralSkillsApiOptions options;
    options.remote_sources = fakes_.endpoints();
    options.runner = runner ? runner : scripted_;
    options.stream_wait = 100ms;
    options.stream_idle_timeout = idle_timeout;
    register_general_skill_routes(app_, options);
    start_server();
  }

  // Stream workers belong to the process and can outlive their request, so each test waits for
  // them here, while the fixture's database and runner still exist. The 5 s exceed the 3 s after
  // which a GatedRunner lets go by itself.
  void TearDown() override { EXPECT_TRUE(wait_general_skill_stream_workers_ended(5s)); }

  // Ownership is kept in the metadata under "owner_user_id", not in a column of its own. An empty
  // owner leaves the metadata untouched, as for the overall agent.
  static db::AgentProfile agent(const char* id, bool overall, const std::string& owner) {
    db::AgentProfile a;
    a.id = id;
    a.tenant_id = kTenant;
    a.name = id;
    a.is_overall = overall;
    if (!owner.empty()) a.metadata_json = {{"owner_user_id", owner}};
    return a;
  }

  // A run that names no model config needs a default one in its tenant. A second call in the same
  // test has to pass another id, as the model_other case does.
  void add_model(bool is_default, const char* tenant = kTenant, const char* id = "model_default") {
    db::ModelConfig m;
    m.id = id;
    m.tenant_id = tenant;
    m.name = id;
    m.model = "fake";
    m.is_default = is_default;
    db::Session s = database_.db.session();
    s.insert(m);
    s.commit();
  }

  // An empty agent id means the gallery and leaves the parameter out: scope("") gives
  // "?tenant_id=tenant_a", while scope(kAgentA) adds "&agent_id=agent_4a00000000000001".
  static std::string scope(const std::string& agent_id) {
    return std::string("?tenant_id=") + kTenant + (agent_id.empty() ? "" : "&agent_id=" + agent_id);
  }

  // The fields of `extra` are laid over the default body, so {"markdown", "# mine"} replaces the
  // text made from the slug. An empty agent_id is left out, which makes it a gallery import.
  HttpResult import(const std::string& who, const std::string& slug, const std::string& agent_id = "",
                    const Json& extra = Json::object()) {
    Json body = {{"tenant_id", kTenant}, {"slug", slug}, {"markdown", "# " + slug}};
    if (!agent_id.empty()) body["agent_id"] = agent_id;
    return as(who).post(std::string(kBase) + "/import", testing::with_fields(body, extra));
  }

  // Keeps the order of the server's answer, which the tests compare exactly. `field` picks another
  // text field of each item, such as "status".
  std::vector<std::string> listed(const std::string& who, const std::string& agent_id, const char* field = "slug") {
    std::vector<std::string> out;
    const HttpResult r = as(who).get(kBase + scope(agent_id));
    EXPECT_EQ(r.status, 200) << r.body;
    for (const Json& item : r.json()) out.push_back(item[field].get<std::string>());
    return out;
  }

  // Goes to the database because the tests need the status of the link between agent and skill,
  // apart from the skill's own status. It finds the skill by slug within kTenant and then the
  // binding by skill id; an unknown slug gives nullopt.
  std::optional<db::AgentResourceBinding> binding(const std::string& agent_id, const std::string& slug) {
    db::Session s = database_.db.session();
    std::optional<db::GeneralSkill> skill =
        s.query<db::GeneralSkill>().where("tenant_id", std::string(kTenant)).where("slug", slug).first();
    if (!skill) return std::nullopt;
    return agents::find_binding(s, kTenant, agent_id, agents::kResourceGeneralSkill, skill->id);
  }

  // Counts without a filter on tenant, scope or status, so 0 after a refused import means that
  // nothing at all was stored.
  std::int64_t stored_skills() {
    db::Session s = database_.db.session();
    return s.query<db::GeneralSkill>().count();
  }

  // Returns once the stream has ended or `keep_reading` has answered false, and parses the frames
  // only then. It therefore blocks the test for the whole run; without a predicate it reads to the
  // end.
  std::vector<http::sse::Frame> stream_run(const std::string& slug, const Json& body,
                                           const std::function<bool(const std::string&)>& keep_reading = {}) {
    std::string text;
    as("user_admin")
        .stream("POST", std::string(kBase) + "/" + slug + "/run/stream", body.dump(), [&](std::string_view chunk) {
          text.append(chunk);
          // The predicate gets all the text so far and not just the new chunk, so an event name
          // split over two chunks is still found.
          return !keep_reading || keep_reading(text);
        });
    return http::sse::parse_frames(text);
  }

  // A frame without an event name gives an empty string instead of being skipped, so index i here
  // is the same frame as index i in `frames`.
  static std::vector<std::string> events(const std::vector<http::sse::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.event.value_or(""));
    return out;
  }

  testing::TempDir dir_;
  // start() hands the endpoints of these fakes to the routes, so source imports go to them. The
  // hub also records its requests, which lets a test show that no download was tried.
  testing::FakeSkillSources fakes_;
  // Shared with the routes, so a test can push answers after start() and look at the recorded runs
  // afterwards.
  std::shared_ptr<testing::ScriptedGeneralSkillRunner> scripted_ =
      std::make_shared<testing::ScriptedGeneralSkillRunner>();
};

TEST_F(GeneralSkillsApiTest, ImportRightsRefusalsPerScope) {
  start();
  struct Case {
    const char* who;
    std::string agent_id;
    std::string tenant;
    int status;
    std::string detail;
  };
  // Each row fails for one reason. The same member gets a different message for the gallery, the
  // overall agent and another member's staff, while an unknown agent or tenant answers 404 instead
  // of 403.
  const std::vector<Case> cases = {
      {"user_a", "", kTenant, 403, "Only administrator can manage tenant settings"},
      {"user_a", kOverall, kTenant, 403, "Only administrator can manage overall agent"},
      {"user_a", kAgentB, kTenant, 403, "Only the creator or administrator can manage this staff"},
      {"user_a", "agent_missing", kTenant, 404, "Agent not found"},
      {"user_other", "", kTenant, 403, "Tenant mismatch"},
      {"user_admin", "", "tenant_none", 404, "Tenant not found: tenant_none"},
  };
  for (const Case& c : cases) {
    Json body = {{"tenant_id", c.tenant}, {"markdown", "# x"}};
    if (!c.agent_id.empty()) body["agent_id"] = c.agent_id;
    for (const char* route : {"/import", "/import-skillhub", "/import-package"}) {
      // One body carries the fields of all three import routes, so each of them has what it needs
      // and the refusal can only come from the rights check.
      Json sent = body;
      sent["source"] = "weather";
      sent["filename"] = "a.md";
      sent["content_base64"] = enc::base64_encode("# x");
      const HttpResult r = as(c.who).post(std::string(kBase) + route, sent);
      EXPECT_EQ(r.status, c.status) << c.who << " " << c.agent_id << " " << route << " " << r.body;
      EXPECT_EQ(r.json()["detail"], c.detail) << route;
    }
  }
  EXPECT_EQ(stored_skills(), 0);
  EXPECT_TRUE(fakes_.hub.requests().empty());  // rights come before any download

  // No token: 401 before the body is validated.
  testing::TestClient anonymous = server_->client();
  EXPECT_EQ(anonymous.post(std::string(kBase) + "/import", Json::object()).status, 401);
  EXPECT_EQ(anonymous.get(kBase).status, 401);
}

TEST_F(GeneralSkillsApiTest, DirectImportsSlugsAndClashes) {
  start();
  EXPECT_EQ(import("user_admin", "weather").status, 200);
  // A gallery import is bound to the overall agent, although the request named no agent.
  EXPECT_EQ(binding(kOverall, "weather")->status, "active");

  // A staff member importing the gallery's slug gets a slug of its own; the gallery's own import clashes.
  const HttpResult mine = import("user_a", "weather", kAgentA);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.json()["slug"], "weather-2");
  EXPECT_EQ(mine.json()["metadata"]["owner_agent_id"], kAgentA);
  const HttpResult clash = import("user_admin", "weather");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.json()["detail"], "General skill slug already exists");
  EXPECT_EQ(import("user_b", "weather-2", kAgentB).status, 409);  // a clash with a private skill

  // A slug sent by the caller is refused when it is malformed; it is not quietly rewritten.
  EXPECT_EQ(import("user_admin", "a b").json()["detail"], "General skill slug cannot contain spaces or slashes");
  // No slug is sent, and a name written only in Chinese characters gives none, so the fixed
  // "general-skill" is used.
  const HttpResult chinese =
      as("user_admin")
          .post(std::string(kBase) + "/import", {{"tenant_id", kTenant}, {"name", "天气"}, {"markdown", "x"}});
  EXPECT_EQ(chinese.json()["slug"], "general-skill");
  // The folder holding SKILL.md becomes the root: "pkg/SKILL.md" is stored as "SKILL.md", and
  // "other/x.txt", outside that folder, is dropped, which leaves one file. The name comes from the
  // front matter, and an empty agent_id counts as the gallery.
  const HttpResult from_files =
      as("user_admin")
          .post(std::string(kBase) + "/import",
                {{"tenant_id", kTenant},
                 {"agent_id", ""},
                 {"files", Json::array({{{"path", "pkg/SKILL.md"}, {"content", "---\nname: Fm\nslug: fm\n---\n# fm"}},
                                        {{"path", "other/x.txt"}, {"content", "x"}}})}});
  ASSERT_EQ(from_files.status, 200) << from_files.body;
  EXPECT_EQ(from_files.json()["name"], "Fm");
  EXPECT_EQ(from_files.json()["skill_files"].size(), 1u);
  EXPECT_EQ(from_files.json()["skill_files"][0]["path"], "SKILL.md");
  EXPECT_EQ(from_files.json()["permissions"], (Json{{"network", true}, {"python", true}}));

  // A draft is stored and bound, but its binding is inactive.
  const HttpResult draft = import("user_admin", "drafty", "", {{"status", "draft"}});
  EXPECT_EQ(draft.json()["status"], "draft");
  EXPECT_EQ(binding(kOverall, "drafty")->status, "inactive");
}

TEST_F(GeneralSkillsApiTest, UpdatesByOriginalSlug) {
  start();
  ASSERT_EQ(import("user_admin", "shared").status, 200);
  // `original_slug` turns the import into an update. From a staff scope a gallery skill is not
  // changed in place: A gets a copy with the next free slug, and the gallery's text stays as it
  // was.
  const HttpResult copy = import("user_a", "shared", kAgentA, {{"original_slug", "shared"}, {"markdown", "# mine"}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(copy.json()["slug"], "shared-2");
  EXPECT_EQ(as("user_admin").get(std::string(kBase) + "/shared" + scope("")).json()["skill_markdown"], "# shared");

  // An update must keep its slug, so a `slug` that differs from `original_slug` is refused even
  // for an administrator.
  EXPECT_EQ(import("user_admin", "other", "", {{"original_slug", "shared"}}).json()["detail"],
            "General skill slug cannot be modified");
  EXPECT_EQ(import("user_admin", "gone", "", {{"original_slug", "gone"}}).json()["detail"],
            "General skill to update was not found");
  // "shared-2" is A's private copy. B's attempt to update it is refused as not visible, while the
  // same kind of request from its owner goes through.
  EXPECT_EQ(import("user_b", "shared-2", kAgentB, {{"original_slug", "shared-2"}}).json()["detail"],
            "General skill not visible to this agent");
  const HttpResult own = import("user_a", "shared-2", kAgentA, {{"original_slug", "shared-2"}, {"markdown", "# v2"}});
  EXPECT_EQ(own.json()["skill_markdown"], "# v2");
}

TEST_F(GeneralSkillsApiTest, ScopeChangesListingsAndReads) {
  start();
  ASSERT_EQ(import("user_admin", "gallery").status, 200);
  ASSERT_EQ(import("user_b", "b-private", kAgentB).status, 200);

  // A publishes B's private skill: refused; the gallery's: an active binding, answered as published.
  EXPECT_EQ(as("user_a").post(std::string(kBase) + "/b-private/publish" + scope(kAgentA), Json()).json()["detail"],
            "General skill not visible to this agent");
  // Publishing in a staff scope only binds the gallery skill to that staff member, so a plain
  // member who owns the staff may do it.
  const HttpResult published = as("user_a").post(std::string(kBase) + "/gallery/publish" + scope(kAgentA), Json());
  EXPECT_EQ(published.json()["status"], "published");
  EXPECT_EQ(binding(kAgentA, "gallery")->status, "active");
  EXPECT_EQ(listed("user_a", kAgentA), (std::vector<std::string>{"gallery"}));

  // Hiding it in A's scope leaves the gallery alone.
  const HttpResult hidden = as("user_a").del(std::string(kBase) + "/gallery" + scope(kAgentA));
  EXPECT_EQ(hidden.json(), (Json{{"status", "hidden"}, {"slug", "gallery"}}));
  // Hiding keeps the binding row and marks it "deleted", which is why the lookup still finds one
  // here.
  EXPECT_EQ(binding(kAgentA, "gallery")->status, "deleted");
  EXPECT_TRUE(listed("user_a", kAgentA).empty());
  EXPECT_EQ(listed("user_a", ""), (std::vector<std::string>{"gallery"}));
  EXPECT_EQ(as("user_a").get(std::string(kBase) + "/gallery" + scope(kAgentA)).json()["detail"],
            "General skill not visible to this agent");
  EXPECT_EQ(as("user_a").get(std::string(kBase) + "/b-private" + scope("")).json()["detail"],
            "General skill not visible in open gallery");
  EXPECT_EQ(as("user_a").get(std::string(kBase) + "/nothing" + scope("")).json()["detail"], "General skill not found");

  // A private publish of an archived skill answers "published"; the listing shows it archived.
  ASSERT_EQ(as("user_admin").post(std::string(kBase) + "/gallery/archive" + scope(""), Json()).json()["status"],
            "archived");
  EXPECT_EQ(binding(kOverall, "gallery")->status, "inactive");
  // The answer tells of B's binding and not of the skill itself: the gallery skill stays archived,
  // as the listing below shows beside B's own published one.
  EXPECT_EQ(as("user_b").post(std::string(kBase) + "/gallery/publish" + scope(kAgentB), Json()).json()["status"],
            "published");
  EXPECT_EQ(listed("user_b", kAgentB, "status"), (std::vector<std::string>{"archived", "published"}));

  // Gallery publish moves B's private skill into the gallery; hide with the overall agent, then a hard delete.
  EXPECT_EQ(as("user_a").post(std::string(kBase) + "/gallery/publish" + scope(""), Json()).json()["detail"],
            "Only administrator can manage tenant settings");
  // Publishing without an agent changes the skill's own scope, so the owner entry has to leave the
  // metadata along with it.
  const HttpResult moved = as("user_admin").post(std::string(kBase) + "/b-private/publish" + scope(""), Json());
  EXPECT_EQ(moved.json()["metadata"]["scope"], "open_gallery");
  EXPECT_FALSE(moved.json()["metadata"].contains("owner_agent_id"));
  // What a delete does depends on the agent: with the overall agent the skill is hidden, and a
  // second try no longer sees it; without an agent it is deleted outright.
  EXPECT_EQ(as("user_admin").del(std::string(kBase) + "/b-private" + scope(kOverall)).json()["status"], "hidden");
  EXPECT_EQ(as("user_admin").del(std::string(kBase) + "/b-private" + scope(kOverall)).json()["detail"],
            "General skill not visible in open gallery");
  EXPECT_EQ(as("user_admin").del(std::string(kBase) + "/gallery" + scope("")).json(),
            (Json{{"status", "deleted"}, {"slug", "gallery"}}));
  // One skill is hidden and the other deleted, so the gallery is empty for a member too.
  EXPECT_EQ(listed("user_a", ""), std::vector<std::string>{});
}

TEST_F(GeneralSkillsApiTest, PackageUploads) {
  start();
  const auto upload = [&](const std::string& filename, const std::string& bytes) {
    return as("user_admin")
        .post(std::string(kBase) + "/import-package",
              {{"tenant_id", kTenant}, {"filename", filename}, {"content_base64", enc::base64_encode(bytes)}});
  };
  // One bad entry refuses the whole archive, although its SKILL.md is fine. One name climbs out of
  // the folder and the other is absolute; the message repeats the name as the archive gives it.
  for (const char* name : {"../x", "/etc/x"}) {
    const HttpResult r = upload("p.zip", testing::make_zip(dir_, {{"pkg/SKILL.md", "# s"}, {name, "evil"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], std::string("Invalid general skill file path: ") + name);
  }
  EXPECT_EQ(upload("p.zip", "not a zip").json()["detail"], "General skill package is not a valid zip archive");
  EXPECT_EQ(stored_skills(), 0);

  // Install scripts are stored as text, never run.
  const std::filesystem::path marker = dir_.path() / "installed-marker";
  // If the import ran setup.py, directly or through the postinstall entry, this line would create
  // the marker file, whose absence is checked below.
  const std::string writer = "open('" + marker.string() + "', 'w').write('ran')\n";
  const HttpResult imported =
      upload("Weather Tool.zip",
             testing::make_zip(dir_, {{"w/SKILL.md", "# w"},
                                      {"w/setup.py", writer},
                                      {"w/package.json", "{\"scripts\": {\"postinstall\": \"python3 setup.py\"}}"}}));
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Both come from the file name: "Weather Tool.zip" without its ending is the name, and in lower
  // case with a hyphen for the space it is the slug.
  EXPECT_EQ(imported.json()["slug"], "weather-tool");
  EXPECT_EQ(imported.json()["name"], "Weather Tool");
  EXPECT_EQ(imported.json()["metadata"]["import_source"], "upload:Weather Tool.zip");
  EXPECT_EQ(imported.json()["skill_files"].size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // An upload need not be an archive: a text file becomes a skill of its own, with the media type
  // taken from its kind.
  const HttpResult text = upload("notes.txt", "# notes");
  EXPECT_EQ(text.json()["skill_files"][0]["mime_type"], "text/plain");
}

TEST_F(GeneralSkillsApiTest, PackagesWhoseFilesCannotBeWrittenSideBySideAreRefusedOnEveryImport) {
  start();
  // One byte over the 255 that common Linux file systems allow for a single name.
  const std::string long_part(256, 'n');
  std::string long_path;  // every part as long as a file name may be, the whole past what a run folder allows
  // Sixteen parts of 255 bytes plus a slash make 4096, and the final "f" makes 4097. No single
  // part is too long, so only a check of the whole path can refuse it.
  for (int i = 0; i < 16; ++i) long_path += std::string(255, 'n') + "/";
  long_path += "f";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string refused;
  };
  // The file reported is the one that lies below another file, wherever it stands in the list. In
  // the second row the backslash counts as a separator, so "a\x/y" lies below "a/x"; the message
  // still shows the path as sent. The NUL row needs explicit lengths, since the literal would
  // otherwise end after "a".
  const std::vector<Case> cases = {
      {"file below a file", {"SKILL.md", "x", "x/y"}, "x/y"},
      {"file below a file, nested first", {"SKILL.md", "a\\x/y", "a/x"}, "a\\x/y"},
      {"part longer than a file name", {"SKILL.md", "d/" + long_part + "/f"}, "d/" + long_part + "/f"},
      {"path longer than a run folder leaves room for", {"SKILL.md", long_path}, long_path},
      {"NUL in a name", {"SKILL.md", std::string("a\0b", 3)}, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json files = Json::array();
    for (const std::string& path : c.paths) files.push_back(Json{{"path", path}, {"content", "# x"}});
    const HttpResult r =
        as("user_admin")
            .post(std::string(kBase) + "/import", {{"tenant_id", kTenant}, {"slug", "unwritable"}, {"files", files}});
    // Only the start of the body is printed, because the long-path case would put thousands of
    // characters into the log.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()["detail"], "Invalid general skill file path: " + c.refused);
  }
  // Files that only share folders, and a path given twice (the later content wins when written), are fine.
  const HttpResult apart =
      as("user_admin")
          .post(std::string(kBase) + "/import",
                {{"tenant_id", kTenant},
                 {"slug", "apart"},
                 {"files",
                  Json::array({Json{{"path", "SKILL.md"}, {"content", "# a"}}, Json{{"path", "x/y"}, {"content", "1"}},
                               Json{{"path", "x/z"}, {"content", "2"}}, Json{{"path", "x/y"}, {"content", "3"}}})}});
  EXPECT_EQ(apart.status, 200) << apart.body;

  // An upload: the archive's names meet the same check.
  const HttpResult upload =
      as("user_admin")
          .post(std::string(kBase) + "/import-package",
                {{"tenant_id", kTenant},
                 {"filename", "p.zip"},
                 {"content_base64", enc::base64_encode(testing::make_zip(
                                        dir_, {{"pkg/SKILL.md", "# s"}, {"pkg/x", "1"}, {"pkg/x/y", "2"}}))}});
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.json()["detail"], "Invalid general skill file path: x/y");  // as the archive reader roots it
  // Only "apart" is stored; the refused imports left nothing behind.
  EXPECT_EQ(stored_skills(), 1);
}

// The upload route keeps a body cap of its own: the base64 text of a package one byte over the largest allowed (so
// that such a package still reaches the size check's 400 rather than the server's 413) and 64 KiB for the JSON and
// a data-URL prefix around it; the files route keeps the cap of the routes that carry files. The HTTP layer's handling
// of a route's own cap is tested with the server (ServerLimits); sending 128 MiB of JSON through the sanitizer build
// here would cost minutes and gigabytes, so the route's declared cap is read instead.
TEST_F(GeneralSkillsApiTest, ThePackageUploadRouteTakesTheBase64OfAPackageOneByteOverTheLimit) {
  start();
  const std::size_t over = general_skills::kMaxClawhubPackageBytes + 1;
  const std::optional<http::BodyLimit> cap = app_.body_limit("POST", std::string(kBase) + "/import-package");
  ASSERT_TRUE(cap.has_value());
  EXPECT_FALSE(cap->streamed);
  // Base64 turns each started group of 3 bytes into 4 characters, and adding 2 before dividing
  // rounds up: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
  EXPECT_EQ(cap->max_bytes, 4 * ((over + 2) / 3) + 64 * 1024);
  EXPECT_EQ(app_.body_limit("POST", std::string(kBase) + "/import")->max_bytes, http::kFileCarryingBodyLimit);
}

// Peak resident memory of this process, in bytes.
std::int64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this high-water mark in kB, hence the factor 1024. The label has 6
    // characters; stoll skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(GeneralSkillsApiTest, OversizedPackagesAreRefusedWithBoundedMemory) {
  start();
  // 200 entries of 2 MiB each: 400 MiB once inflated, refused after 96 MiB.
  const std::string archive = testing::make_large_zip(dir_, 200, 2 << 20);
  // Read after the archive is built, so that building it is not counted. The mark never falls, and
  // the server runs in this same process, so the difference is what the request added to the peak.
  const std::int64_t before = peak_rss_bytes();
  const HttpResult r =
      as("user_admin")
          .post(std::string(kBase) + "/import-package",
                {{"tenant_id", kTenant}, {"filename", "big.zip"}, {"content_base64", enc::base64_encode(archive)}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "General skill package is too large");
  // Inflating it all would hold 400 MiB and more; the sanitizer's quarantine keeps freed blocks resident too.
  EXPECT_LT(peak_rss_bytes() - before, 640ll << 20);
  EXPECT_EQ(stored_skills(), 0);
}

TEST_F(GeneralSkillsApiTest, SourceImportsTakeHubSlugsAndHomepages) {
  start();
  const std::string package = testing::make_zip(dir_, {{"SKILL.md", "# weather"}});
  // The hub answers any download with the same package, so differing slugs come from the import
  // and not from the content.
  fakes_.hub.on("GET", "/api/v1/download",
                [package](const http::Request&) { return http::Response::bytes(package, "application/zip"); });
  const Json body = {{"tenant_id", kTenant}, {"source", "weather"}};
  const HttpResult first = as("user_admin").post(std::string(kBase) + "/import-skillhub", body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["slug"], "weather");
  EXPECT_EQ(first.json()["homepage"], fakes_.endpoints().hub_homepage_base + "/weather");
  EXPECT_EQ(first.json()["metadata"]["import_source"], "weather");
  // The other route takes the same source. Where a direct gallery import with a taken slug answers
  // 409, a source import moves on to the next free slug.
  EXPECT_EQ(as("user_admin").post(std::string(kBase) + "/import-clawhub", body).json()["slug"], "weather-2");

  // Two imports at once never answer 500: the loser of the slug takes the next free one.
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&, i] { statuses[i] = as("user_admin").post(std::string(kBase) + "/import-skillhub", body).status; });
  }
  for (std::thread& t : threads) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // One import from each route and four at once: 1 + 1 + 4 = 6, so none of them overwrote another.
  EXPECT_EQ(stored_skills(), 6);
}

TEST_F(GeneralSkillsApiTest, BlockingRunsAndTheirRefusals) {
  start();
  ASSERT_EQ(import("user_admin", "runme").status, 200);
  ASSERT_EQ(import("user_admin", "drafty", "", {{"status", "draft"}}).status, 200);
  const Json run = {{"tenant_id", kTenant}, {"query", "天气如何"}};
  const std::string path = std::string(kBase) + "/runme/run";

  // Has to come before add_model(), while the tenant still has no default config.
  EXPECT_EQ(as("user_admin").post(path, run).json()["detail"], "No default model config");
  add_model(true);
  add_model(true, "tenant_b", "model_other");
  // The config exists, but in tenant_b. Naming it by id answers the same as an id that does not
  // exist.
  EXPECT_EQ(
      as("user_admin").post(path, testing::with_fields(run, {{"model_config_id", "model_other"}})).json()["detail"],
      "Model config not found");
  // 0 and 11 lie just outside the allowed range; the loop further down takes its ends, 1 and 10.
  for (int attempts : {0, 11}) {
    EXPECT_EQ(as("user_admin").post(path, testing::with_fields(run, {{"max_attempts", attempts}})).status, 422);
  }
  general_skills::GeneralSkillRunResponse response;
  response.skill_slug = "runme";
  response.reply = "晴";
  response.structured_result = {{"success", true}};
  scripted_->push(testing::ScriptedGeneralSkillRun::answer(response));
  for (int attempts : {1, 10}) {
    const HttpResult r = as("user_a").post(path, testing::with_fields(run, {{"max_attempts", attempts}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["skill_slug"], "runme");
  }
  EXPECT_EQ(scripted_->runs().front().query, "天气如何");
  // The first recorded run is user_a's, so the requests refused above, all sent by user_admin,
  // never reached the runner.
  EXPECT_EQ(scripted_->runs().front().user_id, "user_a");

  EXPECT_EQ(as("user_admin").post(std::string(kBase) + "/drafty/run", run).json()["detail"],
            "General skill is not published");
  ASSERT_EQ(as("user_admin").post(std::string(kBase) + "/runme/archive" + scope(""), Json()).status, 200);
  EXPECT_EQ(as("user_admin").post(path, run).json()["detail"], "General skill is not published");
}

TEST_F(GeneralSkillsApiTest, StreamedRunsInOrder) {
  start();
  add_model(true);
  ASSERT_EQ(import("user_admin", "runme").status, 200);
  general_skills::GeneralSkillRunResponse response;
  response.skill_slug = "runme";
  response.reply = "好";
  // Runs take the pushed scripts in order: the first stream gets this answer with its two trace
  // items, the second the failure.
  scripted_->push(testing::ScriptedGeneralSkillRun::answer(
      response, {Json{{"phase", "skill_loaded"}, {"message", "已加载通用技能 runme"}}, Json{{"phase", "planning"}}}));
  scripted_->push(testing::ScriptedGeneralSkillRun::failing("模型不可用"));
  const Json run = {{"tenant_id", kTenant}, {"query", "q"}, {"max_attempts", 3}};

  const std::vector<http::sse::Frame> frames = stream_run("runme", run);
  EXPECT_EQ(events(frames), (std::vector<std::string>{"stream_started", "trace", "trace", "complete"}));
  EXPECT_EQ(Json::parse(*frames[0].data), (Json{{"skill_slug", "runme"}, {"max_attempts", 3}}));
  EXPECT_EQ(Json::parse(*frames[1].data)["message"], "已加载通用技能 runme");
  EXPECT_EQ(Json::parse(*frames[3].data)["reply"], "好");
  // The frames carry no ids, so a client has no position from which to resume a broken stream.
  for (const auto& f : frames) EXPECT_FALSE(f.id.has_value());

  const std::vector<http::sse::Frame> failed = stream_run("runme", run);
  // The stream has already begun when the runner fails, so the failure arrives as an event. An
  // unknown skill is found before the stream starts and can still answer a plain 404.
  EXPECT_EQ(events(failed), (std::vector<std::string>{"stream_started", "error"}));
  EXPECT_EQ(Json::parse(*failed[1].data), (Json{{"message", "模型不可用"}}));

  EXPECT_EQ(as("user_admin").post(std::string(kBase) + "/missing/run/stream", run).status, 404);
}

TEST_F(GeneralSkillsApiTest, StalledStreamsBeatThenTimeOutAndWorkersRunOn) {
  auto gated = std::make_shared<GatedRunner>();
  start(gated);
  add_model(true);
  ASSERT_EQ(import("user_admin", "slow").status, 200);
  const Json run = {{"tenant_id", kTenant}, {"query", "q"}};

  // The first frames arrive while the runner still holds its plan.
  const std::vector<http::sse::Frame> frames = stream_run("slow", run);
  const std::vector<std::string> names = events(frames);
  // Started, trace, at least one heartbeat and the error. The exact number of heartbeats depends
  // on timing, so only the first three names and the last are checked.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "stream_started");
  EXPECT_EQ(names[1], "trace");
  EXPECT_EQ(names[2], "heartbeat");
  EXPECT_EQ(Json::parse(*frames[2].data), (Json{{"phase", "running"}}));
  EXPECT_EQ(names.back(), "error");
  EXPECT_EQ(Json::parse(*frames.back().data)["code"], "general_skill_stream_timeout");
  EXPECT_FALSE(gated->finished());
  // The time-out ended the response and not the run: the worker still waits at the gate and counts
  // as running until it is released.
  EXPECT_EQ(general_skill_stream_workers().running(), 1u);
  gated->release();
  EXPECT_TRUE(wait_general_skill_stream_workers_ended(3s));
  EXPECT_TRUE(gated->finished());
}

TEST_F(GeneralSkillsApiTest, ClientGoneMidRunLeavesTheRunToFinish) {
  auto gated = std::make_shared<GatedRunner>();
  start(gated);
  add_model(true);
  ASSERT_EQ(import("user_admin", "slow").status, 200);
  const std::vector<http::sse::Frame> frames =
      stream_run("slow", {{"tenant_id", kTenant}, {"query", "q"}},
                 [](const std::string& text) { return text.find("event: trace") == std::string::npos; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].event, "stream_started");
  // Released only after the client has gone, so the worker has to finish with nobody reading.
  gated->release();
  EXPECT_TRUE(wait_general_skill_stream_workers_ended(3s));
  EXPECT_TRUE(gated->finished());
}

TEST_F(GeneralSkillsApiTest, BlockingRunOfAnImportedSkillWithTheScriptRunner) {
  testing::TempDir resources;
  std::filesystem::create_directories(resources / "app/llm/prompts");
  // The runner gets a resource folder of its own holding just these prompts, so the test does not
  // depend on the application's real texts.
  for (const char* name :
       {"general_skill_runner_prompt.md", "general_skill_repair_prompt.md", "general_skill_review_prompt.md",
        "general_skill_reply_prompt.md", "unified_agent_prompt.md"}) {
    resources.write_file(std::filesystem::path("app/llm/prompts") / name, std::string("规则：") + name);
  }
  config::Settings settings;
  settings.general_skill_runtime_python = "/usr/bin/python3";
  general_skills::GeneralSkillRunnerOptions options(settings, secrets_, resources.path(),
                                                    data_dir_.path() / "general_skill_runs");
  options.runtime.settings = settings;
  options.runtime.app_root = resources.path();
  options.run_timeout = std::chrono::seconds(4);
  start(std::make_shared<general_skills::GeneralSkillRunner>(options));

  testing::FakeModelServer model;
  db::ModelConfig config;
  config.id = "model_real";
  config.tenant_id = kTenant;
  config.name = "fake";
  config.model = "fake-model";
  config.base_url = model.base_url();
  // Encrypted with the same secrets that the runner's options received, so that the runner can
  // decrypt the key when it calls the model.
  config.api_key_encrypted = security::encrypt_secret("sk-test", secrets_);
  config.is_default = true;
  {
    db::Session s = database_.db.session();
    s.insert(config);
    s.commit();
  }
  const std::string package = testing::make_zip(
      dir_, {{"echo/SKILL.md", "# Echo\n读取 data/greeting.txt"}, {"echo/data/greeting.txt", "你好"}});
  ASSERT_EQ(
      as("user_admin")
          .post(std::string(kBase) + "/import-package",
                {{"tenant_id", kTenant}, {"filename", "echo.zip"}, {"content_base64", enc::base64_encode(package)}})
          .status,
      200);

  // The script finds the greeting through the "skill_workspace" path it reads from standard input,
  // so it succeeds only if the package's files were really written out for the run.
  const std::string code = R"PY(
import json, os, sys
request = json.load(sys.stdin)
with open(os.path.join(request["skill_workspace"], "data", "greeting.txt"), encoding="utf-8") as f:
    print(json.dumps({"success": True, "message": f.read()}, ensure_ascii=False))
)PY";
  // A run of one attempt asks the model three times, and the replies are used in this order: the
  // code to run, the verdict on its result, and the wording of the answer.
  model.push(testing::FakeReply::text(Json{{"code", code}, {"runtime", "python"}}.dump()));
  model.push(testing::FakeReply::text(
      Json{{"result_sufficient", true}, {"needs_retry", false}, {"terminal", false}, {"reason", "ok"}}.dump()));
  model.push(testing::FakeReply::text(Json{{"reply", "你好呀"}}.dump()));
  const HttpResult r = as("user_a").post(std::string(kBase) + "/echo/run",
                                         {{"tenant_id", kTenant}, {"query", "问候"}, {"max_attempts", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["skill_slug"], "echo");
  // The reply is the model's third answer, while the structured result is what the script printed,
  // here the content of greeting.txt.
  EXPECT_EQ(r.json()["reply"], "你好呀");
  EXPECT_EQ(r.json()["structured_result"]["message"], "你好");
  EXPECT_EQ(r.json()["execution_trace"][0]["phase"], "skill_loaded");
}

TEST_F(GeneralSkillsApiTest, ABrowserReadsTheRunStreamAsItComes) {
  QUORVIA_REQUIRE_BROWSER();
  auto gated = std::make_shared<GatedRunner>();
  // Lets the page itself open the gate. The route is added before start() and shares the stream's
  // origin, so the page can call it without cross-origin rules.
  app_.post("/test/release", {}, [gated](http::RequestContext&) {
    gated->release();
    return Json{{"released", true}};
  });
  // A long idle limit, so that a slow browser does not run into the time-out error. The 100 ms
  // wait stays, so heartbeats may still appear.
  start(gated, 20s);
  add_model(true);
  ASSERT_EQ(import("user_admin", "slow").status, 200);

  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  testing::BrowserRunOptions options;
  options.extra_http_headers = {{"Authorization", "Bearer " + token_of("user_admin")}};
  // The page notes the text it has when the first trace arrives and only then asks for the
  // release. If the frames were held back until the end, the runner would let go after its 3 s and
  // the noted text would already contain "complete", so the test would fail instead of hanging.
  const testing::BrowserRunResult result =
      testing::run_browser_script(R"JS(
    await page.goto(args.origin + '/blank');
    return await page.evaluate(async (a) => {
      const response = await fetch(a.url, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                            body: JSON.stringify(a.body)});
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let text = '';
      let beforeRelease = null;
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        text += decoder.decode(value, {stream: true});
        if (beforeRelease === null && text.includes('event: trace')) {
          beforeRelease = text;
          await fetch(a.release, {method: 'POST'});
        }
      }
      return {type: response.headers.get('content-type'), text, beforeRelease};
    }, args);
  )JS",
                                  Json{{"origin", origin},
                                       {"url", origin + kBase + "/slow/run/stream"},
                                       {"release", origin + "/test/release"},
                                       {"body", {{"tenant_id", kTenant}, {"query", "q"}}}},
                                  options);
  ASSERT_TRUE(result.ok()) << result.describe();
  // Compares only the start of the header, so a charset after the media type does no harm.
  EXPECT_EQ(result.output["type"].get<std::string>().rfind("text/event-stream", 0), 0u);
  std::vector<std::string> names = events(http::sse::parse_frames(result.output["text"].get<std::string>()));
  // How many heartbeats come depends on how fast the browser is, so they are taken out before the
  // order is compared.
  std::erase(names, "heartbeat");
  EXPECT_EQ(names, (std::vector<std::string>{"stream_started", "trace", "complete"}));
  const std::string before = result.output["beforeRelease"].get<std::string>();
  EXPECT_NE(before.find("event: stream_started"), std::string::npos);
  EXPECT_EQ(before.find("event: complete"), std::string::npos);
  EXPECT_TRUE(gated->finished());
}

}  // namespace general_skills_test
}  // namespace quorvia::api
