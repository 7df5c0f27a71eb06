// The size of the next batch of a long write, so that each of its commits holds the write lock for about a target
// time whatever its rows cost: rows of full-text indexed text cost far more than small ones, and one fixed count
// either holds the lock for a tenth of a second or makes thousands of commits. Each batch's measured time sets the
// next one's size, between a floor and a ceiling.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace quorvia::db {

class BatchPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTarget{40};

  explicit BatchPacer(std::size_t most = 512, std::size_t fewest = 16, std::chrono::milliseconds target = kTarget)
      : most_(most), fewest_(std::min(fewest, most)), target_(target), rows_(std::min<std::size_t>(64, most)) {
    rows_ = std::max(rows_, fewest_);
  }

  // The rows the next batch takes.
  std::size_t rows() const { return rows_; }

  // Reports a written batch of `rows` rows that took `took`; the next size aims at the target.
  void wrote(std::size_t rows, Clock::duration took) {
    if (rows == 0) return;
    const double seconds = std::chrono::duration<double>(took).count();
    const double target = std::chrono::duration<double>(target_).count();
    // A batch much faster than the target grows the next at most fourfold, so one lucky batch does not make
    // the next one hold the lock for long.
    const double fitted = seconds <= 0 ? static_cast<double>(rows) * 4 : static_cast<double>(rows) * target / seconds;
    const double bounded = std::min(fitted, static_cast<double>(rows_) * 4);
    rows_ = std::clamp(static_cast<std::size_t>(bounded), fewest_, most_);
  }

 private:
  std::size_t most_;
  std::size_t fewest_;
  std::chrono::milliseconds target_;
  std::size_t rows_;
};

}  // namespace quorvia::db
