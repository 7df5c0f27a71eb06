/*
 * Carries out the two halves of an update that lie on either side of a restart. Before the
 * restart, launch_swap finds the installed bundle, has prepare_helper copy and hash the helper
 * files, and spawns the script with the paths it is to work on. After it, finalize_after_restart
 * reads the journal, compares the version found at the target with the wanted one, and stores the
 * outcome through update_state. The halves share nothing in memory: they meet only through the
 * journal, the staging and retain directories and the state file.
 */
#include "app/updater/applier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/process.h"
#include "app/common/text.h"
#include "app/db/database_url.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/updater/platform_tools.h"
#include "app/updater/state.h"
#include "app/updater/version_scheme.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;

const logging::Logger& log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

// Uses lstat so that the entry itself is examined and not what it points to. A path that is
// missing or cannot be examined gives false, so callers can ask before the file exists.
bool is_link_entry(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads in 1 MiB pieces, so memory use does not grow with the file. O_NOFOLLOW makes the open fail
// if the last path component is a symbolic link.
std::string file_sha256_hex(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) throw std::runtime_error("讀取失敗:" + path.string());
  enc::Sha256Stream digest;
  std::string chunk(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A signal can interrupt the read before any data arrives; that is retried and not taken for
    // an error or the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("讀取失敗:" + path.string());
    if (n == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

// Replaces dst with a fresh copy of src and throws unless the digest of the written file equals
// expected. It does not clean up after a failure; prepare_helper deletes what was made.
void copy_helper_file(const stdfs::path& src, const stdfs::path& dst, const std::string& expected) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the bundle is refused in the same way as a
  // missing file.
  if (!stdfs::is_regular_file(stdfs::symlink_status(src, ec))) {
    throw HelperPrepareError("bundle 內缺少 helper 檔案:" + src.string());
  }
  if (is_link_entry(dst)) throw HelperPrepareError(dst.string() + " 是符號連結,拒絕沿用(CWE-59)");
  // An earlier copy has to go first because the O_EXCL open below fails on an existing name. The
  // error code is not examined here: anything still present makes that open fail.
  stdfs::remove(dst, ec);
  const std::optional<std::string> bytes = fs::read_file(src);
  if (!bytes) throw HelperPrepareError("bundle 內缺少 helper 檔案:" + src.string());
  fs::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) throw HelperPrepareError("無法建立 " + dst.string() + ":" + std::strerror(errno));
  // Both a short write and a failed close count as a write failure, since some file systems report
  // lost data only at close.
  if (fs::write_fully(out.get(), *bytes) != bytes->size() || out.close_checked() != 0) {
    throw HelperPrepareError("無法寫入 " + dst.string());
  }
  // The mode given to open is reduced by the umask, so the final 0755 is set explicitly, once the
  // content is complete.
  if (::chmod(dst.c_str(), 0755) != 0) throw HelperPrepareError("無法設定 " + dst.string() + " 的權限");
  // The copy is what runs, so the copy is what is hashed.
  const std::string actual = file_sha256_hex(dst);
  // This is a plain text comparison; parse_checksums has already lower-cased the expected digest.
  if (actual != expected) {
    throw HelperPrepareError(dst.filename().string() + " 的 SHA-256 與 bundle 內建預期值不符(expected=" + expected +
                             " actual=" + actual + "),中止更新。");
  }
}

// Leaves last_applied_version alone, so the state still names the last update that succeeded next
// to the new error. An empty old version is stored as no value.
void record_failure(const UpdaterContext& ctx, const std::string& message, const std::string& old_version) {
  log().error("更新收尾判定失敗:" + message);
  update_state(ctx, [&](UpdateState& s) {
    s.last_apply_error = message;
    s.last_applied_from_version = old_version.empty() ? std::nullopt : std::optional<std::string>(old_version);
    s.last_applied_at = state_time(ctx.now());
  });
}

// Clears the apply error and both download error fields along with recording the version, so no
// message from an earlier attempt outlives a successful update.
void record_success(const UpdaterContext& ctx, const std::string& new_version, const std::string& old_version) {
  update_state(ctx, [&](UpdateState& s) {
    s.last_applied_version = new_version;
    s.last_applied_from_version = old_version.empty() ? std::nullopt : std::optional<std::string>(old_version);
    s.last_applied_at = state_time(ctx.now());
    s.last_apply_error.reset();
    s.last_download_error.reset();
    s.last_download_error_at.reset();
  });
}

// An empty target and an unreadable bundle both become nullopt. finalize compares the result with
// a non-empty version, so either one counts as not replaced.
std::optional<std::string> installed_version(const std::string& target) {
  if (target.empty()) return std::nullopt;
  try {
    return bundle_version(target);
  } catch (const std::exception& e) {
    log().warning("讀不到 " + target + " 的版本:" + e.what());
    return std::nullopt;
  }
}

// Returns the text of the first problem found, or nullopt when all three checks pass. The
// directory and version checks come before the signature check, so the message names the simplest
// cause.
std::optional<std::string> verify_installed(const UpdaterContext& ctx, const std::string& target,
                                            const std::string& expected) {
  std::error_code ec;
  if (!stdfs::is_directory(target, ec)) return "更新後找不到應用程式(" + target + ")。";
  const std::optional<std::string> actual = installed_version(target);
  // Comparing an empty optional with a string gives unequal, so an unreadable version fails here
  // as well and is shown as None.
  if (actual != expected) {
    return "更新後的版本不如預期(預期 " + expected + ",實際 " + actual.value_or("None") + ")。";
  }
  if (codesign_problem(ctx, target)) return "更新後的應用程式簽章複驗未通過。";
  return std::nullopt;
}

// Moves the bundle at the staging path to <retain>/<old_version>.app. Errors are logged and
// swallowed, so finalize still goes on to record an outcome.
void retain_old_bundle(const stdfs::path& staging, const stdfs::path& retain, const std::string& old_version) {
  try {
    std::error_code ec;
    if (staging.empty() || !stdfs::is_directory(staging, ec) || is_link_entry(staging)) return;
    fs::ensure_dir(retain);
    const stdfs::path dest = retain / (old_version + ".app");
    // A directory cannot be renamed over a non-empty one, so a copy left from an earlier update of
    // the same version is deleted first.
    stdfs::remove_all(dest);
    stdfs::rename(staging, dest);
  } catch (const std::exception& e) {
    log().warning(std::string("啟動收尾:舊版搬入留存區失敗(忽略):") + e.what());
  }
}

// Keeps one version and deletes the others, treating <version>.app and <version>.db-backup as a
// pair. With 1.3.0.app, 1.3.0.db-backup and 1.4.0.app present, the list holds 1.3.0 and 1.4.0, and
// both 1.3.0 entries go. Names with other endings are not touched.
void keep_newest_retained(const stdfs::path& retain) {
  std::error_code ec;
  if (!stdfs::is_directory(retain, ec)) return;
  std::vector<std::string> versions;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(retain, ec)) {
    std::string name = e.path().filename().string();
    for (const char* suffix : {".app", ".db-backup"}) {
      if (name.ends_with(suffix)) {
        name.resize(name.size() - std::string_view(suffix).size());
        if (std::find(versions.begin(), versions.end(), name) == versions.end()) versions.push_back(name);
      }
    }
  }
  // Puts the newest first. The order comes from compare_versions because plain text order would
  // place 1.10.0 below 1.9.0.
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    return compare_versions(version_or_zero(a), version_or_zero(b)) > 0;
  });
  // Starts at 1 to spare the newest; with no versions or a single one the loop does not run.
  for (std::size_t i = 1; i < versions.size(); ++i) {
    for (const char* suffix : {".app", ".db-backup"}) {
      const stdfs::path p = retain / (versions[i] + suffix);
      std::error_code rm;
      // remove_all reports no error for a path that does not exist, so a version with only half of
      // its pair causes no warning.
      stdfs::remove_all(p, rm);
      if (rm) log().warning("清理過舊留存失敗:" + p.string() + "(" + rm.message() + ")");
    }
  }
}

