/*
 * Ranks and trims the tool list that a model is shown, then turns the tools the model names back
 * into suggestions. On the way out, compact_available_tools scores the named tools against the
 * source text and shortens their entries. On the way back, answer_mentions picks the list, and
 * normalize_tool_suggestions resolves its objects against a ToolContext built from the request.
 * The resulting status decides the rest: names of existing tools and new candidates feed
 * remove_unknown_tool_actions, while incomplete suggestions end as warnings. Tool matching,
 * grounding and derived names all build on url_candidates.
 */
#include "app/skills/tool_catalogue.h"

#include <algorithm>
#include <utility>

#include "app/common/text.h"
#include "app/common/url.h"

namespace quorvia::skills {

namespace {

// ASCII only, so any other letter ends a word run: "café" yields the term "caf".
bool is_word_char(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
}

// The trimmed text of a member that is a non-blank text, else nullopt.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json& value = json::member(object, key);
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = text::trim(value.get<std::string>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A blank or non-text primary member counts as absent, so {"name": " ", "inferred_name": "lookup"}
// gives "lookup".
std::optional<std::string> first_text_member(const Json& object, std::string_view key, std::string_view fallback) {
  if (auto value = text_member(object, key)) return value;
  return text_member(object, fallback);
}

// The one form in which tool names are compared here. Deduplication, matching and the known-name
// set all use it, so " order.query " and "order.query" are the same tool.
std::string trimmed_name(const Json& tool) { return text::trim(json::value_text(json::member(tool, "name"))); }

// Numbers and booleans are not empty, so a false or 0 would survive the filter in catalogue_entry.
bool is_empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

// Builds the full entry first and then copies over the members that carry something, which spares
// catalogue space. A schema that is not an object compacts to {} and disappears here, while an
// empty object schema compacts to {"type": "object"} and stays.
Json catalogue_entry(const Json& tool) {
  Json entry = Json::object();
  entry["name"] = trimmed_name(tool);
  entry["display_name"] = limited_text(json::member(tool, "display_name"), kModelToolDisplayNameCharLimit);
  entry["description"] = limited_text(json::member(tool, "description"), kModelToolDescriptionCharLimit);
  entry["input_schema"] = compact_tool_input_schema(json::member(tool, "input_schema"));
  if (json::is_true(tool, "requires_confirmation")) entry["requires_confirmation"] = true;
  Json kept = Json::object();
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!is_empty_value(it.value())) kept[it.key()] = it.value();
  }
  return kept;
}

// One point for each distinct term shared with the source, plus 20 for the whole name and 20 for
// the whole display name. relevance_terms returns a set, so repeating a word in a description
// gains nothing. The bucket counts towards the score although catalogue_entry does not show it.
int catalogue_score(const Json& tool, const std::set<std::string>& source_terms, const std::string& lowered_source) {
  std::string joined;
  for (const char* key : {"name", "display_name", "description", "bucket"}) {
    if (!joined.empty()) joined += ' ';
    joined += json::value_text(json::member(tool, key));
  }
  int score = 0;
  for (const std::string& term : relevance_terms(joined)) score += source_terms.count(term) ? 1 : 0;
  const std::string name = text::to_lower(trimmed_name(tool));
  // Both sides are lower-cased before this substring search. The terms alone cannot reward a
  // dotted name as a whole, because "refund.apply" splits into "refund" and "apply": a source
  // holding it scores 2 + 20 = 22.
  if (!name.empty() && lowered_source.find(name) != std::string::npos) score += 20;
  const std::string display = text::to_lower(text::trim(json::value_text(json::member(tool, "display_name"))));
  if (!display.empty() && lowered_source.find(display) != std::string::npos) score += 20;
  return score;
}

// Text made of slashes alone becomes empty, which lets url_candidates measure how much of a path
// is real content.
std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The path of an address (as the HTTP client reads it); of any other text, the part before a query or fragment.
std::string url_path(std::string_view text) {
  if (const std::optional<url::Address> address = url::parse_address(text)) return address->path;
  // With neither mark present, find_first_of gives npos and substr takes the whole text.
  return std::string(text.substr(0, text.find_first_of("?#")));
}

// Peels quotes, brackets and punctuation off both ends until a full pass over the marks changes
// nothing. Repeating is needed because marks nest in any order: for a URL followed by "`，" the
// first pass meets the backtick before the comma is gone, so the backtick falls in the second
// pass.
std::string strip_url_decoration(std::string_view text) {
  static const std::vector<std::string> kStrip = {"`", "'", "\"", "<", ">", "，", "。", "；", ";", ","};
  std::string s = text::trim(text);
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (const std::string& mark : kStrip) {
      if (s.starts_with(mark)) {
        // Some marks take several bytes in UTF-8, so the whole mark is erased and not a single
        // char.
        s.erase(0, mark.size());
        changed = true;
      }
      if (s.ends_with(mark) && !s.empty()) {
        s.erase(s.size() - mark.size());
        changed = true;
      }
    }
  }
  return s;
}

