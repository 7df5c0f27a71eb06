/*
 * Carries log lines from the threads that log to one listener thread, which appends them to a
 * rotating file. Configuring builds file, queue and listener and publishes queue and listener in
 * one mutex-guarded state. Submitting copies the queue pointer out of that state and offers the
 * line after releasing the state's lock. Shut-down empties the state first, then puts an end
 * marker behind the waiting lines and joins the listener, which writes those lines before it meets
 * the marker. Once the listener runs, it alone touches the file object, which therefore has no
 * lock.
 */
#include "app/runtime_logging/runtime_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/common/fs.h"
#include "app/paths/paths.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::runtime_logging {

namespace stdfs = std::filesystem;

namespace {

// Counts over the whole process and is not reset by a new configuration, so a figure for one
// stretch needs two readings.
std::atomic<std::uint64_t> g_dropped{0};

// The end is a flag of its own, so no text of a record can be mistaken for it.
struct QueuedRecord {
  std::string line;
  bool end_marker = false;
};

// The bounded queue between application threads and the listener. offer() never waits: a full queue drops the
// new record. Only the end marker waits for room, so it is never lost.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  // A record that comes after the end marker is discarded uncounted; only a full queue raises the
  // counter.
  void offer(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      if (records_.size() >= capacity_) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      records_.push_back(QueuedRecord{std::move(line), false});
    }
    readable_.notify_one();
  }

  // Unpausing comes first: a paused listener takes nothing, so with a full queue the wait for room
  // would never end. The lock is held from the end of that wait until closed_ is set, so no record
  // can land behind the marker.
  void put_end_marker() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      paused_ = false;
      readable_.notify_all();
      room_.wait(lock, [&] { return records_.size() < capacity_; });
      records_.push_back(QueuedRecord{std::string(), true});
      closed_ = true;
    }
    readable_.notify_one();
  }

  QueuedRecord take() {
    QueuedRecord record;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      readable_.wait(lock, [&] { return !paused_ && !records_.empty(); });
      record = std::move(records_.front());
      records_.pop_front();
    }
    room_.notify_one();
    return record;
  }

  void set_paused(bool paused) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = paused;
    }
    readable_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable room_;
  std::deque<QueuedRecord> records_;
  std::size_t capacity_;
  bool paused_ = false;
  bool closed_ = false;
};

// The log file, owned by the listener thread. Failures of writes and rotation stay here: a record that cannot be
// written is lost, the application never hears of it.
class RotatingFile {
 public:
  // The first open runs on the constructing thread, so a bad path reaches the caller as an
  // exception before a listener exists.
  RotatingFile(stdfs::path path, std::uintmax_t max_bytes, int backup_count)
      : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    if (!reopen()) {
      throw std::system_error(errno, std::generic_category(), "cannot open runtime log " + path_.string());
    }
  }

  // Nothing here adds a line break, so the line must bring its own. While the file cannot be
  // opened, each further record tries again.
  void write(std::string_view line) {
    if (!fd_.valid() && !reopen()) return;
    // Rotating at "equal" as well keeps a file below the limit: with a limit of 400 and 350 bytes
    // written, a line of 50 already goes to a new file. An empty file is never rotated, so a line
    // longer than the limit is still written, alone.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rollover();
    if (!fd_.valid()) return;
    size_ += fs::write_fully(fd_.get(), line);
  }

 private:
  // Text from an earlier run is kept and counts towards the limit: a file of 300 bytes starts with
  // size_ at 300.
  bool reopen() {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_.valid()) return false;
    struct stat st {};
    size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return true;
  }

  stdfs::path backup(int index) const { return stdfs::path(path_.string() + "." + std::to_string(index)); }

  // tavrin.log.N-1 -> .N, ..., tavrin.log -> .1; the oldest backup is replaced.
  void rollover() {
    fd_.reset();
    std::error_code ec;
    if (backup_count_ > 0) {
      // Counts down so that each target has already moved on: with five backups .4 goes to .5
      // first and .1 to .2 last, which frees .1 for the current file. Counting up would replace .2
      // before it had moved.
      for (int i = backup_count_ - 1; i >= 1; --i) {
        if (stdfs::exists(backup(i), ec)) {
          stdfs::remove(backup(i + 1), ec);
          stdfs::rename(backup(i), backup(i + 1), ec);
        }
      }
      stdfs::remove(backup(1), ec);
      stdfs::rename(path_, backup(1), ec);
    } else {
      stdfs::resize_file(path_, 0, ec);
    }
    reopen();
  }

  stdfs::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  fs::UniqueFd fd_;
  std::uintmax_t size_ = 0;
};

// The one configuration of the process. Configuration and shut-down run on the launcher's main thread; the mutex
// keeps loggers of other threads from seeing a half-made set.
struct RuntimeLogState {
  std::mutex mutex;
  std::shared_ptr<RecordQueue> queue;
  std::thread listener;
  stdfs::path path;  // empty while not configured
};