// Decides the outcome of the last swap from the journal and the installed bundle. Without a
// journal there is nothing to judge and the state is left as it is. Each path that runs to its end
// removes the journal, so one update is judged once.
void finalize(const UpdaterContext& ctx) {
  const stdfs::path journal = journal_path(ctx);
  std::error_code ec;
  // Looks at the entry without following it, so a dangling link also counts as a journal and is
  // cleared below.
  if (!stdfs::exists(stdfs::symlink_status(journal, ec))) return;
  std::map<std::string, std::string> entries;
  if (const std::optional<std::string> text = fs::read_file(journal)) {
    entries = parse_journal(*text);
  } else {
    log().warning("swap journal 讀取失敗,忽略:" + journal.string());
  }
  const auto value = [&](const char* key) {
    const auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  const auto remove_journal = [&] { stdfs::remove(journal, ec); };
  // Reached both for a journal without a state line and for one that could not be read, since
  // entries is empty then. It is removed without recording a failure, because nothing tells what
  // was attempted.
  if (!entries.count("state")) {
    log().warning("swap journal 內容無法判讀,清除:" + journal.string());
    remove_journal();
    return;
  }
  const std::string state = value("state");
  const std::string target = value("target_app");
  const std::string staging = value("staging_app");
  const stdfs::path retain = value("retain_dir").empty() ? retain_dir(ctx) : stdfs::path(value("retain_dir"));
  const std::string new_version = value("new_version");
  const std::string old_version = value("old_version");

  // The installed version decides, not the state word: a journal saying failed still counts as
  // done if the target holds new_version. The word only selects the message below. An empty
  // new_version is never done.
  const bool done = !new_version.empty() && installed_version(target) == new_version;
  if (!done) {
    record_failure(ctx,
                   state == "failed" ? "上次更新在替換前失敗,已保持原版本;可以再試一次或手動下載。"
                                     : "上次更新沒有完成替換,已保持原版本;可以再試一次或手動下載。",
                   old_version);
    remove_journal();
    return;
  }
  const std::optional<std::string> problem = verify_installed(ctx, target, new_version);
  // Even a failed verification moves the old bundle out of staging/: the next staging would delete it, and it
  // may be the only working copy.
  retain_old_bundle(staging, retain, old_version);
  if (problem) {
    record_failure(ctx, *problem, old_version);
    remove_journal();
    return;
  }
  // Runs after the old bundle was moved in, so that bundle takes part in the choice: with 1.3.0
  // already there and 1.4.0 just added, 1.4.0 stays.
  keep_newest_retained(retain);
  // Must follow retain_old_bundle, because the old bundle may lie inside this directory after an
  // exchange.
  stdfs::remove_all(ctx.data_dir / "staging", ec);
  remove_journal();
  record_success(ctx, new_version, old_version);
  log().info("更新完成:" + old_version + " -> " + new_version);
}

}  // namespace