// Anything outside the five verbs, a missing method included, becomes POST. The comparison is
// exact after upper-casing; the callers pass values that text_member has already trimmed.
std::string normalised_method(const std::optional<std::string>& value) {
  const std::string upper = text::ascii_upper(value.value_or(""));
  for (const char* verb : {"GET", "PUT", "POST", "PATCH", "DELETE"}) {
    if (upper == verb) return upper;
  }
  return "POST";
}

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

// A model's mention after reading. The text fields are trimmed and non-blank or unset, so testing
// the optional is enough; the Json fields are taken over unchecked and have to be tested for being
// objects before use.
struct Mention {
  std::optional<std::string> name, display_name, description, url, method, source_excerpt, reason;
  Json input_schema, output_schema, sample_arguments, probe_result;
};

// "purpose" stands in for both a missing description and a missing reason, so one text can fill
// the two fields.
Mention read_mention(const Json& object) {
  Mention m;
  m.name = first_text_member(object, "name", "inferred_name");
  m.display_name = first_text_member(object, "display_name", "label");
  m.description = first_text_member(object, "description", "purpose");
  m.url = text_member(object, "url");
  m.method = text_member(object, "method");
  m.source_excerpt = text_member(object, "source_excerpt");
  m.reason = first_text_member(object, "reason", "purpose");
  m.input_schema = json::member(object, "input_schema");
  m.output_schema = json::member(object, "output_schema");
  m.sample_arguments = json::member(object, "sample_arguments");
  m.probe_result = json::member(object, "probe_result");
  return m;
}

bool share_candidate(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// Returns the first tool in list order that agrees by exact name or by a shared URL form, so an
// earlier URL match wins over a later name match. The pointer refers into `tools` and is valid as
// long as that vector is alive and unchanged.
const Json* matching_tool(const Mention& mention, const std::vector<Json>& tools) {
  // A mention without a URL gives an empty candidate list, which shares nothing with any tool, so
  // it can match by name alone.
  const std::vector<std::string> mention_urls = url_candidates(mention.url.value_or(""));
  for (const Json& tool : tools) {
    if (!tool.is_object()) continue;
    const std::string name = trimmed_name(tool);
    if (!name.empty() && mention.name && *mention.name == name) return &tool;
    const std::string url = text::trim(json::value_text(json::member(tool, "url")));
    if (!url.empty() && share_candidate(url_candidates(url), mention_urls)) return &tool;
  }
  return nullptr;
}

// The configured tool takes precedence over the mention, which fills gaps in name, display name,
// description, method and URL. The schemas come from the tool alone, even when the mention brings
// its own; sample arguments, probe result and excerpt come from the mention.
ToolSuggestion existing_suggestion(const Mention& mention, const Json& tool) {
  ToolSuggestion s;
  const std::string tool_name = trimmed_name(tool);
  // A tool matched by its URL may have no name of its own, hence the fallback to the mention's.
  s.name = tool_name.empty() ? mention.name.value_or("") : tool_name;
  const std::optional<std::string> tool_display = text_member(tool, "display_name");
  s.display_name = tool_display ? tool_display : mention.display_name ? mention.display_name : s.name;
  const std::optional<std::string> tool_description = text_member(tool, "description");
  s.description = tool_description ? tool_description : mention.description;
  const std::optional<std::string> tool_method = text_member(tool, "method");
  s.method = normalised_method(tool_method ? tool_method : mention.method);
  s.url = text_member(tool, "url").value_or(mention.url.value_or(""));
  s.input_schema = json::object_or_empty(json::member(tool, "input_schema"));
  s.output_schema = json::object_or_empty(json::member(tool, "output_schema"));
  s.sample_arguments = json::object_or_empty(mention.sample_arguments);
  if (mention.probe_result.is_object()) s.probe_result = mention.probe_result;
  s.source_excerpt = mention.source_excerpt;
  s.reason = "已匹配到现有工具配置。";
  s.resolution_status = "existing";
  const Json& id = json::member(tool, "id");
  if (!id.is_null()) s.matched_tool_id = json::value_text(id);
  s.matched_tool_name = s.name;
  s.matched_tool_display_name = tool_display;
  return s;
}

}  // namespace

