// What drafting shows the model of the tenant's tools, and what it makes of the tools the model names back.
// The catalogue is a ranked, size-bounded projection of the available tools for a distillation input; a tool
// mention is tied to an existing tool, offered as a grounded new candidate, or refused with a reason; and tool
// actions that name no known tool are removed from steps. Nothing here holds state.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/skills/skill_schema.h"

namespace quorvia::skills {

inline constexpr std::size_t kModelToolLimit = 48;
inline constexpr std::size_t kModelToolCatalogCharLimit = 12000;
inline constexpr std::size_t kModelToolDescriptionCharLimit = 240;
inline constexpr std::size_t kModelToolParameterLimit = 12;
inline constexpr std::size_t kModelToolDisplayNameCharLimit = 120;
inline constexpr std::size_t kModelToolParameterTypeCharLimit = 32;
inline constexpr std::size_t kModelToolParameterDescriptionCharLimit = 100;
inline constexpr std::size_t kModelToolEnumLimit = 8;
// Conversation items of an edit that take part in grounding and in the editor's payload.
inline constexpr std::size_t kConversationItemLimit = 12;

// Lower-cased ASCII word runs (letters, digits, "_") of at least 2 characters, and every 2- and 3-character
// substring of each run of at least two CJK ideographs.
std::set<std::string> relevance_terms(std::string_view text);

// The value as text (null as empty), white-space runs collapsed to one blank, trimmed, cut to `limit` characters.
std::string limited_text(const Json& value, std::size_t limit);

// A tool's input schema cut down for the model: required properties first, at most 12, short types and
// descriptions, at most 8 enum values. Anything but an object gives {}.
Json compact_tool_input_schema(const Json& schema);

// The catalogue of one distillation: entries ranked by relevance to the source text, at most 48 and at most
// 12,000 characters of compact JSON (the first entry always enters; the walk ends at the first refusal).
std::vector<Json> compact_available_tools(const std::vector<Json>& tools, std::string_view source_text);

// The forms under which a URL or path may occur in a source text, longest first.
std::vector<std::string> url_candidates(std::string_view text);
// A tool name made from a URL's shortest candidate: /api/mock/orders/query gives api.mock.orders.query.
std::string tool_name_from_url(std::string_view url);

// The text that a new tool's URL must occur in: the request's own texts, for an edit also the current card and
// the last conversation items.
std::string grounding_text(const SkillDistillRequest& request);
std::string grounding_text(const SkillRewriteRequest& request);
bool url_is_grounded(std::string_view url, std::string_view grounding);

// What a mention is resolved against: the request's available tools and its grounding text.
struct ToolContext {
  std::vector<Json> available_tools;
  std::string grounding;
};
ToolContext tool_context(const SkillDistillRequest& request);
ToolContext tool_context(const SkillRewriteRequest& request);

// The mention list of a model answer: its `tool_mentions` when that is a list, else its `tool_suggestions`.
Json answer_mentions(const Json& answer);

// One mention resolved; nullopt for a mention that matches no tool and has no name, display name or URL.
std::optional<ToolSuggestion> tool_mention_to_resolution(const Json& mention, const ToolContext& context);
// Every object of `value` resolved in order, a resolution kept only when its name is new.
std::vector<ToolSuggestion> normalize_tool_suggestions(const Json& value, const ToolContext& context);
// The names that tool actions may use beyond the available tools: name and matched name of every suggestion
// that is existing or a new candidate.
std::set<std::string> tool_action_names_from_suggestions(const std::vector<ToolSuggestion>& suggestions);
// The suggestions that an answer keeps (existing and new candidates), in order.
std::vector<ToolSuggestion> retained_suggestions(const std::vector<ToolSuggestion>& suggestions);

struct CleanedSteps {
  Json steps = Json::array();              // copies of the step objects
  std::vector<std::string> missing_names;  // in order of first appearance, non-empty only
};
// Drops every `call_tool:NAME` action whose trimmed NAME is neither the trimmed name of an available tool nor a
// retained name; other actions (the bare call_tool included) stay, as text.
CleanedSteps remove_unknown_tool_actions(const Json& steps, const std::vector<Json>& available_tools,
                                         const std::set<std::string>& retained_names);

// One warning for each incomplete suggestion.
std::vector<std::string> tool_resolution_warnings(const std::vector<ToolSuggestion>& suggestions);

}  // namespace quorvia::skills
