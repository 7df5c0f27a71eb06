/*
 * Downloads a release, checks its digest and unpacks it into a staged bundle, as a single
 * background job. start_update creates the job and its thread; run_job takes it through preflight,
 * downloading, verifying and staging to awaiting_restart, or ends it as failed or blocked.
 * begin_apply and abort_apply then move it between awaiting_restart and applying. They share one
 * job record behind job_lock(), changed by the thread through record(). cleanup_orphaned_updates
 * deletes leftovers on disk without looking at the job, so it belongs before the first
 * start_update.
 */
#include "app/updater/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/runtime_logging/background_work.h"
#include "app/common/encoding.h"
#include "app/common/fs.h"
#include "app/common/http_client.h"
#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"
#include "app/updater/checker.h"
#include "app/updater/manifest_schema.h"
#include "app/updater/platform_tools.h"
#include "app/updater/state.h"
#include "app/updater/tree_copy.h"
#include "app/updater/version_scheme.h"

namespace quorvia::updater {
namespace {

namespace stdfs = std::filesystem;

const logging::Logger& fetch_log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

// ---- the one job and its lock --------------------------------------------------------------------------------

std::mutex& job_lock() {
  static std::mutex m;
  return m;
}

// Read and write only with job_lock() held. Empty until the first start_update and again after
// reset_update_job.
std::optional<UpdateJobState>& current_job() {
  static std::optional<UpdateJobState> job;
  return job;
}

logging::BackgroundWork& job_threads() {
  static auto* work = new logging::BackgroundWork();  // outlives statics: a daemon job thread may still end late
  return *work;
}

// The job's fields change only here; the state file is written after the job lock is released.
void record(const UpdaterContext& ctx, const std::string& id, const std::function<void(UpdateJobState&)>& change) {
  std::optional<std::string> stored_error;
  bool clear_error = false;
  {
    std::lock_guard<std::mutex> lock(job_lock());
    std::optional<UpdateJobState>& job = current_job();
    // A thread whose job was reset or replaced carries an old id, so its late changes are dropped
    // here instead of landing in the new job.
    if (!job || job->id != id) return;
    const std::string before = job->phase;
    change(*job);
    // Compared with the phase before the change, so the error is stored once, on entering
    // "failed". A job that ends as "blocked" stores nothing.
    if (job->phase != before && job->phase == "failed" && job->error && !job->error->empty()) stored_error = job->error;
    if (job->phase != before && job->phase == "awaiting_restart") clear_error = true;
  }
  if (stored_error) record_download_error(ctx, *stored_error);
  if (clear_error) clear_download_error(ctx);
}

void set_phase(const UpdaterContext& ctx, const std::string& id, const std::string& phase, double progress) {
  record(ctx, id, [&](UpdateJobState& j) {
    j.phase = phase;
    j.progress_percent = progress;
  });
}

// Leaving out `poisoned` keeps the job's flag as it was.
void end_job(const UpdaterContext& ctx, const std::string& id, const std::string& phase, const std::string& reason,
             const std::string& message, std::optional<bool> poisoned = std::nullopt) {
  record(ctx, id, [&](UpdateJobState& j) {
    j.phase = phase;
    j.reason = reason;
    j.error = message;
    if (poisoned) j.poisoned = *poisoned;
  });
}

// ---- failures of the steps -----------------------------------------------------------------------------------

struct StepFailure : std::runtime_error {
  // run_job chooses the user's message, and whether the failure counts towards poisoning, by
  // `reason`. The text of what() goes to the log, and to the user only for download and staging
  // failures.
  StepFailure(std::string reason_code, const std::string& what) : std::runtime_error(what), reason(reason_code) {}
  std::string reason;  // symlink_detected, not_found, download_failed, sha_mismatch, staging_failed
};

[[noreturn]] void fail(const std::string& reason, const std::string& what) { throw StepFailure(reason, what); }

std::string errno_text(int code) { return std::generic_category().message(code); }

// ---- folders and the partial file, never through a link ------------------------------------------------------

bool is_link_member(const stdfs::path& p) {
  // lstat examines the link itself instead of its target. A path that is missing or cannot be
  // examined counts as no link.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates each level first and examines it afterwards, so no link can slip in between a test and the creation.
void make_dirs_nofollow(const stdfs::path& base, const std::vector<std::string>& levels) {
  // The base is examined but not created; run_preflight has already made the updates folder below
  // it.
  if (is_link_member(base)) fail("symlink_detected", base.string() + " 是符號連結");
  stdfs::path current = base;
  for (const std::string& level : levels) {
    current /= level;
    // EEXIST is accepted because an earlier run may have left the folder; the lstat that follows
    // decides whether it really is one.
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
      fail("download_failed", "無法建立目錄 " + current.string() + ":" + errno_text(errno));
    }
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) fail("download_failed", current.string() + ":" + errno_text(errno));
    if (S_ISLNK(st.st_mode)) fail("symlink_detected", current.string() + " 是符號連結");
    if (!S_ISDIR(st.st_mode)) fail("download_failed", "路徑 " + current.string() + " 已存在但不是目錄");
  }
}

// A download starts from zero each time: an old partial file is deleted, not resumed. O_EXCL then
// makes the open fail if something takes the name between the unlink and the open.
fs::UniqueFd create_partial_file(const stdfs::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) fail("symlink_detected", part.string() + " 是符號連結");
    if (::unlink(part.c_str()) != 0) fail("download_failed", "無法刪除舊的 " + part.string());
  }
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) fail("symlink_detected", part.string() + " 是符號連結");
    fail("download_failed", "無法建立 " + part.string() + ":" + errno_text(errno));
  }
  return fs::UniqueFd(fd);
}