std::set<std::string> relevance_terms(std::string_view text) {
  std::set<std::string> terms;
  // Working on code points keeps the run lengths and substrings below in characters; on UTF-8
  // bytes a CJK character would be cut apart.
  const std::u32string chars = text::to_u32(text::to_lower(text));
  std::size_t i = 0;
  while (i < chars.size()) {
    std::size_t j = i;
    if (is_word_char(chars[i])) {
      while (j < chars.size() && is_word_char(chars[j])) ++j;
      if (j - i >= 2) terms.insert(text::from_u32(chars.substr(i, j - i)));
    } else if (text::is_cjk(chars[i])) {
      while (j < chars.size() && text::is_cjk(chars[j])) ++j;
      // Each start k gives a pair and a triple where they still fit before j. A run of four gives
      // three pairs and two triples, and a single ideograph gives nothing.
      for (std::size_t k = i; j - i >= 2 && k < j; ++k) {
        if (k + 2 <= j) terms.insert(text::from_u32(chars.substr(k, 2)));
        if (k + 3 <= j) terms.insert(text::from_u32(chars.substr(k, 3)));
      }
    } else {
      // A separator has to be stepped over here, since otherwise j would equal i and the loop
      // would never advance.
      ++j;
    }
    i = j;
  }
  return terms;
}

std::string limited_text(const Json& value, std::size_t limit) {
  // Collapsing comes before the cut so that runs of white space do not use up the limit.
  return text::head(text::collapse_whitespace(json::value_text(value)), limit);
}

// Collects names with the required ones first, cuts that list, and then builds both outputs from
// what is left. Required names are deduplicated and blank ones dropped.
Json compact_tool_input_schema(const Json& schema) {
  if (!schema.is_object()) return Json::object();
  const Json& properties = json::member(schema, "properties");
  std::vector<std::string> required;
  const Json& required_list = json::member(schema, "required");
  if (required_list.is_array()) {
    for (const Json& item : required_list) {
      std::string name = json::value_text(item);
      if (!text::is_blank(name) && std::find(required.begin(), required.end(), name) == required.end()) {
        required.push_back(std::move(name));
      }
    }
  }
  std::vector<std::string> names = required;
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      if (std::find(names.begin(), names.end(), it.key()) == names.end()) names.push_back(it.key());
    }
  }
  // The cut falls on the optional properties first. With more than 12 required names, the surplus
  // required ones are lost too.
  if (names.size() > kModelToolParameterLimit) names.resize(kModelToolParameterLimit);

  Json kept_properties = Json::object();
  Json kept_required = Json::array();
  for (const std::string& name : names) {
    const Json& property = json::member(properties, name);
    Json compact = Json::object();
    const std::string type = limited_text(json::member(property, "type"), kModelToolParameterTypeCharLimit);
    if (!type.empty()) compact["type"] = type;
    const std::string description =
        limited_text(json::member(property, "description"), kModelToolParameterDescriptionCharLimit);
    if (!description.empty()) compact["description"] = description;
    const Json& values = json::member(property, "enum");
    if (values.is_array() && !values.empty()) {
      Json first = Json::array();
      for (std::size_t i = 0; i < values.size() && i < kModelToolEnumLimit; ++i) first.push_back(values[i]);
      compact["enum"] = std::move(first);
    }
    // A required name without a definition is still listed, with {} as its property.
    kept_properties[name] = std::move(compact);
    // Taking required from the names that survived the cut means that it cannot mention a property
    // missing from the output.
    if (std::find(required.begin(), required.end(), name) != required.end()) kept_required.push_back(name);
  }
  Json out = {{"type", "object"}};
  if (!kept_properties.empty()) out["properties"] = std::move(kept_properties);
  if (!kept_required.empty()) out["required"] = std::move(kept_required);
  return out;
}

