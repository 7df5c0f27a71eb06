// The step agent's answer: the next action inside the active skill's current step, with the slot values read from
// the conversation. Model answers are read leniently ("true", "6" pass); unknown keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/tools/tool_schema.h"

namespace quorvia::core {

// The knowledge search the step asks for. The turn engine clamps max_chunks and max_depth when it runs it.
struct KnowledgeQuery {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};

  std::string query;
  std::optional<std::string> reason;
  Json scope = Json::object();
  int max_chunks = 6;
  std::string query_type = "answer";
  std::optional<std::string> desired_evidence;
  int max_depth = 2;

  Json to_json() const;

  template <class V>
  void fields(V& v) {
    v("query", query, rec::required);
    v("reason", reason);
    v("scope", scope, rec::check(rec::json_object));
    v("max_chunks", max_chunks);
    v("query_type", query_type, rec::one_of({"answer", "policy_check", "tool_discovery", "skill_discovery"}));
    v("desired_evidence", desired_evidence);
    v("max_depth", max_depth);
  }
};

struct StepAgentResult {
  static constexpr rec::ReadRules kReadRules{.lenient_scalars = true};

  // None only until the step agent infers it; every result the agent returns carries one.
  std::optional<std::string> action;
  std::optional<std::string> reply;
  Json slot_updates = Json::object();
  std::optional<tools::ToolCall> tool_call;
  std::optional<KnowledgeQuery> knowledge_query;
  // Attached by the turn engine after a search; never asked of the model.
  std::vector<Json> knowledge_results;
  std::optional<std::string> next_step_id;
  bool is_step_completed = false;
  bool handoff = false;

  template <class V>
  void fields(V& v) {
    v("action", action,
      rec::one_of({"ask_user", "clarify", "reply", "advance", "call_tool", "query_knowledge", "handoff"}));
    v("reply", reply);
    v("slot_updates", slot_updates, rec::check(rec::json_object));
    v("tool_call", tool_call);
    v("knowledge_query", knowledge_query);
    v("knowledge_results", knowledge_results, rec::check(rec::json_objects));
    v("next_step_id", next_step_id);
    v("is_step_completed", is_step_completed);
    v("handoff", handoff);
  }

  Json to_json() const;
};

}  // namespace quorvia::core
