/*
 * Threads claim block numbers from a shared atomic counter until none are left or an item throws;
 * the caller runs the same loop as its helpers, then joins them and rethrows the first exception.
 */
#include "app/knowledge/parallel_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::knowledge {

void parallel_for(std::size_t count, bool spread, const std::function<void(std::size_t)>& work,
                  std::size_t block_size) {
  const std::size_t kBlock = std::max<std::size_t>(block_size, 1);
  // Rounds up: 130 items in blocks of 64 give 193 / 64 = 3 blocks, hence at most 2 helpers.
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  const std::size_t helpers =
      spread ? std::min<std::size_t>({kIngestWorkThreads - 1, blocks > 0 ? blocks - 1 : 0,
                                      std::max<unsigned>(std::thread::hardware_concurrency(), 1) - 1})
             : 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  const auto drain = [&] {
    try {
      // The flag is read only between blocks, so other threads still finish the block they hold.
      for (std::size_t block = next++; block < blocks && !failed; block = next++) {
        const std::size_t end = std::min(count, (block + 1) * kBlock);
        for (std::size_t i = block * kBlock; i < end; ++i) work(i);
      }
    } catch (...) {
      std::lock_guard guard(error_lock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  // Reserved room keeps push_back from reallocating, and so from throwing with a running thread in
  // hand.
  threads.reserve(helpers);
  try {
    for (std::size_t t = 0; t < helpers; ++t) threads.push_back(runtime_logging::start_thread("quorvia-ingest", drain));
  } catch (...) {
    // Without more threads the caller's does all of the work.
  }
  drain();
  // Helpers use this frame's locals by reference, so they must end first; afterwards error needs
  // no lock.
  for (std::thread& thread : threads) thread.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvia::knowledge