std::vector<Json> compact_available_tools(const std::vector<Json>& tools, std::string_view source_text) {
  const std::set<std::string> source_terms = relevance_terms(source_text);
  const std::string lowered_source = text::to_lower(source_text);
  struct Ranked {
    Json entry;
    int score;
  };
  std::vector<Ranked> ranked;
  std::set<std::string> seen;
  for (const Json& tool : tools) {
    if (!tool.is_object()) continue;
    const std::string name = trimmed_name(tool);
    // The first tool of a name stands even if a later one would score higher; nameless tools are
    // passed over.
    if (name.empty() || !seen.insert(name).second) continue;
    ranked.push_back({catalogue_entry(tool), catalogue_score(tool, source_terms, lowered_source)});
  }
  // Stability matters: tools of equal score keep the order of the input list.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });

  std::vector<Json> catalogue;
  std::size_t total = 0;
  for (Ranked& item : ranked) {
    if (catalogue.size() >= kModelToolLimit) break;
    const std::size_t length = text::length(json::dump_compact(item.entry));
    // The walk stops instead of trying smaller entries further down, so the result is an unbroken
    // prefix of the ranking. The total counts the entries' own JSON, without separators between
    // them.
    if (!catalogue.empty() && total + length > kModelToolCatalogCharLimit) break;
    total += length;
    catalogue.push_back(std::move(item.entry));
  }
  return catalogue;
}

std::vector<std::string> url_candidates(std::string_view text) {
  const std::string stripped = strip_url_decoration(text);
  if (stripped.empty()) return {};
  std::vector<std::string> raw = {stripped};
  const bool is_path = stripped.starts_with("/");
  // A query, fragment or trailing slash may differ between the model's spelling and the text, so
  // the bare path is a form of its own. A lone "/" is left as it is and then fails the length
  // test.
  std::string path = url_path(stripped);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (text::length(strip_slashes(path)) >= 3) raw.push_back(path);
  // A relative path such as "api/orders" also gets the form "/api/orders", because tools and texts
  // may write it with the leading slash.
  if (!is_path && !url::parse_address(stripped) && stripped.find('/') != std::string::npos) {
    raw.push_back("/" + stripped);
  }
  std::vector<std::string> out;
  for (std::string& candidate : raw) {
    // Forms with fewer than three characters besides the outer slashes are refused, since
    // something as short as "/ab/" would be found in unrelated text.
    if (text::length(strip_slashes(candidate)) < 3) continue;
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  }
  // Longest first is relied upon: tool_name_from_url takes the last element as the shortest form.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return text::length(a) > text::length(b); });
  return out;
}

// Slashes become dots and hyphens underscores; each run of other characters becomes one
// underscore. "/refund-apply/v1" thus gives "refund_apply.v1". Text that leaves nothing but dots
// and underscores gives the placeholder name.
std::string tool_name_from_url(std::string_view url) {
  const std::vector<std::string> candidates = url_candidates(url);
  std::string base = candidates.empty() ? std::string(url) : candidates.back();
  base = strip_slashes(base);
  std::string mapped;
  bool in_run = false;
  // The walk goes by bytes, so a non-ASCII character is a run of several unkept bytes; in_run
  // folds them into one underscore.
  for (char c : base) {
    if (c == '-') c = '_';
    if (c == '/') c = '.';
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (keep) {
      mapped += c;
      in_run = false;
    } else if (!in_run) {
      mapped += '_';
      in_run = true;
    }
  }
  const std::size_t first = mapped.find_first_not_of("._");
  if (first == std::string::npos) return "tool_candidate";
  const std::size_t last = mapped.find_last_not_of("._");
  return mapped.substr(first, last - first + 1);
}

