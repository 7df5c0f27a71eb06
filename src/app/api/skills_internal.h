// Pieces the two files of the skills router share.
#pragma once

#include <optional>

#include "app/api/skills.h"
#include "app/common/json.h"
#include "app/skills/skill_schema.h"

namespace quorvia::api {

// A stored content read as a card: keys a card does not know are dropped, the rest validated and the step ids
// repaired; none when it is still not a valid card.
std::optional<skills::SkillCard> stored_skill_card(const Json& content);

// The drafting routes (distil, rewrite, their streamed and job forms, job state, re-attachment and stop), added
// to the skills router after the file-text route.
void register_skill_drafting_routes(http::Router& router, const SkillApiOptions& options);

}  // namespace quorvia::api
