// The README's "First run" commands, run as they stand: every fenced block tagged `sh first-run` is taken from the
// README, the built executable started where the first block says `make run`, and the rest run with sh against it,
// with only the port of the start-up line and the model's address put in (a fake model of this test). A README
// that drifts from the program fails here.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/common/fs.h"
#include "app/common/process.h"
#include "app/common/text.h"
#include "app/testing/fake_model_server.h"
#include "app/testing/launcher_run.h"
#include "app/testing/temp_dir.h"

namespace quorvia::desktop_launcher {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The bodies of the README's fenced blocks whose info string is exactly `tag`, in order.
std::vector<std::string> fenced_blocks(const std::string& markdown, const std::string& tag) {
  std::vector<std::string> blocks;
  std::optional<std::string> open;
  bool wanted = false;
  for (const std::string& line : text::split(markdown, "\n")) {
    if (!open) {
      if (line.starts_with("```")) {
        wanted = text::trim(line.substr(3)) == tag;
        open = std::string();
      }
      continue;
    }
    if (line.starts_with("```")) {
      if (wanted) blocks.push_back(*open);
      open.reset();
      continue;
    }
    *open += line + "\n";
  }
  return blocks;
}

// Replaces the one occurrence of `from` in `text`; a test failure when it is not there.
std::string put_in(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the README's first-run commands no longer hold " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

process::RunResult run_sh(const std::string& script, const testing::TempDir& dir) {
  process::RunOptions run;
  run.spawn.argv = {"/bin/sh", "-e", "-c", script};
  run.spawn.env = {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
                   {"HOME", dir.path().string()}};
  run.spawn.cwd = dir.path();
  run.timeout = 60s;
  return process::run(run);
}

TEST(ReadmeFirstRun, TheCommandsSignInAddAModelChatAndStartAfresh) {
  const std::string readme = fs::read_file(stdfs::path(QUORVIA_SOURCE_DIR) / "README.md").value_or("");
  const std::vector<std::string> blocks = fenced_blocks(readme, "sh first-run");
  ASSERT_EQ(blocks.size(), 5u) << "make run, sign in, add a model, chat, start afresh";
  ASSERT_EQ(blocks[0], "make run\n");

  // `make run`: the built executable, on a port of this test, prints the line the README describes.
  const int port = testing::private_port_block(1);
  testing::TempDir dir;
  testing::FakeModelServer model;
  model.set_fallback(testing::FakeReply::text(R"({"decision": "answer_only", "user_intent": "问候"})"));
  model.set_stream_fallback(testing::FakeReply::stream_text({"你好，", "我是行政助理。"}));
  testing::LauncherRun server(testing::quorvia_binary(), testing::launcher_env(dir, port, port), dir);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(server.wait_for_stdout("\n", 30s)) << server.stderr_text();
  EXPECT_EQ(server.stdout_text(), "Quorvia headless 启动中：" + origin + "\n");
  EXPECT_NE(readme.find("Quorvia headless 启动中：http://127.0.0.1:5173"), std::string::npos);
  ASSERT_TRUE(server.wait_healthy(origin)) << server.stderr_text();
  // Without a seeded model the start-up log points here.
  EXPECT_NE(server.stderr_text().find(
                "未設定 DEMO_MODEL_*,略過預設模型 seed;可用 POST /api/enterprise/model-configs 新增模型(見 README)"),
            std::string::npos)
      << server.stderr_text();

  // Sign in, add the model, chat: one shell, so the port and the token carry from block to block.
  std::string script = blocks[1] + blocks[2] + blocks[3];
  script = put_in(script, "PORT=5173\n", "PORT=" + std::to_string(port) + "\n");
  script = put_in(script, "https://api.example.com/v1", model.base_url());
  const process::RunResult chat = run_sh(script, dir);
  EXPECT_EQ(chat.status.exit_code, 0) << chat.stderr_text << chat.stdout_text;
  EXPECT_NE(chat.stdout_text.find("\"name\":\"my model\""), std::string::npos) << chat.stdout_text;
  EXPECT_NE(chat.stdout_text.find("event: complete"), std::string::npos) << chat.stdout_text;
  EXPECT_NE(chat.stdout_text.find("我是行政助理。"), std::string::npos) << chat.stdout_text;
  ASSERT_GT(model.request_count(), 0u);
  EXPECT_EQ(model.requests()[0].headers.get("Authorization").value_or(""), "Bearer sk-your-key");

  // Ctrl-C stops the server.
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();

  // Starting afresh removes the database of the source tree and the data folder (both under this test's folder).
  const stdfs::path data = dir / ".local/share/Quorvia";
  stdfs::create_directories(data);
  dir.write_file(".local/share/Quorvia/install-secret", "x");
  stdfs::create_directories(dir / "src");
  for (const char* name : {"skill_agent_loop.db", "skill_agent_loop.db-wal", "skill_agent_loop.db-shm"}) {
    dir.write_file(std::string("src/") + name, "x");
  }
  const process::RunResult afresh = run_sh(blocks[4], dir);
  EXPECT_EQ(afresh.status.exit_code, 0) << afresh.stderr_text;
  EXPECT_FALSE(stdfs::exists(data));
  EXPECT_TRUE(stdfs::is_empty(dir / "src"));
}

}  // namespace
}  // namespace quorvia::desktop_launcher
