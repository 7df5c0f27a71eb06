// Streamed turns whose server ends under them: the real executable is stopped (SIGTERM) or killed (SIGKILL) while
// its turns wait for a model that never answers, and every cut turn ends with a stored interruption and reply, at
// shut-down or at the next start, its session no longer "running".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/db/database.h"
#include "app/db/session.h"
#include "app/testing/eventually.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/launcher_run.h"
#include "app/testing/served_quorvia.h"
#include "app/testing/temp_dir.h"

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 3;

std::int64_t count(db::Session& s, const std::string& sql) {
  return db::as_int(db::get(s.rows(sql).at(0), "n")).value_or(-1);
}

class ChatStreamProcess : public ::testing::Test {
 protected:
  ChatStreamProcess() {
    // Every model call waits far longer than the test: the turns are in flight when the server ends.
    model_.set_fallback(testing::FakeReply::text("不会到达").after(60s));
  }
  ~ChatStreamProcess() override { join_streams(); }

  // The readers end once their server is gone; each holds the server it read from.
  void join_streams() {
    for (std::thread& t : streams_) t.join();
    streams_.clear();
  }

  std::map<std::string, std::string> env() const {
    return {{"DEMO_MODEL_BASE_URL", model_.base_url()},
            {"DEMO_MODEL_NAME", "fake-model"},
            {"DEMO_MODEL_API_KEY", "sk-test"}};
  }
  db::Database database() const { return db::Database("sqlite:///" + (dir_ / "quorvia.db").string()); }

  // kTurns streamed turns in new sessions, one of them without a client turn id, each read on its own thread
  // until the server goes; returns once every turn's user message is stored.
  void start_turns(testing::ServedQuorvia& server) {
    const http_client::Response agents = server.call("GET", "/api/enterprise/agents?tenant_id=tenant_demo");
    ASSERT_EQ(agents.status, 200) << agents.body;
    const Json listed = json::parse(agents.body);
    const Json& items = listed.is_array() ? listed : listed["items"];
    std::string agent_id;
    for (const Json& agent : items) {
      if (!agent.value("is_overall", false) && agent.value("status", "") == "active") {
        agent_id = agent["id"].get<std::string>();
        break;
      }
    }
    ASSERT_FALSE(agent_id.empty()) << agents.body;
    for (int i = 0; i < kTurns; ++i) {
      Json body{{"tenant_id", "tenant_demo"}, {"agent_id", agent_id}, {"message", "你好 " + std::to_string(i)}};
      if (i > 0) body["client_turn_id"] = "client-" + std::to_string(i);
      streams_.emplace_back([&server, body] {
        try {
          server.call("POST", "/api/chat/stream", json::dump_compact(body));
        } catch (const http_client::HttpClientError&) {
          // the server went away mid-stream, as the test means it to
        }
      });
    }
    db::Database db = database();
    ASSERT_TRUE(testing::eventually(
        [&] {
          db::Session s = db.session();
          return count(s, "SELECT COUNT(*) AS n FROM agent_events WHERE event_type = 'user_message_received'") ==
                 kTurns;
        },
        60s, 50ms));
  }

  // Every cut turn has one interruption of `reason` and its interrupted reply; no session is "running".
  void expect_turns_ended(const std::string& reason) {
    db::Database db = database();
    db::Session s = db.session();
    EXPECT_EQ(count(s, "SELECT COUNT(*) AS n FROM sessions WHERE status = 'running'"), 0);
    EXPECT_EQ(count(s, "SELECT COUNT(*) AS n FROM agent_events WHERE event_type = 'stream_interrupted' AND "
                       "json_extract(payload_json, '$.reason') = '" +
                           reason + "'"),
              kTurns);
    EXPECT_EQ(count(s, "SELECT COUNT(*) AS n FROM agent_events WHERE event_type = 'stream_interrupted'"), kTurns);
    EXPECT_EQ(count(s, "SELECT COUNT(*) AS n FROM messages WHERE role = 'user'"), kTurns);
    EXPECT_EQ(count(s, "SELECT COUNT(*) AS n FROM messages WHERE role = 'assistant' AND "
                       "content = '本次响应中断，请重试发送。' AND "
                       "json_extract(metadata_json, '$.status') = 'interrupted'"),
              kTurns);
  }

  testing::TempDir dir_{"quorvia-turn-cut"};
  testing::FakeModelServer model_;
  std::vector<std::thread> streams_;
};

TEST_F(ChatStreamProcess, TurnsOfAKilledServerEndInterruptedBeforeTheNextServes) {
  const int port = testing::private_port_block(2);
  {
    testing::ServedQuorvia first(dir_, port, env());
    ASSERT_TRUE(first.up()) << first.log();
    first.login_admin();
    start_turns(first);
    first.run().signal(SIGKILL);
    ASSERT_TRUE(first.run().wait_exit(20s).has_value());
    join_streams();
  }
  {
    db::Database db = database();
    db::Session s = db.session();
    EXPECT_EQ(count(s, "SELECT COUNT(*) AS n FROM sessions WHERE status = 'running'"), kTurns);
  }
  testing::ServedQuorvia second(dir_, port, env());
  ASSERT_TRUE(second.up()) << second.log();
  expect_turns_ended("server_restarted");
}

TEST_F(ChatStreamProcess, TurnsStillRunningAtShutDownEndInterruptedThere) {
  const int port = testing::private_port_block(2);
  {
    testing::ServedQuorvia server(dir_, port, env());
    ASSERT_TRUE(server.up()) << server.log();
    server.login_admin();
    start_turns(server);
    server.stop();
    join_streams();
  }
  expect_turns_ended("server_stopped");
  // The next start finds nothing left to end.
  testing::ServedQuorvia again(dir_, port, env());
  ASSERT_TRUE(again.up()) << again.log();
  expect_turns_ended("server_stopped");
}

}  // namespace
}  // namespace quorvia::api