// ---- download and verification -------------------------------------------------------------------------------

void download_to(const UpdaterContext& ctx, const std::string& id, const std::string& url, const stdfs::path& part,
                 std::uintmax_t size) {
  // Outside the try on purpose: if creation fails, for example because the name is a link, the
  // cleanup below must not unlink what was found there.
  fs::UniqueFd fd = create_partial_file(part);
  try {
    // Thrown as an ordinary exception, so the refusal leaves as download_failed and counts as a
    // failed download of this version.
    if (config::reject_plaintext_remote_http(url)) {
      throw std::runtime_error("更新來源使用未加密的 http 連線到遠端主機,無法確保更新檔完整性,已拒絕");
    }
    http_client::Request request;
    request.url = url;
    request.follow_redirects = true;
    request.connect_timeout = ctx.connect_timeout;
    request.idle_timeout = ctx.read_timeout;
    int status = 0;
    bool too_large = false;
    std::uintmax_t received = 0;
    std::string buffer;
    // Writes are gathered up to kChunkBytes, and progress moves only when they reach the file. It
    // stops at 99 because verification and staging are still to come: 50 MB of 200 MB gives 25, a
    // complete file 99. The division relies on run_preflight having refused a size of zero.
    const auto flush = [&] {
      if (buffer.empty()) return;
      if (fs::write_fully(fd.get(), buffer) != buffer.size()) throw std::runtime_error("寫入失敗:" + errno_text(errno));
      buffer.clear();
      const double percent = std::min(99.0, static_cast<double>(received) / static_cast<double>(size) * 100.0);
      record(ctx, id, [&](UpdateJobState& j) { j.progress_percent = percent; });
    };
    http_client::stream(
        request,
        [&](const http_client::ResponseHead& head) {
          // Refusing other statuses here keeps the body of an error page out of the partial file.
          status = head.status;
          return status >= 200 && status < 300;
        },
        [&](std::string_view chunk) {
          received += chunk.size();
          // The digest alone would only notice an endless body once the disk is full.
          if (received > size) {
            // Returning false ends the transfer early; the flag lets the code after the call tell
            // this apart from a normal end.
            too_large = true;
            return false;
          }
          buffer.append(chunk);
          if (buffer.size() >= kChunkBytes) flush();
          return true;
        });
    // Tested before the general status check because a 404 has its own reason, on which run_job
    // looks for a newer release.
    if (status == 404) fail("not_found", "HTTP 404");
    if (status < 200 || status >= 300) throw std::runtime_error("HTTP " + std::to_string(status));
    if (too_large) throw std::runtime_error("下載內容超過宣告的大小(" + std::to_string(size) + " bytes)");
    // The last piece is usually smaller than kChunkBytes and still in the buffer. A body shorter
    // than `size` is not noticed here; the digest in verify_download catches it.
    flush();
    // A write error may surface only at close, so its result is checked before the file counts as
    // complete.
    if (fd.close_checked() != 0) throw std::runtime_error("寫入失敗:" + errno_text(errno));
  } catch (const StepFailure&) {
    // Passed on unchanged: the next handler would also catch a StepFailure and turn not_found into
    // download_failed.
    fd.reset();
    ::unlink(part.c_str());
    throw;
  } catch (const std::exception& e) {
    fd.reset();
    ::unlink(part.c_str());
    fail("download_failed", e.what());
  }
}

