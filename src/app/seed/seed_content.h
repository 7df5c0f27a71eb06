// The content the demo seed writes, compiled into the program so that no missing file can stop a start: the five
// demo skill cards (as written, before their graphs are completed), the five demo HTTP tools and the tools of the
// two demo MCP servers.
#pragma once

#include "app/common/json.h"

namespace quorvia::seed {

// {"skills": [card, ...], "tools": [{name, display_name, description, bucket, path, input_schema, output_schema,
// allowed_skills}, ...], "mcp_tools": {server name: [{name (the leaf), display_name, description, input_schema,
// output_schema, allowed_skills}, ...]}}. The cards' response rules end with the adaptive-flow rule.
const Json& demo_seed_content();

}  // namespace quorvia::seed
