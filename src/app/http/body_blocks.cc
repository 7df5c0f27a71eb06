// The blocks of request bodies: mapped and unmapped by the cache, taken and given back by each body.
#include "app/http/body_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::http {

// Frees just the blocks in kept_; those still out with a body are not tracked here, so bodies must
// end before their cache.
BlockCache::~BlockCache() {
  for (char* block : kept_) ::munmap(block, kBlock);
}

char* BlockCache::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stamped even when nothing is kept, so any demand postpones the idle drop.
    last_asked_ = Clock::now();
    if (!kept_.empty()) {
      char* block = kept_.back();
      kept_.pop_back();
      return block;
    }
  }
  // Mapping happens outside the lock, so other threads need not wait for the system call.
  void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

void BlockCache::give_back(char* block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() < kMostKept) {
      kept_.push_back(block);
      return;
    }
  }
  ::munmap(block, kBlock);
}

void BlockCache::drop_if_idle(Clock::time_point now, std::chrono::milliseconds idle) {
  std::vector<char*> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If a take came after `now` was read, the difference is negative and the blocks stay.
    if (kept_.empty() || now - last_asked_ < idle) return;
    dropped.swap(kept_);
  }
  for (char* block : dropped) ::munmap(block, kBlock);
}

std::string_view BodyBlocks::piece(std::size_t i) const {
  if (blocks_[i] == nullptr) return {};
  // With 2.5 MiB used, pieces 0 and 1 are full and piece 2 is 0.5 MiB.
  return {blocks_[i], std::min(kBlock, used_ - i * kBlock)};
}

void BodyBlocks::release_before(std::size_t i) {
  for (std::size_t j = 0; j < i && j < blocks_.size(); ++j) {
    // The slot stays as nullptr, which keeps later indexes valid and prevents a second return.
    if (blocks_[j] != nullptr) cache_->give_back(std::exchange(blocks_[j], nullptr));
  }
}

std::size_t BodyBlocks::held_bytes() const {
  return kBlock * static_cast<std::size_t>(std::count_if(blocks_.begin(), blocks_.end(),
                                                         [](const char* block) { return block != nullptr; }));
}

bool BodyBlocks::add_block() {
  char* block = cache_->take();
  if (block == nullptr) return false;
  blocks_.push_back(block);
  return true;
}

// Requires that no block was released before, since entries are copied without a null check.
std::string BodyBlocks::join() {
  std::string out;
  out.reserve(used_);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    out.append(blocks_[i], std::min(kBlock, used_ - i * kBlock));
    cache_->give_back(blocks_[i]);
  }
  blocks_.clear();
  used_ = 0;
  return out;
}

void BodyBlocks::release() {
  for (char* block : blocks_) {
    if (block != nullptr) cache_->give_back(block);
  }
  // Emptying the list makes a repeated call, such as the destructor's, harmless.
  blocks_.clear();
  used_ = 0;
}

}  // namespace quorvia::http
