// The distilled card normaliser: whatever the model answered during distillation becomes a card that a chat turn
// can run to its end (reachable steps, a closing reply step, confirmations before tool calls, tool actions only for
// known or grounded tools, a full slot-filling policy, the fixed closing rules). Missing values come from the
// minimal fallback card of the request, which is also the last resort of the distillation chain.
#pragma once

#include <string>
#include <vector>

#include "app/common/json.h"
#include "app/skills/skill_schema.h"

namespace quorvia::skills {

// The answer (any JSON object; its `draft_skill` when that is an object) made a valid card, with compacted
// warnings and the retained tool suggestions. Throws SkillCardError for a card that cannot be made valid or an edge
// priority that is not a number.
SkillDistillResponse normalize_response(const Json& answer, const SkillDistillRequest& request);

// The minimal two-step card of a request: understand_request, then reply_result.
SkillCard fallback_card(const SkillDistillRequest& request);

// Warnings trimmed, blank ones dropped, known long forms shortened, repeats dropped (the first kept).
std::vector<std::string> compact_warnings(const std::vector<std::string>& warnings);

// The slot-filling policy every drafted card carries, for these sorted slot names.
Json default_slot_filling_policy(const std::vector<std::string>& target_info);

}  // namespace quorvia::skills
