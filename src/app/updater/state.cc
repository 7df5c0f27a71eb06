/*
 * Turns the update state file into an UpdateState and back, and makes each change as a load, an
 * edit and a save of the whole file. The changing functions hold failure_lock across all three
 * steps, so two threads cannot both start from the same old content. load_state and save_state
 * take no lock themselves, and calling them as a pair from elsewhere would lose that protection.
 * The lock covers this process only. Nothing is cached in memory, so every query reads the file
 * again.
 */
#include "app/updater/state.h"

#include <algorithm>
#include <mutex>

#include "app/common/fs.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::updater {
namespace {

// A function-local static is built on first use, even when several threads arrive together. The
// mutex is not recursive, so a function holding it must not call another one that locks.
std::mutex& failure_lock() {
  static std::mutex m;
  return m;
}

const logging::Logger& state_log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Anything but a string reads as unset, including the null that to_json writes for an empty field.
std::optional<std::string> text_field(const Json& obj, const char* key) {
  const Json& v = json::member(obj, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Each field is judged alone, so a wrong type costs that field and not the rest. Unknown keys are
// not carried over and disappear at the next save.
UpdateState from_json(const Json& obj) {
  UpdateState s;
  s.last_checked_at = text_field(obj, "last_checked_at");
  if (const Json& m = json::member(obj, "last_manifest"); m.is_object()) s.last_manifest = m;
  s.dismissed_version = text_field(obj, "dismissed_version");
  if (const Json& f = json::member(obj, "download_failures"); f.is_object()) {
    for (const auto& [key, value] : f.items()) {
      // A count such as "2" or 1.5 is dropped, not converted, so that version counts from zero
      // again.
      if (value.is_number_integer()) s.download_failures[key] = value.get<long long>();
    }
  }
  if (const Json& p = json::member(obj, "poisoned_versions"); p.is_array()) {
    for (const Json& item : p) {
      if (item.is_string()) s.poisoned_versions.push_back(item.get<std::string>());
    }
  }
  s.last_applied_version = text_field(obj, "last_applied_version");
  s.last_applied_at = text_field(obj, "last_applied_at");
  s.last_apply_error = text_field(obj, "last_apply_error");
  s.last_applied_from_version = text_field(obj, "last_applied_from_version");
  s.last_download_error = text_field(obj, "last_download_error");
  s.last_download_error_at = text_field(obj, "last_download_error_at");
  return s;
}

}  // namespace

// Unset fields are written as null instead of being left out, so the file has the same keys
// whatever the state holds.
Json UpdateState::to_json() const {
  Json failures = Json::object();
  for (const auto& [version, count] : download_failures) failures[version] = count;
  Json poisoned = Json::array();
  for (const std::string& v : poisoned_versions) poisoned.push_back(v);
  return Json{{"last_checked_at", optional_text(last_checked_at)},
              {"last_manifest", last_manifest ? *last_manifest : Json(nullptr)},
              {"dismissed_version", optional_text(dismissed_version)},
              {"download_failures", failures},
              {"poisoned_versions", poisoned},
              {"last_applied_version", optional_text(last_applied_version)},
              {"last_applied_at", optional_text(last_applied_at)},
              {"last_apply_error", optional_text(last_apply_error)},
              {"last_applied_from_version", optional_text(last_applied_from_version)},
              {"last_download_error", optional_text(last_download_error)},
              {"last_download_error_at", optional_text(last_download_error_at)}};
}

std::string state_time(Timestamp t) { return timefmt::to_iso(t) + "+00:00"; }

UpdateState load_state(const UpdaterContext& ctx) {
  std::error_code ec;
  // With an error code given, exists answers false instead of throwing. An absent file is the
  // normal first start and is not logged, unlike the failures below.
  if (!std::filesystem::exists(ctx.state_path(), ec)) return {};
  const std::optional<std::string> bytes = fs::read_file(ctx.state_path());
  if (!bytes) {
    state_log().warning("更新狀態快取讀取失敗,視為未檢查過:" + ctx.state_path().string() + " cannot be read");
    return {};
  }
  Json parsed;
  try {
    parsed = json::parse(*bytes);
  } catch (const std::exception& e) {
    state_log().warning(std::string("更新狀態快取讀取失敗,視為未檢查過:") + e.what());
    return {};
  }
  // Text such as [1, 2] is valid JSON and gets past the parser, but has no keys for from_json to
  // read.
  if (!parsed.is_object()) {
    state_log().warning("更新狀態快取格式不符(非 JSON object),視為未檢查過");
    return {};
  }
  return from_json(parsed);
}

void save_state(const UpdaterContext& ctx, const UpdateState& state) {
  fs::ensure_dir(ctx.data_dir);
  fs::write_file_atomic(ctx.state_path(), json::dump_pretty(state.to_json(), 2), 0644);
}

// `change` runs with the lock held, so it must not call any locking function of this file. If it
// throws, nothing is saved. When the file was damaged, the change is applied to defaults and the
// save replaces the damaged content.
void update_state(const UpdaterContext& ctx, const std::function<void(UpdateState&)>& change) {
  std::lock_guard<std::mutex> lock(failure_lock());
  UpdateState state = load_state(ctx);
  change(state);
  save_state(ctx, state);
}

bool record_download_failure(const UpdaterContext& ctx, const std::string& version, int max_failures) {
  std::lock_guard<std::mutex> lock(failure_lock());
  UpdateState state = load_state(ctx);
  // A version not seen before starts at zero, so its first failure counts 1. With a limit of 3 the
  // answers are false, false, true, and true again for later failures.
  const long long count = ++state.download_failures[version];
  const bool reached = count >= max_failures;
  // Counting goes on past the limit, so the list is searched first to keep each version in it
  // once.
  if (reached && std::find(state.poisoned_versions.begin(), state.poisoned_versions.end(), version) ==
                     state.poisoned_versions.end()) {
    state.poisoned_versions.push_back(version);
  }
  save_state(ctx, state);
  return reached;
}

// Needs no lock, because the file is replaced atomically and a reader gets either the old or the
// new content. A missing or empty version is never poisoned.
bool is_poisoned(const UpdaterContext& ctx, const std::optional<std::string>& version) {
  if (!version || version->empty()) return false;
  const UpdateState state = load_state(ctx);
  return std::find(state.poisoned_versions.begin(), state.poisoned_versions.end(), *version) !=
         state.poisoned_versions.end();
}

void clear_download_failures(const UpdaterContext& ctx, const std::optional<std::string>& version) {
  std::lock_guard<std::mutex> lock(failure_lock());
  UpdateState state = load_state(ctx);
  bool changed = false;
  // Only nullopt clears everything; an empty string is taken as a version and clears just that
  // entry.
  if (!version) {
    changed = !state.download_failures.empty() || !state.poisoned_versions.empty();
    state.download_failures.clear();
    state.poisoned_versions.clear();
  } else {
    changed = state.download_failures.erase(*version) > 0;
    // remove moves the kept versions to the front and returns their new end. The comparison has to
    // come before the erase, which invalidates that iterator.
    const auto end = std::remove(state.poisoned_versions.begin(), state.poisoned_versions.end(), *version);
    changed = changed || end != state.poisoned_versions.end();
    state.poisoned_versions.erase(end, state.poisoned_versions.end());
  }
  if (changed) save_state(ctx, state);
}

void record_download_error(const UpdaterContext& ctx, const std::string& message) {
  std::lock_guard<std::mutex> lock(failure_lock());
  UpdateState state = load_state(ctx);
  state.last_download_error = message;
  state.last_download_error_at = state_time(ctx.now());
  save_state(ctx, state);
}

void clear_download_error(const UpdaterContext& ctx) {
  std::lock_guard<std::mutex> lock(failure_lock());
  UpdateState state = load_state(ctx);
  // Either field being set is enough to go on, so a file holding only one of the two is cleared as
  // well.
  if (!state.last_download_error && !state.last_download_error_at) return;
  state.last_download_error.reset();
  state.last_download_error_at.reset();
  save_state(ctx, state);
}

}  // namespace quorvia::updater
