/*
 * Turns the step answer and its knowledge query into JSON through rec::to_json.
 */
#include "app/core/step_result.h"

namespace quorvia::core {

Json KnowledgeQuery::to_json() const { return rec::to_json(*this); }

Json StepAgentResult::to_json() const { return rec::to_json(*this); }

}  // namespace quorvia::core