// Reads the file back from disk instead of hashing the stream while it arrives, so the digest
// covers what was really written.
std::string file_sha256(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) throw std::runtime_error("讀取失敗 " + path.string() + ":" + errno_text(errno));
  enc::Sha256Stream digest;
  std::string chunk(kChunkBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal is repeated; treating it as an error would discard a good
    // download.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("讀取失敗 " + path.string() + ":" + errno_text(errno));
    if (n == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

void verify_download(const stdfs::path& part, const stdfs::path& image, const std::string& expected) {
  std::string actual;
  try {
    actual = file_sha256(part);
  } catch (const std::exception& e) {
    ::unlink(part.c_str());
    fail("download_failed", e.what());
  }
  // Both sides are lowered, so a manifest that writes its digest in capitals still matches.
  if (text::ascii_lower(actual) != text::ascii_lower(expected)) {
    ::unlink(part.c_str());
    fail("sha_mismatch", "expected=" + text::ascii_lower(expected) + " actual=" + actual);
  }
  // Done last, within one folder: the image gets its final name only after the digest matched, so
  // a file without the .part ending has passed the check.
  if (::rename(part.c_str(), image.c_str()) != 0) fail("download_failed", "rename 失敗:" + errno_text(errno));
}

// ---- staging -------------------------------------------------------------------------------------------------

std::string mount_suffix() {
  // Each random byte picks one of 36 characters: 200 % 36 = 20 gives "u". Eight of them make a
  // clash with a leftover mount folder unlikely, and mkdir in stage fails if one happens.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char b : random_bytes(8)) out += kAlphabet[b % 36];
  return out;
}

std::optional<stdfs::path> first_bundle(const stdfs::path& mount) {
  std::vector<stdfs::path> bundles;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(mount)) {
    if (e.is_directory() && !e.is_symlink() && e.path().filename().string().ends_with(".app")) {
      bundles.push_back(e.path());
    }
  }
  if (bundles.empty()) return std::nullopt;
  // A directory is listed in no fixed order; taking the smallest path gives the same choice on
  // each run when an image holds several bundles.
  return *std::min_element(bundles.begin(), bundles.end());
}

void remove_empty_mount(const stdfs::path& mount) {
  std::error_code ec;
  if (!stdfs::exists(mount, ec)) return;
  // While an image is still attached the folder shows its contents, so it is not empty and stays
  // untouched. Only an error is logged, not a folder that was left in place.
  if (stdfs::is_empty(mount, ec) && !ec) stdfs::remove(mount, ec);
  if (ec) fetch_log().warning("清理掛載目錄失敗:" + mount.string() + "(" + ec.message() + ")");
}

// The staged bundle must be the offered release and carry a signature the tool accepts: otherwise a
// mis-versioned or unverified bundle would be swapped in.
void check_staged_bundle(const UpdaterContext& ctx, const stdfs::path& staged, const std::string& version) {
  std::optional<std::string> found;
  try {
    found = bundle_version(staged);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("讀不到新版的版本:") + e.what());
  }
  // The texts must be equal, and a bundle without a version never equals one, so it is refused as
  // well.
  if (found != version) {
    throw std::runtime_error("新版的版本不如預期(預期 " + version + ",實際 " + found.value_or("無") + ")");
  }
  if (auto problem = codesign_problem(ctx, staged)) throw std::runtime_error("新版簽章驗證未通過:" + *problem);
}