RuntimeLogState& runtime_log_state() {
  static RuntimeLogState& s = *new RuntimeLogState;  // never destroyed: loggers may run during static destruction
  return s;
}

void run_listener(const std::shared_ptr<RecordQueue>& queue, const std::shared_ptr<RotatingFile>& file) {
  for (;;) {
    QueuedRecord record = queue->take();
    if (record.end_marker) return;
    file->write(record.line);
  }
}

// A windowed program may start without stdout or stderr; later writes must not fail, so /dev/null stands in.
void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0) continue;
    // open() returns the lowest free descriptor. If only 1 was closed, it returns 1 itself, which
    // must stay open; if 0 was closed too, it returns 0, which is copied onto 1 and closed.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

std::string runtime_version() {
#if defined(__clang__)
  std::string version = std::string("clang-") + __clang_version__;
#elif defined(__GNUC__)
  std::string version = std::string("gcc-") + __VERSION__;
#else
  std::string version = "unknown";
#endif
  // The start line separates its fields by spaces, so the version must not contain one.
  for (char& c : version) {
    if (c == ' ') c = '_';
  }
  return version;
}

void write_start_line() {
  struct utsname names {};
  std::string platform = "unknown";
  std::string release = "unknown";
  if (::uname(&names) == 0) {
    platform = names.sysname;
    release = names.release;
  }
  runtime_log().info("Runtime started platform=" + platform + " release=" + release + " runtime=" + runtime_version() +
                     " frozen=" + (paths::is_frozen() ? "True" : "False") + " pid=" + std::to_string(::getpid()));
}

void register_shutdown_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { shutdown_runtime_logging(); }); });
}

}  // namespace

bool is_runtime_logger_name(std::string_view name) {
  for (std::string_view runtime_name : kRuntimeLoggerNames) {
    if (name == runtime_name) return true;
  }
  return false;
}

stdfs::path runtime_log_path() { return runtime_log_path(paths::user_data_dir()); }

stdfs::path runtime_log_path(const stdfs::path& data_dir) { return data_dir / "logs" / kLogFileName; }

stdfs::path configure_runtime_logging() { return configure_runtime_logging(paths::user_data_dir()); }

stdfs::path configure_runtime_logging(const stdfs::path& data_dir, const RuntimeLogOptions& options) {
  stdfs::path path = runtime_log_path(data_dir);
  fs::ensure_dir(path.parent_path());
  // An absolute path makes the comparison below independent of how the folder was spelled, and a
  // later rotation finds the file even if the working directory has changed.
  path = stdfs::absolute(path);

  RuntimeLogState& s = runtime_log_state();
  bool configured_here;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    configured_here = s.queue != nullptr && s.path == path;
  }
  if (!configured_here) {
    // Called without the lock, because shut-down takes the same non-recursive mutex. If opening
    // the new file then throws, the log stays unconfigured.
    shutdown_runtime_logging();
    auto file = std::make_shared<RotatingFile>(path, options.max_bytes, options.backup_count);
    auto queue = std::make_shared<RecordQueue>(options.queue_capacity);
    // The lambda holds its own shared pointers, so queue and file outlive the state for as long as
    // the listener runs.
    std::thread listener = start_thread("tavrin-log", [queue, file] { run_listener(queue, file); });
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queue = std::move(queue);
    s.listener = std::move(listener);
    s.path = path;
  }
  register_shutdown_at_exit();
  ensure_standard_streams();
  install_crash_hooks();
  write_start_line();
  return path;
}

void shutdown_runtime_logging() {
  RuntimeLogState& s = runtime_log_state();
  std::shared_ptr<RecordQueue> queue;
  std::thread listener;
  {
    // Only the hand-over happens under the lock. Joining while holding it would block each thread
    // that logs until the disk work was done.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path.clear();
    queue = std::move(s.queue);
    s.queue.reset();
    listener = std::move(s.listener);
  }
  if (queue == nullptr) return;
  if (listener.get_id() == std::this_thread::get_id()) {
    // A crash on the listener itself: nobody is left to drain the queue, so let the thread run out.
    listener.detach();
    return;
  }
  queue->put_end_marker();
  if (listener.joinable()) listener.join();
}

std::uint64_t dropped_record_count() { return g_dropped.load(); }

bool submit_runtime_record(std::string line) {
  std::shared_ptr<RecordQueue> queue;
  {
    RuntimeLogState& s = runtime_log_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The copy keeps the queue alive if shut-down runs between here and offer(); the closed queue
    // then discards the line.
    queue = s.queue;
  }
  if (queue == nullptr) return false;
  queue->offer(std::move(line));
  return true;
}

void pause_listener_for_tests() {
  RuntimeLogState& s = runtime_log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.queue != nullptr) s.queue->set_paused(true);
}

void resume_listener_for_tests() {
  RuntimeLogState& s = runtime_log_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.queue != nullptr) s.queue->set_paused(false);
}

}  // namespace quorvia::runtime_logging
