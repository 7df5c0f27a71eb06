// The user side of a model request: a text, or a mapping. A stage payload (a mapping whose "_agent_stage" member
// is a mapping) carries the turn's conversation context as a shared object, never a copy: every stage call of a
// turn records its exchange into that one object, so later stages see what earlier ones asked and answered.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/common/json.h"

namespace quorvia::llm {

struct Payload {
  // A text, or a mapping. A mapping's own "conversation_context" member is ignored when `conversation_context`
  // is set.
  Json value = Json::object();
  // The caller's conversation context (a mapping: "messages", "metadata", the turn's stage-exchange list),
  // shared with every payload of the turn. Stage exchanges are recorded only into this object, never into a
  // context held inside `value` (that one is read, not written).
  std::shared_ptr<Json> conversation_context;
  // The turn's own context when `conversation_context` is a cut-down copy of it (a compaction rebuilt it to fit a
  // stage): the turn's stage-exchange list is read from and recorded into this object only, so every stage call of
  // a turn lands in one list whichever context it sent. Null: `conversation_context` holds the list.
  std::shared_ptr<Json> turn_context;

  Payload() = default;
  Payload(Json v) : value(std::move(v)) {}  // NOLINT: a plain JSON payload converts implicitly
  Payload(Json v, std::shared_ptr<Json> context) : value(std::move(v)), conversation_context(std::move(context)) {}
  Payload(const char* text) : value(std::string(text)) {}  // NOLINT
  Payload(std::string text) : value(std::move(text)) {}    // NOLINT

  bool is_stage_payload() const;
  // The context in force: `conversation_context`, else the mapping's own "conversation_context" member when it is
  // a mapping, else nullptr.
  const Json* context() const;
  // The object holding the turn's stage-exchange list: `turn_context`, else context(). Writable only through the
  // shared pointers (a context inside `value` is read, never written).
  const Json* exchange_context() const;
  Json* writable_exchange_context() const;
};

}  // namespace quorvia::llm