// Attaches the image, copies its bundle out, detaches, and only then examines the copy. Failures
// leave as staging_failed, which run_job does not count towards poisoning.
stdfs::path stage(const UpdaterContext& ctx, const stdfs::path& version_dir, const stdfs::path& image,
                  const std::string& version) {
  try {
    const stdfs::path mount = version_dir / ("mnt-" + mount_suffix());
    if (is_link_member(mount)) throw std::runtime_error(mount.string() + " 是符號連結");
    if (::mkdir(mount.c_str(), 0700) != 0) throw std::runtime_error("無法建立 " + mount.string());
    try {
      // If attaching fails, the empty folder is removed at once; cleanup_orphaned_updates would
      // otherwise take it for an interrupted update at its next run.
      attach_image(ctx, image, mount);
    } catch (...) {
      std::error_code ec;
      stdfs::remove(mount, ec);
      throw;
    }
    stdfs::path staged;
    // Holds a copying error until the image is detached; throwing straight away would leave it
    // mounted.
    std::exception_ptr copy_failure;
    try {
      const std::optional<stdfs::path> bundle = first_bundle(mount);
      if (!bundle) throw std::runtime_error("掛載內容找不到 .app:" + mount.string());
      std::error_code ec;
      // Clears the bundles of earlier releases as well, so one staged release is kept at a time.
      // It has to precede ensure_dir, or it would delete the new target folder.
      stdfs::remove_all(ctx.data_dir / "staging", ec);
      const stdfs::path target_dir = ctx.data_dir / "staging" / version;
      fs::ensure_dir(target_dir);
      staged = target_dir / bundle->filename();
      copy_tree(*bundle, staged);
    } catch (...) {
      copy_failure = std::current_exception();
    }
    // Detaching comes first because remove_empty_mount leaves a folder alone while it still shows
    // the image.
    detach_image(ctx, mount);
    remove_empty_mount(mount);
    if (copy_failure) std::rethrow_exception(copy_failure);
    check_staged_bundle(ctx, staged, version);
    return staged;
  } catch (const std::exception& e) {
    fail("staging_failed", e.what());
  }
}

// ---- the job -------------------------------------------------------------------------------------------------

const char* kBadManifest = "更新資訊不完整或格式不正確,請稍後再試或手動下載。";
// The advice works because a successful manual check clears the failure marks.
const char* kPoisoned = "這個版本已經連續下載失敗多次,自動重試已暫停。請先「檢查更新」再試一次,或使用手動下載連結。";
const char* kNoPlatform = "目前平台沒有可用的更新,請使用手動下載連結。";
const char* kShaMismatch = "下載的檔案驗證失敗(可能傳輸損毀),請重試。";
const char* kSymlink = "偵測到不安全的檔案路徑,已中止更新。";
const char* kNotFound = "更新檔案目前無法下載,已重新檢查是否有新版本,請稍後再試。";

// Counts the failure before ending the job, so the phase, message and poisoned flag appear to a
// reader of the status in one change.
void fail_counted(const UpdaterContext& ctx, const std::string& id, const std::string& version,
                  const std::string& reason, const std::string& message) {
  const bool poisoned = record_download_failure(ctx, version, kMaxConsecutiveFailures);
  end_job(ctx, id, "failed", reason, message, poisoned);
}