namespace {

void add_part(std::vector<std::string>& parts, const std::optional<std::string>& value) {
  if (value && !text::is_blank(*value)) parts.push_back(*value);
}

std::string conversation_text(std::vector<std::string> parts, const std::vector<Json>& conversation) {
  // The comparison comes first because the subtraction is unsigned and would wrap for a short
  // conversation. With 13 items the window starts at index 1. Blank or non-text items inside the
  // window are skipped but not replaced by older ones.
  const std::size_t from =
      conversation.size() > kConversationItemLimit ? conversation.size() - kConversationItemLimit : 0;
  for (std::size_t i = from; i < conversation.size(); ++i) {
    const Json& content = json::member(conversation[i], "content");
    if (content.is_string() && !text::is_blank(content.get<std::string>())) parts.push_back(content.get<std::string>());
  }
  return text::join(parts, "\n");
}

}  // namespace

// The available tools are not part of this text, so a URL known from the tool list alone does not
// ground a new candidate.
std::string grounding_text(const SkillDistillRequest& request) {
  std::vector<std::string> parts;
  add_part(parts, request.raw_content);
  add_part(parts, request.title);
  add_part(parts, request.business_domain);
  return text::join(parts, "\n");
}

std::string grounding_text(const SkillRewriteRequest& request) {
  std::vector<std::string> parts;
  add_part(parts, request.instruction);
  add_part(parts, request.target_label);
  // The card goes in as JSON, which lets a URL already written in any serialised field ground a
  // mention.
  parts.push_back(json::dump_display(skill_card_to_json(request.current_skill)));
  return conversation_text(std::move(parts), request.conversation);
}

// One form found as a substring is enough, so a full URL is grounded when the text holds just its
// path.
bool url_is_grounded(std::string_view url, std::string_view grounding) {
  if (grounding.empty()) return false;
  for (const std::string& candidate : url_candidates(url)) {
    if (grounding.find(candidate) != std::string_view::npos) return true;
  }
  return false;
}

// The context holds its own copy of the tools, so it does not depend on the request staying alive.
ToolContext tool_context(const SkillDistillRequest& request) {
  return {request.available_tools, grounding_text(request)};
}
ToolContext tool_context(const SkillRewriteRequest& request) {
  return {request.available_tools, grounding_text(request)};
}

// A `tool_mentions` that is an empty list still wins. The fallback may be of any type;
// normalize_tool_suggestions turns a non-list into no suggestions.
Json answer_mentions(const Json& answer) {
  const Json& mentions = json::member(answer, "tool_mentions");
  if (mentions.is_array()) return mentions;
  return json::member(answer, "tool_suggestions");
}

std::optional<ToolSuggestion> tool_mention_to_resolution(const Json& object, const ToolContext& context) {
  const Mention mention = read_mention(object);
  // A match ends the resolution here: an existing tool needs neither a grounded URL nor schemas
  // from the model.
  if (const Json* tool = matching_tool(mention, context.available_tools)) return existing_suggestion(mention, *tool);
  if (!mention.name && !mention.display_name && !mention.url) return std::nullopt;

  const bool grounded = mention.url && url_is_grounded(*mention.url, context.grounding);
  // Collects each shortcoming instead of stopping at the first, so the warning can name them
  // together. An empty list is what makes a new candidate.
  std::vector<std::string> reasons;
  if (!mention.url) {
    reasons.emplace_back("缺少可访问接口地址或路径");
  } else if (!grounded) {
    reasons.emplace_back("接口地址未在技能原文或改写上下文中出现");
  }
  if (!non_empty_object(mention.input_schema)) reasons.emplace_back("缺少输入参数结构");
  if (!non_empty_object(mention.output_schema)) reasons.emplace_back("缺少返回结果结构");

  ToolSuggestion s;
  // Without a URL this is the placeholder "tool_candidate", used when the mention has no name
  // either.
  const std::string derived = tool_name_from_url(mention.url.value_or(""));
  s.name = mention.name.value_or(derived);
  s.display_name = mention.display_name ? *mention.display_name : s.name;
  s.description = mention.description;
  s.method = normalised_method(mention.method);
  s.input_schema = json::object_or_empty(mention.input_schema);
  s.output_schema = json::object_or_empty(mention.output_schema);
  s.sample_arguments = json::object_or_empty(mention.sample_arguments);
  if (mention.probe_result.is_object()) s.probe_result = mention.probe_result;
  s.source_excerpt = mention.source_excerpt;
  s.reason = mention.reason.value_or("模型从技能文档中抽取到该工具提及。");
  if (reasons.empty()) {
    s.resolution_status = "new_candidate";
    // Dereferencing is valid because a missing URL would have added a reason above.
    s.url = *mention.url;
  } else {
    s.resolution_status = "incomplete";
    // An ungrounded URL is withheld from the suggestion; a grounded one is kept even though a
    // schema is missing.
    s.url = grounded ? *mention.url : "";
    s.missing_reason = text::join(reasons, "；");
  }
  return s;
}

