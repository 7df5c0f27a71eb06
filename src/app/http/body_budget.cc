// The body budget of the server: its count of the body bytes held, and a request's hold on it.
#include "app/http/body_budget.h"

#include <cstddef>

namespace quorvia::http {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

BudgetHold::~BudgetHold() {
  if (held_ > 0) budget_->give_back(held_);
}

bool BudgetHold::grow_to(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

}  // namespace quorvia::http
