// The process's allocator policy. The server's threads come and go with the load (a thread per chat turn, HTTP
// workers started on demand), and glibc would give most of them an arena of their own that keeps what they freed:
// after a burst the process holds far more than it uses. The policy bounds the arenas and maps large blocks on
// their own, so they go back to the system when freed; what the arenas still hold after a burst is handed back by
// release_free_memory(), which the server calls from a background thread (start_periodic_release).
#pragma once

#include <chrono>
#include <cstddef>

#include "app/common/process.h"

namespace quorvia::allocator {

// Sets the policy for the whole process; call once at start-up, before any other thread starts. Nothing happens
// with an allocator other than glibc's.
void apply_server_policy();

// Bytes the allocator holds free for reuse (what release_free_memory may hand back); 0 when it cannot tell.
std::size_t free_bytes_held();

// Gives the free pages that the allocator holds back to the system. It walks every arena: call it now and then,
// never per request.
void release_free_memory();

// The server's look at what is held free, and how much it lets lie before handing it back: a burst's leftovers go
// back within a second or so of its end, and a steady load does not pay for a release every time.
inline constexpr std::chrono::milliseconds RELEASE_PERIOD{1000};
inline constexpr std::size_t RELEASE_SLACK_BYTES = 8 * 1024 * 1024;

// Starts, with `start` (the runtime log's guarded start), the thread that, every `period`, calls
// release_free_memory() when more than `slack_bytes` are held free; nothing when it runs already.
// stop_periodic_release() ends it and waits for it.
void start_periodic_release(process::ThreadStarter start, std::chrono::milliseconds period = RELEASE_PERIOD,
                            std::size_t slack_bytes = RELEASE_SLACK_BYTES);
void stop_periodic_release();
bool periodic_release_running();

}  // namespace quorvia::allocator