std::vector<ToolSuggestion> normalize_tool_suggestions(const Json& value, const ToolContext& context) {
  std::vector<ToolSuggestion> out;
  if (!value.is_array()) return out;
  std::set<std::string> names;
  for (const Json& item : value) {
    if (!item.is_object()) continue;
    std::optional<ToolSuggestion> resolved = tool_mention_to_resolution(item, context);
    // Names are compared after resolution, so a mention by name and another by URL that lead to
    // the same tool count as one. The first of a name stands, whatever its status.
    if (resolved && names.insert(resolved->name).second) out.push_back(std::move(*resolved));
  }
  return out;
}

// Incomplete suggestions are left out, so an action calling one is removed from the steps unless
// an available tool bears that name.
std::set<std::string> tool_action_names_from_suggestions(const std::vector<ToolSuggestion>& suggestions) {
  std::set<std::string> names;
  for (const ToolSuggestion& s : suggestions) {
    if (s.resolution_status != "existing" && s.resolution_status != "new_candidate") continue;
    if (!s.name.empty()) names.insert(s.name);
    if (s.matched_tool_name && !s.matched_tool_name->empty()) names.insert(*s.matched_tool_name);
  }
  return names;
}

std::vector<ToolSuggestion> retained_suggestions(const std::vector<ToolSuggestion>& suggestions) {
  std::vector<ToolSuggestion> out;
  for (const ToolSuggestion& s : suggestions) {
    if (s.resolution_status == "existing" || s.resolution_status == "new_candidate") out.push_back(s);
  }
  return out;
}

CleanedSteps remove_unknown_tool_actions(const Json& steps, const std::vector<Json>& available_tools,
                                         const std::set<std::string>& retained_names) {
  std::set<std::string> known = retained_names;
  for (const Json& tool : available_tools) {
    // A nameless tool puts an empty string into the set, which has no effect because the lookup
    // below tests for an empty name first.
    if (tool.is_object()) known.insert(trimmed_name(tool));
  }
  CleanedSteps out;
  if (!steps.is_array()) return out;
  for (const Json& step : steps) {
    Json copy = step;
    const Json& actions = json::member(step, "allowed_actions");
    // Steps without an action list pass through unchanged.
    if (copy.is_object() && actions.is_array()) {
      Json kept = Json::array();
      for (const Json& action : actions) {
        const std::string word = json::value_text(action);
        const std::string_view prefix = kActionCallToolPrefix;
        if (!word.starts_with(prefix)) {
          kept.push_back(word);
          continue;
        }
        const std::string name = text::trim(std::string_view(word).substr(prefix.size()));
        if (!name.empty() && known.count(name)) {
          // The action keeps its own spelling: "call_tool: order.query" stays with its blank,
          // though the lookup used the trimmed name.
          kept.push_back(word);
          continue;
        }
        // An action with an empty name is dropped like an unknown one but leaves nothing to
        // report.
        if (!name.empty() &&
            std::find(out.missing_names.begin(), out.missing_names.end(), name) == out.missing_names.end()) {
          out.missing_names.push_back(name);
        }
      }
      copy["allowed_actions"] = std::move(kept);
    }
    out.steps.push_back(std::move(copy));
  }
  return out;
}

// The label falls back from display name to name, and the reason to a general phrase, so neither
// part of the sentence is blank through an empty optional text.
std::vector<std::string> tool_resolution_warnings(const std::vector<ToolSuggestion>& suggestions) {
  std::vector<std::string> out;
  for (const ToolSuggestion& s : suggestions) {
    if (s.resolution_status != "incomplete") continue;
    const std::string label = s.display_name && !s.display_name->empty() ? *s.display_name : s.name;
    const std::string reason = s.missing_reason && !s.missing_reason->empty() ? *s.missing_reason : "缺少完整接口信息";
    out.push_back("模型提到了可能的工具「" + label + "」，但当前不能新增：" + reason + "。");
  }
  return out;
}

}  // namespace quorvia::skills
