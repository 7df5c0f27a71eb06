// The folders of the program form layers, and every include of a program file runs down them or stays within its
// own folder: storage at the bottom, the domains above it, the start-up content and migration above the domains,
// the turn engine, the routes, the application and the executables on top (the order of the README's Layout
// section). This scan of the source tree names every include of a program file that reaches another folder of its
// own layer, a higher layer, or a folder missing from the order. Test files (*_test.cc, *_test_support.h,
// *_test_util.h and everything under src/app/testing/) may include anything; no program file may include the test
// support.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/common/fs.h"
#include "app/common/regex.h"
#include "app/common/text.h"

namespace quorvia {
namespace {

namespace stdfs = std::filesystem;

// Bottom to top; the folders of one entry form one layer. The top-level files of src/app are components of their
// own: version (beside common), application_config (below the routes) and main (the application).
const std::vector<std::vector<std::string>>& layers() {
  static const std::vector<std::vector<std::string>> order = {
      {"common", "version"},
      {"config", "paths"},
      {"runtime_logging"},
      {"db"},
      {"http", "observability"},
      {"security", "async_jobs", "updater"},
      {"llm", "agents"},
      {"tools"},
      {"skills"},
      {"knowledge", "general_skills", "session", "store"},
      {"seed"},
      {"migration"},
      {"memory"},
      {"core"},
      {"scheduled_tasks", "feedback"},
      {"application_config"},
      {"api"},
      {"main"},
      {"single_port_app"},
      {"desktop_launcher", "scheduled_task_worker", "seed_tools", "pdf_module", "doc_reader"},
  };
  return order;
}

std::optional<std::size_t> layer_of(const std::string& component) {
  for (std::size_t i = 0; i < layers().size(); ++i) {
    for (const std::string& name : layers()[i]) {
      if (name == component) return i;
    }
  }
  return std::nullopt;
}

// The component of a path relative to src/: its folder under src/app (or src), or the stem of a top-level file of
// src/app; "testing" for the test support.
std::string component_of(const std::string& relative) {
  const std::vector<std::string> parts = text::split(relative, "/");
  if (parts.size() >= 3 && parts[0] == "app") return parts[1];
  if (parts.size() == 2 && parts[0] == "app") {
    const std::string stem = stdfs::path(parts[1]).stem().string();
    return stem.ends_with("_test") ? stem.substr(0, stem.size() - 5) : stem;
  }
  return parts.empty() ? std::string() : parts[0];
}

bool is_test_file(const std::string& relative) {
  const std::string name = stdfs::path(relative).filename().string();
  return name.ends_with("_test.cc") || name.ends_with("_test_support.h") || name.ends_with("_test_util.h") ||
         relative.starts_with("app/testing/");
}

struct Include {
  std::string file;  // relative to src/
  int line;
  std::string target;  // relative to src/
};

// The quoted includes of one file that name a file of the tree.
std::vector<Include> includes_of(const stdfs::path& src, const std::string& relative, const std::string& source) {
  static const Regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Include> found;
  const std::vector<std::string> lines = text::split(source, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<RegexMatch> m = include.find(lines[i]);
    if (!m.has_value()) continue;
    const std::string target = m->str(1);
    if (stdfs::exists(src / target)) found.push_back({relative, static_cast<int>(i + 1), target});
  }
  return found;
}

// "file:line includes target (why)" for every include of `from` that breaks the order.
std::optional<std::string> breach(const Include& inc) {
  const std::string from = component_of(inc.file);
  const std::string to = component_of(inc.target);
  if (from == to) return std::nullopt;
  const std::string where = inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target;
  if (to == "testing") return where + " (test support)";
  const std::optional<std::size_t> a = layer_of(from);
  const std::optional<std::size_t> b = layer_of(to);
  if (!a.has_value()) return where + " (folder " + from + " has no layer)";
  if (!b.has_value()) return where + " (folder " + to + " has no layer)";
  if (*b > *a) return where + " (up: " + from + " is below " + to + ")";
  if (*b == *a) return where + " (sideways: " + from + " and " + to + " share a layer)";
  return std::nullopt;
}

TEST(Layering, TheCheckNamesIncludesThatRunUpSidewaysOrIntoTheTestSupport) {
  struct Case {
    const char* file;
    const char* target;
    bool breach;
  };
  const Case cases[] = {
      {"app/db/database.cc", "app/db/session.h", false},                     // own folder
      {"app/core/agent_loop.cc", "app/db/session.h", false},                 // down
      {"app/db/database.cc", "app/migration/migration.h", true},             // up
      {"app/common/process.cc", "app/runtime_logging/crash_hooks.h", true},  // up
      {"app/knowledge/okf_page.cc", "app/session/helpers.h", true},          // sideways
      {"app/api/chat.cc", "app/application_config.h", false},                // the routes sit above the config
      {"app/core/agent_loop.cc", "app/main.h", true},                        // the application is above the engine
      {"app/main.cc", "app/main.h", false},                                  // its own header
      {"app/single_port_app/single_port_app.h", "app/main.h", false},
      {"app/seed/seed.cc", "app/testing/temp_dir.h", true},   // test support
      {"desktop_launcher/launcher.cc", "app/main.h", false},  // the executables are on top
      {"app/version.cc", "app/common/json.h", true},          // one layer with common
  };
  for (const Case& c : cases) {
    EXPECT_EQ(breach({c.file, 1, c.target}).has_value(), c.breach) << c.file << " -> " << c.target;
  }
}

TEST(Layering, EveryIncludeOfAProgramFileRunsDownTheLayers) {
  const stdfs::path src = stdfs::path(QUORVIA_SOURCE_DIR) / "src";
  ASSERT_TRUE(stdfs::is_directory(src / "app"));
  std::vector<std::string> breaches;
  std::size_t scanned = 0;
  for (const stdfs::directory_entry& entry : stdfs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    const std::string relative = entry.path().lexically_relative(src).generic_string();
    if (is_test_file(relative)) continue;
    ++scanned;
    for (const Include& inc : includes_of(src, relative, fs::read_file(entry.path()).value_or(""))) {
      if (std::optional<std::string> found = breach(inc)) breaches.push_back(*found);
    }
  }
  EXPECT_GT(scanned, 100u);
  std::string listing;
  for (const std::string& line : breaches) listing += "\n  " + line;
  EXPECT_TRUE(breaches.empty()) << breaches.size() << " includes break the layer order:" << listing;
}

}  // namespace
}  // namespace quorvia