void run_job(const UpdaterContext& ctx, const std::string& id, const Json& manifest) {
  // Comes before anything else because the version and file name from the manifest become path
  // components below.
  if (auto problem = validate_manifest(manifest, true)) {
    fetch_log().error("manifest 結構驗證未過,拒絕執行更新工作:" + *problem);
    end_job(ctx, id, "blocked", "bad_manifest", kBadManifest);
    return;
  }
  const std::string version = manifest.at("version").get<std::string>();
  // Nothing is fetched for a poisoned version; the job ends here until its marks are cleared.
  if (is_poisoned(ctx, version)) {
    end_job(ctx, id, "failed", "poisoned", kPoisoned, true);
    return;
  }
  const Json& entry = json::member(json::member(manifest, "platforms"), kPlatformKey);
  if (!entry.is_object()) {
    end_job(ctx, id, "blocked", "no_platform_entry", kNoPlatform);
    return;
  }
  set_phase(ctx, id, "preflight", 0.0);
  const PreflightResult preflight = run_preflight(ctx, entry);
  if (!preflight.ok) {
    end_job(ctx, id, "blocked", preflight.reason.value_or("preflight"), preflight.message.value_or(""));
    return;
  }
  const std::string file = entry.at("file").get<std::string>();
  const std::uintmax_t size = entry.at("size").get<std::uintmax_t>();
  // For version 1.5.0 and file x.dmg the download goes to updates/1.5.0/x.dmg.part and becomes
  // updates/1.5.0/x.dmg once verified; the bundle is then copied to staging/1.5.0.
  const stdfs::path version_dir = ctx.data_dir / "updates" / version;
  const stdfs::path image = version_dir / file;
  const stdfs::path part = version_dir / (file + ".part");
  try {
    set_phase(ctx, id, "downloading", 0.0);
    make_dirs_nofollow(ctx.data_dir, {"updates", version});
    download_to(ctx, id, ctx.feed_base() + "/downloads/" + file, part, size);
    set_phase(ctx, id, "verifying", 99.0);
    verify_download(part, image, entry.at("sha256").get<std::string>());
    set_phase(ctx, id, "staging", 100.0);
    const stdfs::path staged = stage(ctx, version_dir, image, version);
    // Only a fully staged release resets the count; a download that verifies but fails in staging
    // leaves earlier failures standing.
    clear_download_failures(ctx, version);
    record(ctx, id, [&](UpdateJobState& j) {
      j.phase = "awaiting_restart";
      j.progress_percent = 100.0;
      j.poisoned = false;
      j.error.reset();
      j.staged_app_path = staged.string();
    });
  } catch (const StepFailure& f) {
    const std::string what = f.what();
    if (f.reason == "sha_mismatch") {
      fetch_log().warning("更新下載 SHA-256 不符(" + version + "):" + what);
      fail_counted(ctx, id, version, f.reason, kShaMismatch);
    } else if (f.reason == "symlink_detected") {
      fetch_log().error("更新流程偵測到符號連結,已中止:" + what);
      // Not counted: a link in the path says nothing about the release, so it must not poison the
      // version.
      end_job(ctx, id, "failed", f.reason, kSymlink);
    } else if (f.reason == "not_found") {
      fetch_log().warning("更新下載 404(" + version + "):" + what);
      const bool poisoned = record_download_failure(ctx, version, kMaxConsecutiveFailures);
      try {
        // The background form is used because it respects the throttle and leaves the failure just
        // recorded in place; a forced check would clear it on success. It runs before end_job
        // since the message tells the user that the check was already made.
        check_for_update(ctx, false);
      } catch (const std::exception& e) {
        fetch_log().info(std::string("404 後的重新檢查失敗(靜默):") + e.what());
      }
      end_job(ctx, id, "failed", f.reason, kNotFound, poisoned);
    } else if (f.reason == "download_failed") {
      fetch_log().warning("更新下載失敗(" + version + "):" + what);
      fail_counted(ctx, id, version, f.reason, "下載失敗:" + what);
    } else {
      fetch_log().warning("更新 staging 失敗(" + version + "):" + what);
      end_job(ctx, id, "failed", "staging_failed", "更新檔案處理失敗:" + what);
    }
  }
}

