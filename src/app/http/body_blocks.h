// The memory of large and chunked request bodies: blocks mapped from the system, a few kept back for the next
// bodies, and the blocks of one body while it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/bulk_text.h"

namespace quorvia::http {

// Body blocks given back lately, kept for the next bodies. A fresh block costs a page fault for each of its
// pages as the body is written into it and an unmapping when it is given back, each a change of the process's
// page tables that stalls the thread and interrupts the others; a flood of large bodies (refused at their cap,
// or taken whole) would pay that for every block of every body on the I/O threads. A few blocks are kept, and
// all go back to the system once none was asked for during an idle spell (drop_if_idle, from the server's
// watch), so the memory of a burst does not stay.
class BlockCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kBlock = 1024 * 1024;
  static constexpr std::size_t kMostKept = 16;
  static constexpr std::chrono::milliseconds kIdleDrop{1000};

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache();

  // A block of kBlock bytes; nullptr when the system has no memory for one.
  char* take();

  void give_back(char* block);

  // Unmaps the kept blocks when none was asked for since `idle` ago.
  void drop_if_idle(Clock::time_point now, std::chrono::milliseconds idle = kIdleDrop);

 private:
  std::mutex mutex_;
  std::vector<char*> kept_;
  Clock::time_point last_asked_{};
};

// The bytes of a large or chunked body while it arrives, in blocks of the server's BlockCache taken one at a
// time: no block is ever copied to grow the body (an I/O thread handles one read of a connection at a time, never
// a copy of a whole body), and the memory of a body refused half-way, as a flood's is, goes back to the cache or
// the system rather than to the allocator's free lists. The body is joined into one text on the worker that
// handles it, or, for a route that reads a large member where it lies, handed over as the blocks themselves,
// each given back once read.
class BodyBlocks : public json::PieceSource {
 public:
  static constexpr std::size_t kBlock = BlockCache::kBlock;

  explicit BodyBlocks(BlockCache& cache) : cache_(&cache) {}
  BodyBlocks(BodyBlocks&& other) noexcept
      : cache_(other.cache_), blocks_(std::exchange(other.blocks_, {})), used_(std::exchange(other.used_, 0)) {}
  BodyBlocks& operator=(BodyBlocks&&) = delete;
  BodyBlocks(const BodyBlocks&) = delete;
  BodyBlocks& operator=(const BodyBlocks&) = delete;
  ~BodyBlocks() override { release(); }

  std::size_t count() const override { return blocks_.size(); }
  std::string_view piece(std::size_t i) const override;
  void release_before(std::size_t i) override;
  std::size_t held_bytes() const override;
  std::size_t size() const { return used_; }

  bool empty() const { return blocks_.empty(); }
  std::size_t mapped() const { return blocks_.size() * kBlock; }
  // Room left in the last block (0: a block must be added first).
  std::size_t room() const { return mapped() - used_; }
  char* free_space() { return blocks_.back() + (used_ - (blocks_.size() - 1) * kBlock); }
  bool add_block();
  void commit(std::size_t bytes) { used_ += bytes; }

  // The whole body as one text; each block is given back once copied.
  std::string join();

  // Gives every block back: the body is dropped.
  void release();

 private:
  BlockCache* cache_;
  std::vector<char*> blocks_;
  std::size_t used_ = 0;
};

}  // namespace quorvia::http
