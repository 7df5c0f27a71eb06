#include "app/common/allocator.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>  // names the C library (__GLIBC__)
#include <mutex>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvia::allocator {

namespace {

#if defined(__GLIBC__)
// Threads share at most one arena per core, and never more than this many: few enough that memory freed by one
// thread is found again by the next, enough that fifty chat turns and their relays do not queue for one arena's
// lock. glibc's per-thread caches hold only a few small blocks, so with two arenas those threads spent most of
// their waits on the allocator's lock (parsing SQLite statements and schemas, building rows), and a burst of
// streamed turns took about twice as long to its first delta.
constexpr unsigned kMostArenas = 8;

int arena_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, kMostArenas));
}

// Blocks from this size are mapped on their own and unmapped when freed. A fixed value also stops glibc from
// raising the threshold after the first large block is freed, which would keep later large bodies in the arenas.
constexpr int kMapThreshold = 256 * 1024;
// No fast bins: a freed small block is merged with its free neighbours at once, as larger ones are. With them, the
// small blocks of thousands of chat turns, left unmerged among long-lived ones, kept the arenas growing by about
// 2 KB per turn for thousands of turns. The per-thread caches in front still serve the commonest small sizes
// without the arena; a cold burst of fifty streamed turns pays about 50 ms more to its first delta.
constexpr int kFastBinMax = 0;
// Free space at the top of an arena kept for the next allocations instead of returned at once.
constexpr int kTrimThreshold = 4 * 1024 * 1024;
// How far an arena's heap is opened for writing ahead of what it hands out: a thread's arena starts with this much, and
// the main arena grows by at least this much at a time. With glibc's 128 KB, the arenas that the first burst of fifty
// streamed turns creates grew one page per mprotect call, thousands of calls, each taking the process's address-space
// lock for writing, which holds up the other threads' mappings (large blocks are mapped on their own) and their page
// faults in that arena: that burst reached its first deltas about 25 ms later than with 4 MB. Pages opened and never
// touched are not resident, and an arena keeps at its top no more than it could before: a free top is cut back to this
// pad once it reaches the trim threshold, which is the same size. It keeps that much more often, though
// (release_free_memory leaves the tops of the threads' arenas alone): the server holds about 4 MB more after a burst of
// hostile clients.
constexpr int kTopPad = kTrimThreshold;
#endif

struct Releaser {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool requested = false;  // request_release() since the thread last looked
  std::thread thread;
};

Releaser& releaser() {
  static Releaser* r = new Releaser();  // never destroyed: the thread may still run while statics go
  return *r;
}

void run_releaser(Releaser& r, std::chrono::milliseconds period, std::size_t slack_bytes,
                  const std::function<void()>& before_look) {
  pthread_setname_np(pthread_self(), "mem-release");
  ReleasePolicy policy(slack_bytes);
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.wake.wait_for(lock, period, [&] { return r.stop || r.requested; });
    if (r.stop) return;
    const bool asked = std::exchange(r.requested, false);
    lock.unlock();
    if (before_look) before_look();
    const std::size_t held = free_bytes_held();
    if (asked) {
      if (held >= kQuietReleaseMinBytes) release_free_memory();
      policy.released(held);
    } else if (policy.release_now(held)) {
      release_free_memory();
    }
    lock.lock();
  }
}

}  // namespace

bool ReleasePolicy::release_now(std::size_t held) {
  const bool quiet = held == last_held_;
  last_held_ = held;
  if (held > slack_bytes_) {
    released_while_quiet_ = false;
    return true;
  }
  if (!quiet) {
    released_while_quiet_ = false;
    return false;
  }
  if (released_while_quiet_ || held < kQuietReleaseMinBytes) return false;
  released_while_quiet_ = true;
  return true;
}

void ReleasePolicy::released(std::size_t held) {
  last_held_ = held;
  released_while_quiet_ = true;
}

#if defined(__GLIBC__)

void apply_server_policy() {
  ::mallopt(M_ARENA_MAX, arena_count());
  ::mallopt(M_MXFAST, kFastBinMax);
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_TOP_PAD, kTopPad);
}

std::size_t free_bytes_held() { return ::mallinfo2().fordblks; }

std::size_t bytes_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

void release_free_memory() { ::malloc_trim(0); }

#else

void apply_server_policy() {}
std::size_t free_bytes_held() { return 0; }
std::size_t bytes_in_use() { return 0; }
void release_free_memory() {}

#endif

void start_periodic_release(process::ThreadStarter start, std::chrono::milliseconds period, std::size_t slack_bytes,
                            std::function<void()> before_look) {
  Releaser& r = releaser();
  std::lock_guard lock(r.mutex);
  if (r.thread.joinable()) return;
  r.stop = false;
  r.thread = start("mem-release", [&r, period, slack_bytes, look = std::move(before_look)] {
    run_releaser(r, period, slack_bytes, look);
  });
}

void stop_periodic_release() {
  Releaser& r = releaser();
  std::thread thread;
  {
    std::lock_guard lock(r.mutex);
    r.stop = true;
    thread = std::move(r.thread);
  }
  r.wake.notify_all();
  if (thread.joinable()) thread.join();
}

void run_on_passing_thread(process::ThreadStarter start, std::string name, std::function<void()> work) {
  std::thread thread = start(std::move(name), std::move(work));
  thread.join();
}

void request_release() {
  Releaser& r = releaser();
  {
    std::lock_guard lock(r.mutex);
    if (r.thread.joinable()) {
      r.requested = true;
      r.wake.notify_one();
      return;
    }
  }
  if (free_bytes_held() >= kQuietReleaseMinBytes) release_free_memory();
}

bool periodic_release_running() {
  Releaser& r = releaser();
  std::lock_guard lock(r.mutex);
  return r.thread.joinable();
}

}  // namespace quorvia::allocator