// A failure no step caught ends a job that is still running; an outcome already recorded keeps its fields, also
// when the state file could not take it afterwards.
void end_unexpectedly(const UpdaterContext& ctx, const std::string& id, const std::string& what) {
  record(ctx, id, [&](UpdateJobState& j) {
    // Tested inside record, under the job lock, so the phase cannot change in between. Example:
    // the job reaches awaiting_restart and clearing the stored error then throws; the staged
    // update stays usable instead of turning into a failure.
    if (j.phase == "failed" || j.phase == "blocked" || j.phase == "awaiting_restart" || j.phase == "applying") return;
    j.phase = "failed";
    j.reason = "unexpected";
    j.error = "更新過程發生未預期的錯誤:" + what;
  });
}

// Runs on the job thread. Without it an exception from run_job could leave the job in a running
// phase, and start_update would keep returning that job instead of beginning a new one.
void run_job_guarded(const UpdaterContext& ctx, const std::string& id, const Json& manifest) {
  try {
    run_job(ctx, id, manifest);
  } catch (const std::exception& e) {
    fetch_log().error(std::string("更新工作發生未預期錯誤:") + e.what());
    try {
      end_unexpectedly(ctx, id, e.what());
    } catch (...) {
      // The state file could not take the error; the job's fields changed already.
    }
  }
}

}  // namespace

// Starts a job, or returns the present one unless it ended as failed or blocked; an update waiting
// for restart or being applied therefore also holds off a new one. The result is a snapshot from
// the moment of the call, even if the thread could not start, so later progress has to come from
// get_job_status.
UpdateJobState start_update(const UpdaterContext& ctx, const Json& manifest) {
  UpdateJobState job;
  {
    // The test and the replacement share one lock, so two callers at once cannot both start a job.
    std::lock_guard<std::mutex> lock(job_lock());
    std::optional<UpdateJobState>& current = current_job();
    if (current && current->phase != "failed" && current->phase != "blocked") return *current;
    job.id = "update-" + uuid4_hex().substr(0, 12);
    const Json& version = json::member(manifest, "version");
    if (version.is_string()) job.version = version.get<std::string>();
    current = job;
  }
  try {
    // Called with the lock released: the job thread takes it in record, as does end_unexpectedly
    // below, and the mutex is not recursive. The lambda holds copies because the job outlives this
    // call.
    job_threads().start(kJobThreadName, "update job " + job.id,
                        [ctx, id = job.id, manifest] { run_job_guarded(ctx, id, manifest); });
  } catch (const std::exception& e) {
    end_unexpectedly(ctx, job.id, e.what());
  }
  return job;
}

std::optional<UpdateJobState> get_job_status() {
  std::lock_guard<std::mutex> lock(job_lock());
  return current_job();
}

// Tests and claims the update under one lock: of two simultaneous requests the second finds
// "applying" and gets the ApplyGateError.
UpdateJobState begin_apply() {
  std::lock_guard<std::mutex> lock(job_lock());
  std::optional<UpdateJobState>& job = current_job();
  if (!job || job->phase != "awaiting_restart") {
    throw ApplyGateError("目前沒有已下載完成、等待重啟的更新。請先「檢查更新」並完成下載。");
  }
  if (job->staged_app_path.empty()) throw ApplyGateError("更新檔案尚未就緒,請重新下載一次。");
  job->phase = "applying";
  return *job;
}

