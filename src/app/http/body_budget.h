// The memory budget of request bodies: what all connections together may hold of bodies at once, and what one
// request holds of it while it is read and handled.
#pragma once

#include <atomic>
#include <cstddef>

namespace quorvia::http {

// Counts the body bytes held in memory by all connections together.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What one request holds of the budget, given back when the request is done with.
class BudgetHold {
 public:
  explicit BudgetHold(BodyBudget& budget) : budget_(&budget) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold();
  bool grow_to(std::size_t bytes);

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace quorvia::http
