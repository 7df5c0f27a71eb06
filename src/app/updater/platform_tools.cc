/*
 * Runs the disk-image and signature tools as child processes and reads two facts about an
 * application bundle without starting any process. Every tool call goes through run_tool, which
 * throws on a time-out but hands back a failing exit code as an ordinary result. Its callers then
 * decide what that code means: attaching throws, detaching retries and finally logs, and the
 * signature check returns a reason.
 */
#include "app/updater/platform_tools.h"

#include <pugixml.hpp>
#include <thread>

#include "app/common/process.h"
#include "app/common/text.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::updater {
namespace {

const logging::Logger& tool_log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

constexpr const char* kToolPath = "/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace

std::string ToolOutcome::detail() const {
  std::string d = text::trim(stderr_text);
  // Trimming comes before the test, so error output of nothing but whitespace does not hide the
  // standard output.
  if (d.empty()) d = text::trim(stdout_text);
  if (d.empty()) d = "exit=" + std::to_string(exit_code);
  return d;
}

ToolOutcome run_tool(const UpdaterContext& ctx, const std::filesystem::path& tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout) {
  process::RunOptions options;
  options.spawn.argv.push_back(tool.string());
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  // The child gets these two variables and nothing inherited; an empty home in the context becomes
  // "/".
  options.spawn.env = {{"PATH", kToolPath}, {"HOME", ctx.home.empty() ? "/" : ctx.home}};
  options.timeout = timeout;
  const process::RunResult result = process::run(options);
  if (result.timed_out) {
    // Whole seconds are shown as seconds, the rest in milliseconds: 90000 ms gives "90 秒", 1500 ms
    // gives "1500 毫秒".
    const std::string limit = timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " 秒"
                                                          : std::to_string(timeout.count()) + " 毫秒";
    throw ToolTimeout(tool.filename().string() + " " + (args.empty() ? "" : args[0]) + " 逾時(超過 " + limit + ")");
  }
  ToolOutcome outcome;
  // Without an exit code the outcome is -1, which callers comparing with 0 treat as failure.
  outcome.exit_code = result.status.exit_code.value_or(-1);
  outcome.stdout_text = result.stdout_text;
  outcome.stderr_text = result.stderr_text;
  return outcome;
}

// A time-out leaves here as ToolTimeout, itself a runtime_error, so one catch covers both kinds of
// failure.
void attach_image(const UpdaterContext& ctx, const std::filesystem::path& image, const std::filesystem::path& mount) {
  const ToolOutcome outcome =
      run_tool(ctx, ctx.hdiutil, {"attach", "-nobrowse", "-readonly", "-mountpoint", mount.string(), image.string()},
               ctx.tool_timeout);
  if (outcome.exit_code != 0) throw std::runtime_error("hdiutil attach 失敗:" + outcome.detail());
}

void detach_image(const UpdaterContext& ctx, const std::filesystem::path& mount, int tries) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    // A time-out throws straight out of the loop, so neither the remaining tries nor the forced
    // detach run after it.
    if (run_tool(ctx, ctx.hdiutil, {"detach", mount.string()}, ctx.tool_timeout).exit_code == 0) return;
    if (attempt < tries) std::this_thread::sleep_for(ctx.detach_retry_delay);
  }
  // Reached after every try has failed, or at once when `tries` is below 1; with the default of 3
  // this is the fourth run.
  const ToolOutcome forced = run_tool(ctx, ctx.hdiutil, {"detach", mount.string(), "-force"}, ctx.tool_timeout);
  if (forced.exit_code != 0)
    tool_log().warning("hdiutil detach -force 仍失敗(" + mount.string() + "):" + forced.detail());
}

// Only exit code 0 gives nullopt. A time-out or a tool that cannot start is caught and returned as
// a reason, so a check that could not run counts as not passed.
std::optional<std::string> codesign_problem(const UpdaterContext& ctx, const std::filesystem::path& bundle) {
  try {
    const ToolOutcome outcome =
        run_tool(ctx, ctx.codesign, {"--verify", "--strict", bundle.string()}, ctx.codesign_timeout);
    if (outcome.exit_code == 0) return std::nullopt;
    tool_log().warning("codesign 複驗未過(" + bundle.string() + "):" + outcome.detail());
    return outcome.detail();
  } catch (const std::exception& e) {
    tool_log().warning(std::string("codesign 複驗無法執行(視為未通過):") + e.what());
    return e.what();
  }
}

std::optional<std::string> bundle_version(const std::filesystem::path& bundle) {
  const std::filesystem::path plist = bundle / "Contents" / "Info.plist";
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(plist.c_str(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw std::runtime_error(plist.string() + ": " + parsed.description());
  const pugi::xml_node dict = doc.child("plist").child("dict");
  if (!dict) throw std::runtime_error(plist.string() + ": no property dictionary");
  // Keys and values are siblings in the dictionary, so this steps from key to key and never enters
  // nested dictionaries.
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    if (std::string_view(key.text().get()) != "CFBundleShortVersionString") continue;
    // parse_default keeps no comments or whitespace-only text, so the next sibling is the value
    // element itself.
    const pugi::xml_node value = key.next_sibling();
    if (std::string_view(value.name()) != "string") return std::nullopt;
    return std::string(value.text().get());
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_bundle_root(const std::filesystem::path& path) {
  // Works on the text of the path only. A relative path ends at an empty parent, while "/" is its
  // own parent and needs the equality test to stop the loop.
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    if (p.filename().string().ends_with(".app")) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace quorvia::updater