// Returns the job to awaiting_restart, so the staged bundle can be applied again without a new
// download. The fields are set directly and not through record, so the download error in the state
// file is left as it is.
void abort_apply(const std::string& reason, const std::string& message) {
  std::lock_guard<std::mutex> lock(job_lock());
  std::optional<UpdateJobState>& job = current_job();
  if (!job || job->phase != "applying") return;
  job->phase = "awaiting_restart";
  job->reason = reason;
  job->error = message;
}

// Returns the first obstacle found, with a reason code and a message for the user. Apart from
// creating the updates folder it changes nothing.
PreflightResult run_preflight(const UpdaterContext& ctx, const Json& entry) {
  const auto refuse = [](std::string reason, std::string message) {
    return PreflightResult{.ok = false, .reason = std::move(reason), .message = std::move(message)};
  };
  if (!ctx.frozen) return refuse("dev", "開發環境不支援自動更新,請手動下載新版安裝。");
  std::error_code ec;
  // Links are resolved so that the bundle found is the real one on disk; if that fails, the path
  // is used as it was given.
  const stdfs::path exe = stdfs::weakly_canonical(ctx.executable, ec);
  const std::optional<stdfs::path> bundle = find_bundle_root(ec ? ctx.executable : exe);
  if (!bundle) return refuse("no_bundle", "找不到目前應用程式的安裝位置,無法自動更新,請手動下載新版安裝。");
  const std::string bundle_text = bundle->string();
  if (bundle_text.find("/Volumes/") != std::string::npos) {
    return refuse("volume",
                  "目前是直接從安裝映像(DMG)開啟的,請先把「Quorvia」拖進「應用程式」資料夾,再重新開啟後試一次。");
  }
  // macOS may run a downloaded application from a temporary read-only copy; replacing that copy
  // would leave the installed one unchanged.
  if (bundle_text.find("/AppTranslocation/") != std::string::npos) {
    return refuse("translocation",
                  "macOS 判定這是尚未受信任的臨時副本,請把「Quorvia」移到「應用程式」資料夾後重新開啟,再試一次。");
  }
  const stdfs::path install_parent = bundle->parent_path();
  // Swapping a bundle changes entries in its parent folder, so the permission that matters is the
  // parent's.
  if (!ctx.writable(install_parent)) {
    return refuse("not_writable", "目前的安裝位置(" + install_parent.string() +
                                      ")沒有寫入權限,請將應用程式移到有寫入權限的位置,或手動下載新版安裝。");
  }
  const Json& size_value = json::member(entry, "size");
  if (!size_value.is_number_integer() || size_value.get<long long>() <= 0) {
    return refuse("bad_manifest", "更新資訊不完整(缺少檔案大小),請稍後再試或手動下載。");
  }
  const std::uintmax_t size = size_value.get<std::uintmax_t>();
  // Twice the download (the image and its staged copy) and the margin; a sum too large to hold needs more room
  // than any disk has.
  std::uintmax_t required = 0;
  const bool overflow =
      __builtin_mul_overflow(size, 2, &required) || __builtin_add_overflow(required, kPreflightMarginBytes, &required);
  std::uintmax_t free_bytes = 0;
  try {
    // Measured at the installation only, although the download goes to the data folder; the device
    // comparison below makes sure both are on one volume.
    free_bytes = ctx.free_space(install_parent);
  } catch (const std::exception& e) {
    return refuse("disk_check_failed", std::string("無法檢查磁碟空間,請稍後再試:") + e.what());
  }
  if (overflow || free_bytes < required) {
    // Computed again in floating point because `required` does not hold the true sum after an
    // overflow. A 300 MiB image gives 600 MB plus the margin in the message.
    const double required_bytes = 2.0 * static_cast<double>(size) + static_cast<double>(kPreflightMarginBytes);
    const long long required_mb = std::llround(required_bytes / 1048576.0);
    return refuse("insufficient_space", "磁碟空間不足,更新需要約 " + std::to_string(required_mb) +
                                            " MB 可用空間,請清出空間後再試,或手動下載新版安裝。");
  }
  try {
    // Created before the comparison, since device_id throws for a path that does not exist. The
    // volumes must match because a rename cannot cross from one to another.
    fs::ensure_dir(ctx.data_dir / "updates");
    if (ctx.device_id(ctx.data_dir / "updates") != ctx.device_id(install_parent)) {
      return refuse("cross_volume",
                    "更新暫存位置與目前安裝位置不在同一個磁碟卷,此版本尚不支援跨磁碟卷更新,請手動下載新版安裝。");
    }
  } catch (const std::exception& e) {
    return refuse("disk_check_failed", std::string("無法檢查磁碟卷資訊,請稍後再試:") + e.what());
  }
  return {};
}

