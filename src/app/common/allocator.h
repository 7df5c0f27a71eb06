// The process's allocator policy. The server's threads come and go with the load (a thread per chat turn, HTTP
// workers started on demand), and glibc would give most of them an arena of their own that keeps what they freed:
// after a burst the process holds far more than it uses. The policy bounds the arenas and maps large blocks on
// their own, so they go back to the system when freed; what the arenas still hold after a burst is handed back by
// release_free_memory(), which the server calls from a background thread (start_periodic_release), and at once
// when a job that freed much asks for it (request_release).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "app/common/process.h"

namespace quorvia::allocator {

// Sets the policy for the whole process; call once at start-up, before any other thread starts. Nothing happens
// with an allocator other than glibc's.
void apply_server_policy();

// Bytes the allocator holds free for reuse (what release_free_memory may hand back); 0 when it cannot tell.
std::size_t free_bytes_held();
// Bytes the allocator has handed out and not got back (its per-thread caches count as handed out); 0 when it
// cannot tell.
std::size_t bytes_in_use();

// Gives the free pages that the allocator holds back to the system. It walks every arena: call it now and then,
// never per request.
void release_free_memory();

// The server's look at what is held free, and how much it lets lie before handing it back: a burst's leftovers go
// back within a second or so of its end, and a steady load does not pay for a release every time.
inline constexpr std::chrono::milliseconds kReleasePeriod{1000};
inline constexpr std::size_t kReleaseSlackBytes = 8 * 1024 * 1024;

// Below the slack, what an idle process holds free is handed back too, once: a server that stays quiet after
// start-up or after a small burst would otherwise keep up to the slack in pages nobody uses.
inline constexpr std::size_t kQuietReleaseMinBytes = 256 * 1024;

// The release thread's decision at each look, from the bytes held free then: yes whenever more than the slack is
// held; yes once when the figure stayed the same since the previous look (nothing allocated or freed meanwhile)
// and is at least kQuietReleaseMinBytes, and not again until it changes. A release asked for in between
// (released()) counts as that one: a quiet look at the figure it left does not walk the arenas again.
class ReleasePolicy {
 public:
  explicit ReleasePolicy(std::size_t slack_bytes) : slack_bytes_(slack_bytes) {}
  bool release_now(std::size_t held);
  void released(std::size_t held);

 private:
  std::size_t slack_bytes_;
  std::size_t last_held_ = static_cast<std::size_t>(-1);
  bool released_while_quiet_ = false;
};

// Starts, with `start` (the runtime log's guarded start), the thread that, every `period`, first calls `before_look`
// (when given: where the process frees what a quiet spell no longer needs, such as idle database connections) and
// then release_free_memory() when its ReleasePolicy says so; nothing when it runs already.
// stop_periodic_release() ends it and waits for it.
void start_periodic_release(process::ThreadStarter start, std::chrono::milliseconds period = kReleasePeriod,
                            std::size_t slack_bytes = kReleaseSlackBytes, std::function<void()> before_look = {});
void stop_periodic_release();
bool periodic_release_running();

// Runs `work` on a thread started with `start` and waits for it to end. For work that frees many blocks a burst left
// (closing its connections, copying its records together): a thread that stays keeps the last of the blocks it frees
// in its per-thread cache, where they count as in use and pin their pages of the arenas; a thread that ends hands
// them back to the arenas, whose free pages release_free_memory() then returns. Exceptions of `work` are the
// starter's to report (the runtime log's guarded start logs them).
void run_on_passing_thread(process::ThreadStarter start, std::string name, std::function<void()> work);

// From a job that has just freed much it will not soon need again (start-up's background preparation of the
// database): the release thread hands the free memory back now, not a quiet second or two later; when it holds
// less than kQuietReleaseMinBytes nothing is walked. With no release thread running the caller releases. Returns
// at once when the thread runs; asks made while it is busy are served by one release.
void request_release();

}  // namespace quorvia::allocator
