/*
 * Tells stage payloads from other ones and picks the context object in force; the pointers handed
 * out stay owned by the payload or its shared contexts.
 */
#include "app/llm/payload.h"

#include "app/llm/stage_protocol.h"

namespace quorvia::llm {

bool Payload::is_stage_payload() const {
  if (!value.is_object()) return false;
  const auto it = value.find(kStageProtocolKey);
  return it != value.end() && it->is_object();
}

const Json* Payload::context() const {
  if (conversation_context != nullptr) return conversation_context.get();
  if (!value.is_object()) return nullptr;
  const auto it = value.find("conversation_context");
  if (it == value.end() || !it->is_object()) return nullptr;
  return &*it;
}

const Json* Payload::exchange_context() const {
  if (turn_context != nullptr) return turn_context.get();
  return context();
}

// With neither shared pointer set this is null, and record_stage_exchange() then records nothing.
Json* Payload::writable_exchange_context() const {
  if (turn_context != nullptr) return turn_context.get();
  return conversation_context.get();
}

}  // namespace quorvia::llm