// Clears what an interrupted run left behind and keeps only the newest version folder. Exceptions
// are logged and swallowed, so a failed cleanup does not stop its caller.
void cleanup_orphaned_updates(const UpdaterContext& ctx) {
  try {
    const stdfs::path updates = ctx.data_dir / "updates";
    std::error_code ec;
    if (!stdfs::is_directory(updates, ec) || is_link_member(updates)) return;
    // Paths are gathered first and removed afterwards, so the folders do not change while they are
    // being listed.
    std::vector<stdfs::path> versions, parts, mounts;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(updates)) {
      if (!e.is_directory() || e.is_symlink()) continue;
      versions.push_back(e.path());
      for (const stdfs::directory_entry& inner : stdfs::directory_iterator(e.path())) {
        const std::string name = inner.path().filename().string();
        if (name.ends_with(".part") && !inner.is_directory()) parts.push_back(inner.path());
        if (name.starts_with("mnt-") && inner.is_directory() && !inner.is_symlink()) mounts.push_back(inner.path());
      }
    }
    // A partial file or mount folder is the only trace of the interruption, so the error is stored
    // before they are deleted; if storing it throws, they remain for the next attempt.
    if (!parts.empty() || !mounts.empty()) {
      record_download_error(ctx, "上次更新在下載完成前被中斷(可能是視窗被關閉),請再試一次。");
    }
    for (const stdfs::path& p : parts) {
      if (!stdfs::remove(p, ec) && ec)
        fetch_log().warning("清理孤兒 .part 失敗:" + p.string() + "(" + ec.message() + ")");
    }
    for (const stdfs::path& m : mounts) {
      try {
        // A failure is only logged because the image may no longer be attached, for instance after
        // a reboot; the empty folder is then removed below.
        detach_image(ctx, m, 1);
      } catch (const std::exception& e) {
        fetch_log().info("清理掛載點時 detach 失敗:" + m.string() + "(" + e.what() + ")");
      }
      remove_empty_mount(m);
    }
    // Newest first. A folder whose name is not a version counts as zero and sorts behind real
    // releases: 1.10.0, 1.9.0, junk.
    std::sort(versions.begin(), versions.end(), [](const stdfs::path& a, const stdfs::path& b) {
      return compare_versions(version_or_zero(a.filename().string()), version_or_zero(b.filename().string())) > 0;
    });
    // Starts at 1 to spare the newest folder.
    for (std::size_t i = 1; i < versions.size(); ++i) {
      stdfs::remove_all(versions[i], ec);
      if (ec) fetch_log().warning("清理過舊 updates 版本目錄失敗:" + versions[i].string() + "(" + ec.message() + ")");
    }
  } catch (const std::exception& e) {
    fetch_log().warning(std::string("啟動更新清理發生未預期錯誤(忽略):") + e.what());
  }
}

bool wait_update_job_idle(std::chrono::milliseconds timeout) { return job_threads().wait_ended(timeout); }

// Forgets the job without stopping its thread, whose later changes record() then drops. Wait with
// wait_update_job_idle first, or a new job could work on the same files as the old thread.
void reset_update_job() {
  std::lock_guard<std::mutex> lock(job_lock());
  current_job().reset();
}

}  // namespace quorvia::updater