// Takes the first field as the digest and the last as the name, and skips lines with fewer than
// two fields. If a name occurs twice, the later line wins.
std::map<std::string, std::string> parse_checksums(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : text::split(text, "\n")) {
    const std::vector<std::string> fields = text::split_whitespace(line);
    if (fields.size() >= 2) out[fields.back()] = text::ascii_lower(fields.front());
  }
  return out;
}

std::map<std::string, std::string> parse_journal(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : text::split(text, "\n")) {
    const std::size_t eq = line.find('=');
    // Lines without an equals sign are ignored. The split is at the first one, so target_app=/a=b
    // gives the value /a=b.
    if (eq == std::string::npos) continue;
    out[text::trim(line.substr(0, eq))] = text::trim(line.substr(eq + 1));
  }
  return out;
}

// Checks that the list exists and covers both names before touching the runtime directory, so a
// bundle without usable digests changes nothing on disk.
std::pair<stdfs::path, stdfs::path> prepare_helper(const UpdaterContext& ctx) {
  const stdfs::path source_dir = ctx.resource_dir / "packaging" / "helper";
  const stdfs::path list_path = source_dir / kChecksumsName;
  const std::optional<std::string> list = fs::read_file(list_path);
  if (!list) {
    throw HelperPrepareError("找不到 helper 的 SHA-256 清單 " + list_path.string() +
                             ";沒有預期值就無法驗證,helper 一律不執行");
  }
  const std::map<std::string, std::string> digests = parse_checksums(*list);
  // Missing names are collected before throwing, so one message can report both.
  std::vector<std::string> missing;
  for (const char* name : {kHelperScriptName, kHelperBinaryName}) {
    if (!digests.count(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    throw HelperPrepareError("CHECKSUMS 沒有涵蓋 " + names + ",無法驗證");
  }
  const stdfs::path run_dir = helper_runtime_dir(ctx);
  // Tested before ensure_dir so that the copies are not written through a link into some other
  // directory.
  if (is_link_entry(run_dir)) throw HelperPrepareError(run_dir.string() + " 是符號連結,拒絕沿用(CWE-59)");
  try {
    fs::ensure_dir(run_dir);
  } catch (const std::exception& e) {
    throw HelperPrepareError(e.what());
  }
  std::vector<stdfs::path> made;
  try {
    for (const char* name : {kHelperScriptName, kHelperBinaryName}) {
      // The path is noted before the copy starts, so a half-written or mismatching file is covered
      // by the cleanup too. If the second file fails, the first is deleted as well.
      made.push_back(run_dir / name);
      copy_helper_file(source_dir / name, run_dir / name, digests.at(name));
    }
  } catch (...) {
    for (const stdfs::path& p : made) {
      // A link that copy_helper_file refused was not created here, so it is left in place.
      if (!is_link_entry(p)) {
        std::error_code ec;
        stdfs::remove(p, ec);
      }
    }
    throw;
  }
  return {run_dir / kHelperScriptName, run_dir / kHelperBinaryName};
}

stdfs::path database_file(const UpdaterContext& ctx) {
  if (ctx.database_url.starts_with("sqlite:///")) {
    stdfs::path file = db::sqlite_file_path(ctx.database_url);
    // An address that names no file, such as an in-memory one, gives an empty path and falls
    // through to the default below.
    if (!file.empty()) return file;
  }
  return ctx.data_dir / "skill_agent_loop.db";
}

// Does everything that can be refused before the spawn: staged bundle, install location, helper
// copies, retain directory and log. An exception from any of these means no process was started.
void launch_swap(const UpdaterContext& ctx, const stdfs::path& staged_app_path, const std::string& new_version,
                 const std::optional<std::string>& old_version) {
  std::error_code ec;
  if (!stdfs::is_directory(staged_app_path, ec)) {
    throw SwapLaunchError("staging 的新版不存在:" + staged_app_path.string());
  }
  // Resolves links so that the bundle root is sought from the real location of the executable. If
  // that fails, the path is used as given.
  const stdfs::path exe = stdfs::weakly_canonical(ctx.executable, ec);
  const std::optional<stdfs::path> target = find_bundle_root(ec ? ctx.executable : exe);
  if (!target) throw SwapLaunchError("找不到目前應用程式的安裝位置,無法套用更新。");
  const auto [script, swap_tool] = prepare_helper(ctx);
  try {
    fs::ensure_dir(retain_dir(ctx));
  } catch (const std::exception& e) {
    throw SwapLaunchError(e.what());
  }
  // Without an explicit old version, the version of the running application is the one being
  // replaced.
  const std::string old = old_version.value_or(ctx.app_version);
  process::SpawnOptions options;
  options.argv = {script.string(),
                  "--pid=" + std::to_string(ctx.pid),
                  "--staging=" + staged_app_path.string(),
                  "--target=" + target->string(),
                  "--retain=" + retain_dir(ctx).string(),
                  "--journal=" + journal_path(ctx).string(),
                  "--db=" + database_file(ctx).string(),
                  "--log=" + helper_log_path(ctx).string(),
                  "--swap-tool=" + swap_tool.string(),
                  "--new-version=" + new_version,
                  "--old-version=" + old,
                  "--timeout=" + std::to_string(kHelperTimeoutSeconds)};
  // Passes a fixed PATH and a HOME that is never empty, so the commands the script finds do not
  // depend on how the application was started.
  options.env = {{"PATH", kHelperPath}, {"HOME", ctx.home.empty() ? "/" : ctx.home}};
  options.cwd = "/";
  // Append mode keeps the output of earlier runs. Opening the log here lets a failure stop the
  // launch while the application is still running normally.
  fs::UniqueFd log_fd(::open(helper_log_path(ctx).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log_fd.valid()) {
    throw SwapLaunchError("開不了 helper log(" + helper_log_path(ctx).string() + "):" + std::strerror(errno));
  }
  pid_t pid = -1;
  try {
    pid = process::spawn_detached(options, process::DetachOptions{true, log_fd.get()});
  } catch (const std::exception& e) {
    throw SwapLaunchError(std::string("啟動更新 helper 失敗:") + e.what());
  }
  log().info("swap helper 已啟動 pid=" + std::to_string(pid) + "(" + old + " -> " + new_version + ")");
}

void request_app_quit(const UpdaterContext& ctx, std::optional<std::chrono::milliseconds> delay) {
  const std::chrono::milliseconds wait = delay.value_or(ctx.quit_delay);
  // The thread is detached and may outlive the caller's context, so it gets its own copies of the
  // callback and the delay and does not refer to ctx.
  std::function<void()> quit = ctx.request_quit;
  logging::start_thread("quorvia-update-quit", [quit, wait] {
    std::this_thread::sleep_for(wait);
    try {
      // An unset callback is turned into an exception so that it ends in the same warning as a
      // callback that throws.
      if (!quit) throw std::runtime_error("no quit request is available");
      quit();
    } catch (const std::exception& e) {
      log().warning(std::string("觸發 App 退出失敗,helper 將等到逾時後放棄:") + e.what());
    }
  }).detach();
}

// Shields startup from any failure in finalize; the second handler covers exceptions not derived
// from std::exception.
void finalize_after_restart(const UpdaterContext& ctx) {
  try {
    finalize(ctx);
  } catch (const std::exception& e) {
    log().warning(std::string("更新收尾發生未預期錯誤(忽略):") + e.what());
  } catch (...) {
    log().warning("更新收尾發生未預期錯誤(忽略)");
  }
}

}  // namespace quorvia::updater
