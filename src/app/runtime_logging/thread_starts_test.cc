// Every thread of the program runs its body through run_guarded (start_thread does so), so an exception that
// escapes a thread body is written as the crash line instead of ending the process unrecorded. A thread made
// directly (std::thread, std::jthread, std::async, pthread_create) bypasses that guard; this scan of the source
// tree names every such place outside tests and test support.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/common/fs.h"
#include "app/common/regex.h"
#include "app/common/text.h"

namespace quorvia::runtime_logging {
namespace {

namespace stdfs = std::filesystem;

bool is_production_source(const stdfs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".cc" && path.extension() != ".h") return false;
  if (name.ends_with("_test.cc") || name.starts_with("crash_hooks.")) return false;  // the guard itself
  return path.generic_string().find("/src/app/testing/") == std::string::npos;
}

// The names of std::thread members and of vectors of them, which a constructor or emplace_back may start.
std::set<std::string> thread_holders(const std::string& source) {
  static const Regex holder(R"(std::(?:thread|vector<std::thread>)\s+(\w+)\s*;)");
  std::set<std::string> names;
  for (const RegexMatch& m : holder.find_all(source)) names.insert(m.str(1));
  return names;
}

// "line N: text" for every line of `source` that starts a thread without the guard.
std::vector<std::string> unguarded_starts(const std::string& source) {
  static const Regex direct(
      R"(\bstd::jthread\b|\bstd::thread\s*(?:\w+\s*)?[({]|\bstd::async\s*\(|\bpthread_create\s*\()");
  std::vector<Regex> started_holders;
  for (const std::string& name : thread_holders(source)) {
    started_holders.emplace_back(R"(\b)" + name + R"(\s*(?:[({]|\.\s*emplace_back\s*\()\s*[\[&])");
  }
  std::vector<std::string> found;
  const std::vector<std::string> lines = text::split(source, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = text::trim(lines[i]);
    if (line.starts_with("//")) continue;
    bool hit = direct.search(line);
    for (const Regex& r : started_holders) hit = hit || r.search(line);
    if (hit) found.push_back("line " + std::to_string(i + 1) + ": " + line);
  }
  return found;
}

TEST(ThreadStarts, TheScanRecognisesEveryWayOfStartingAThread) {
  struct Case {
    const char* source;
    bool unguarded;
  };
  const Case cases[] = {
      {"std::thread([pid] { reap(pid); }).detach();", true},
      {"std::thread watcher([this] { watch(); });", true},
      {"std::thread t{body};", true},
      {"std::jthread worker(body);", true},
      {"auto f = std::async(std::launch::async, body);", true},
      {"pthread_create(&tid, nullptr, entry, arg);", true},
      {"std::thread thread_;\nWatch() : thread_([this] { watch(); }) {}", true},
      {"std::vector<std::thread> workers_;\nworkers_.emplace_back([this] { loop(); });", true},
      {"std::thread t = start_thread(\"name\", body);", false},
      {"std::thread thread_;\nWatch() : thread_(start_thread(\"w\", [this] { watch(); })) {}", false},
      {"std::vector<std::thread> workers_;\nworkers_.push_back(start_thread(\"w\", body));", false},
      {"// std::thread([] {}) would bypass the guard", false},
      {"for (std::thread& worker : workers_) worker.join();", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!unguarded_starts(c.source).empty(), c.unguarded) << c.source;
}

TEST(ThreadStarts, EveryProductionThreadStartsThroughTheGuard) {
  const stdfs::path src = stdfs::path(QUORVIA_SOURCE_DIR) / "src";
  ASSERT_TRUE(stdfs::is_directory(src)) << src;
  std::vector<std::string> found;
  for (const stdfs::directory_entry& entry : stdfs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_production_source(entry.path())) continue;
    const std::optional<std::string> source = fs::read_file(entry.path());
    ASSERT_TRUE(source.has_value()) << entry.path();
    for (const std::string& place : unguarded_starts(*source)) {
      found.push_back(stdfs::relative(entry.path(), src).generic_string() + " " + place);
    }
  }
  EXPECT_TRUE(found.empty()) << "threads started without start_thread/run_guarded:\n" << text::join(found, "\n");
}

}  // namespace
}  // namespace quorvia::runtime_logging
