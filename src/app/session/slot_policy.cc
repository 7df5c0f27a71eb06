/*
 * Copies a slot object key by key, leaving out the names that is_router_generated finds in the
 * fixed list.
 */
#include "app/session/slot_policy.h"

#include <algorithm>
#include <string>

#include "app/common/text.h"

namespace quorvia::session {
namespace {

bool is_router_generated(const std::string& key) {
  const std::string name = text::trim(key);
  return std::find(kRouterGeneratedMessageSlotKeys.begin(), kRouterGeneratedMessageSlotKeys.end(), name) !=
         kRouterGeneratedMessageSlotKeys.end();
}

}  // namespace

Json strip_router_generated_message_slots(const Json& slots) {
  Json out = Json::object();
  if (!slots.is_object()) return out;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    // Trimming serves the comparison alone: a kept key such as " city " is stored with its blanks.
    if (!is_router_generated(it.key())) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace quorvia::session
