/*
 * Turns loosely shaped JSON from a turn into small JSON values or text for prompts, by copying
 * named fields into a new object and then removing the empty ones. The anonymous namespace holds
 * the shared steps: picking the first filled key, keeping the objects of a list, finding a skill
 * node by id and merging knowledge hits without repeats. The public functions check the kind of
 * their input first and combine those steps. Most work on copies; fitting the conversation context
 * is the exception, since it may write into the caller's object and hand that same object back.
 * Nothing is kept between calls.
 */
#include "app/session/context_projection.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include "app/common/text.h"
#include "app/session/conversation_context.h"

namespace quorvia::session {
namespace {

using json::member;

// Null, "", [] and {} count as empty. False and 0 do not, so a flag such as `is_step_completed:
// false` or a confidence of 0 survives the clean-up. A string of blanks is not empty here either;
// callers that want it gone pass it through short_text first.
bool is_empty_field(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

// Only the object's own keys: a nested value is passed as it is (the stage renderer tidies nested values itself).
Json drop_empty_fields(Json object) {
  // `object` is a by-value parameter, so moving values out of it leaves the caller's data alone
  // unless the caller moved the object in.
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!is_empty_field(it.value())) out[it.key()] = std::move(it.value());
  }
  return out;
}

// Separates "nothing to send" from an empty object. It is applied after drop_empty_fields, so an
// object whose fields were all empty becomes none.
std::optional<Json> unless_empty(Json object) {
  if (object.empty()) return std::nullopt;
  return object;
}

// The first of `keys` that holds a value that is not empty.
Json first_value(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = member(object, key);
    if (!is_empty_field(value)) return value;
  }
  // Null is itself an empty field, so a caller can store this result unchecked and let
  // drop_empty_fields remove it.
  return nullptr;
}

// The short text of the first of `keys` whose short text is not empty.
std::string first_text(const Json& object, std::initializer_list<std::string_view> keys, std::size_t limit) {
  // Emptiness is judged after whitespace is collapsed, so a blank `title` falls through to the
  // next key, unlike in first_value.
  for (std::string_view key : keys) {
    std::string value = short_text(member(object, key), limit);
    if (!value.empty()) return value;
  }
  return "";
}

// The first `limit` objects of a list (other elements skipped before counting); [] for anything else.
std::vector<Json> read_objects(const Json& list, std::size_t limit = SIZE_MAX) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const Json& element : list) {
    if (out.size() >= limit) break;
    if (element.is_object()) out.push_back(element);
  }
  return out;
}

// ---- skill nodes

std::vector<Json> skill_nodes(const Json& content) {
  const Json& nodes = member(content, "nodes");
  // `steps` is read when `nodes` is not an array. An empty `nodes` array still wins and gives no
  // nodes.
  const Json& list = nodes.is_array() ? nodes : member(content, "steps");
  return read_objects(list);
}

// Accepts both spellings of the id, `node_id` before `step_id`. Lookups and views go through here,
// so a node is found and shown under the same id.
std::string node_id(const Json& node) {
  std::string id = json::value_text(member(node, "node_id"));
  return id.empty() ? json::value_text(member(node, "step_id")) : id;
}

std::optional<Json> find_node(const std::vector<Json>& nodes, std::string_view id) {
  // A node without any id has "" as its id, so without this check an empty search would match the
  // first such node. With duplicate ids the first node in list order is returned.
  if (id.empty()) return std::nullopt;
  for (const Json& node : nodes) {
    if (node_id(node) == id) return node;
  }
  return std::nullopt;
}

std::optional<Json> current_node(const Json& content, std::string_view step_id) {
  const std::string wanted =
      step_id.empty() ? json::value_text(member(content, "start_node_id")) : std::string(step_id);
  return find_node(skill_nodes(content), wanted);
}

Json node_view(const Json& node, std::initializer_list<std::string_view> fields) {
  Json view = Json::object();
  for (std::string_view field : fields) {
    // `node_id` is computed instead of copied, so a node that carries just `step_id` still appears
    // with a `node_id`.
    view[std::string(field)] = field == "node_id" ? Json(node_id(node)) : member(node, field);
  }
  return drop_empty_fields(std::move(view));
}

Json step_agent_view(const Json& node) {
  return node_view(node,
                   {"node_id", "type", "instruction", "expected_user_info", "allowed_actions", "knowledge_scope"});
}

// Walks the edges, not the nodes, so two edges to the same node give two entries, each with its
// own transition. With edges A to B, B to C and A to C and the current node A, the result is B,
// then C.
Json next_steps(const Json& content, const std::vector<Json>& nodes, const std::string& current_id) {
  Json out = Json::array();
  const Json& edges = member(content, "edges");
  for (const Json& edge : read_objects(edges)) {
    if (json::value_text(member(edge, "source_node_id")) != current_id) continue;
    std::string target_id = json::value_text(member(edge, "next_node_id"));
    // `target_node_id` is consulted when `next_node_id` is empty, not when it names an unknown
    // node; such an edge is skipped below.
    if (target_id.empty()) target_id = json::value_text(member(edge, "target_node_id"));
    const std::optional<Json> target = find_node(nodes, target_id);
    if (!target.has_value()) continue;
    Json step = step_agent_view(*target);
    Json transition =
        drop_empty_fields(Json{{"condition", member(edge, "condition")}, {"label", member(edge, "label")}});
    // An edge with neither condition nor label adds no `transition` key.
    if (!transition.empty()) step["transition"] = std::move(transition);
    out.push_back(std::move(step));
  }
  return out;
}

// ---- merged retrieved knowledge

struct FieldRule {
  std::string_view name;
  // An initializer_list does not own its elements, so a rule is valid just for the call expression
  // that spells it out. Don't store one for later use.
  std::initializer_list<std::string_view> keys;
  std::size_t limit;
};

// Each rule gives one output field, taken from the first of its keys that has text. This brings
// the differently named fields of the knowledge sources to the same title, source, summary and
// content.
Json candidate(const Json& item, std::initializer_list<FieldRule> rules) {
  Json out = Json::object();
  for (const FieldRule& rule : rules) out[std::string(rule.name)] = first_text(item, rule.keys, rule.limit);
  return drop_empty_fields(std::move(out));
}

// The key for spotting repeats. Empty parts at the ends are cut off with their bars: title "A" and
// summary "s" alone join to "|A||s" and give "A||s". With all four empty just bars remain and the
// result is "", which the caller takes as nothing to show. It compares the shortened texts, not
// the originals.
std::string candidate_identity(const Json& item) {
  std::string joined = text::join({json::get_string(item, "source"), json::get_string(item, "title"),
                                   json::get_string(item, "content"), json::get_string(item, "summary")},
                                  "|");
  const std::size_t first = joined.find_first_not_of('|');
  if (first == std::string::npos) return "";
  return joined.substr(first, joined.find_last_not_of('|') - first + 1);
}

// The order of the blocks is a ranking, because retrieved_knowledge keeps the first distinct items
// and stops at its limit. The per-list limits allow up to 6 + 8 + 5 + 5 + 6 = 30 candidates for 4
// places.
std::vector<Json> knowledge_candidates(const Json& result) {
  std::vector<Json> out;
  std::vector<Json> evidence = read_objects(member(result, "evidence_pack"), kKnowledgeEvidenceLimit);
  // Chunks stand in for the evidence pack when it holds no objects; the two are not mixed.
  if (evidence.empty()) evidence = read_objects(member(result, "chunks"), kKnowledgeEvidenceLimit);
  for (const Json& item : evidence) {
    out.push_back(candidate(item, {{"title", {"title", "label"}, 180},
                                   {"source", {"section_path", "source_path", "source_ref"}, 300},
                                   {"summary", {"summary"}, 300},
                                   {"content", {"content", "excerpt"}, 800}}));
  }
  for (const Json& item : read_objects(member(result, "selected_concepts"), kKnowledgeConceptLimit)) {
    out.push_back(candidate(item, {{"title", {"title", "name"}, 180},
                                   {"source", {"source_path", "concept_id"}, 300},
                                   {"summary", {"summary"}, 300},
                                   {"content", {"content", "content_md"}, 600}}));
  }
  for (const Json& item : read_objects(member(result, "selected_documents"), kKnowledgeDocumentLimit)) {
    out.push_back(candidate(
        item, {{"title", {"title", "filename"}, 180}, {"source", {"filename"}, 180}, {"summary", {"summary"}, 600}}));
  }
  for (const Json& item : read_objects(member(result, "selected_buckets"), kKnowledgeDocumentLimit)) {
    out.push_back(candidate(item, {{"title", {"title"}, 180}, {"summary", {"summary"}, 600}}));
  }
  for (const Json& item : read_objects(member(result, "okf_citations"), kKnowledgeEvidenceLimit)) {
    out.push_back(
        candidate(item, {{"title", {"title", "label"}, 180}, {"source", {"source_path", "path", "uri"}, 300}}));
  }
  return out;
}

Json retrieved_knowledge(const Json& result) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (Json& item : knowledge_candidates(result)) {
    if (out.size() >= kRetrievedKnowledgeLimit) break;
    std::string identity = candidate_identity(item);
    // Empty and repeated candidates are skipped before numbering, so labels have no gaps:
    // candidates A, A, an empty one and B come out as numbers 1 and 2.
    if (identity.empty() || !seen.insert(std::move(identity)).second) continue;
    Json labelled = Json::object();
    labelled["label"] = std::string(kRetrievedKnowledgeLabel) + std::to_string(out.size() + 1);
    for (auto it = item.begin(); it != item.end(); ++it) labelled[it.key()] = std::move(it.value());
    out.push_back(std::move(labelled));
  }
  return out;
}

// A false answer leads to a rebuild, so metadata that is not an object or an estimate that is not
// a number counts as too large. A missing estimate counts as 0 tokens and fits any budget that is
// not negative.
bool fits_budget(const Json& context, std::int64_t token_budget) {
  const Json& metadata = member(context, "metadata");
  if (!metadata.is_object()) return false;
  const auto it = metadata.find("estimated_tokens");
  if (it == metadata.end()) return 0 <= token_budget;
  if (!it->is_number()) return false;
  return it->get<double>() <= static_cast<double>(token_budget);
}

}  // namespace

std::string short_text(const Json& value, std::size_t limit) {
  std::string collapsed = text::collapse_whitespace(json::value_text(value));
  if (text::length(collapsed) <= limit) return collapsed;
  // The limit covers the kept text, not the dots, so a result can be three characters longer than
  // `limit`. "hello world" with limit 6 is cut to "hello ", trimmed and returned as "hello...".
  return text::rtrim(text::head(collapsed, limit)) + "...";
}

std::shared_ptr<Json> compact_conversation_context(const std::shared_ptr<Json>& context, std::int64_t token_budget) {
  if (context == nullptr || !context->is_object()) {
    return std::make_shared<Json>(build_conversation_context(Json::array(), token_budget));
  }
  // A reference to the caller's object: the writes through `own` are meant to be seen by everyone
  // who shares the pointer.
  Json& own = *context;
  const std::string list_key(llm::kTurnStageMessagesKey);
  // A null list counts as missing: the model client records only into a list.
  if (const auto it = own.find(list_key); it == own.end() || it->is_null()) own[list_key] = Json::array();

  const auto messages = own.find("messages");
  if (messages == own.end() || !messages->is_array()) {
    // Without a message list there is nothing to shrink, so the same object is returned with an
    // empty list and no budget check.
    own["messages"] = Json::array();
    return context;
  }
  if (fits_budget(own, token_budget)) return context;

  // Elements that are not objects are left out before the rebuild; a context that fits keeps its
  // messages untouched.
  Json message_objects = Json::array();
  for (const Json& message : *messages) {
    if (message.is_object()) message_objects.push_back(message);
  }
  auto rebuilt = std::make_shared<Json>(build_conversation_context(message_objects, token_budget));
  (*rebuilt)[list_key] = own[list_key];
  // The projected messages no longer carry creation times; the turn's time is still the turn's.
  Json& metadata = (*rebuilt)["metadata"];
  const Json& turn_time = member(member(own, "metadata"), "current_turn_time");
  // A time that the rebuild did find is kept. The object check comes first because metadata of
  // another kind could not take the key.
  if (metadata.is_object() && member(metadata, "current_turn_time").is_null() && turn_time.is_string()) {
    metadata["current_turn_time"] = turn_time;
  }
  return rebuilt;
}

void set_stage_context(llm::StagePayloadArgs& args, const std::shared_ptr<Json>& turn_context,
                       std::int64_t token_budget) {
  std::shared_ptr<Json> compacted = compact_conversation_context(turn_context, token_budget);
  // A different pointer alone does not prove a copy: a null or non-object turn context also yields
  // a new object, but has no exchange list to record into. The comparison has to come before
  // `compacted` is moved from.
  const bool copied = compacted != turn_context && turn_context != nullptr && turn_context->is_object();
  args.turn_context = copied ? turn_context : nullptr;
  args.conversation_context = std::move(compacted);
}

Json compact_knowledge_context(const Json& items, int max_items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  // Pointers into `items` avoid copying results that the limit then discards; they are used just
  // within this call.
  std::vector<const Json*> results;
  for (const Json& item : items) {
    if (item.is_object()) results.push_back(&item);
  }
  // Clamped before the cast, since a negative int would turn into a huge unsigned count and keep
  // everything.
  const std::size_t keep = static_cast<std::size_t>(std::max(1, max_items));
  // Skips the older results at the front: 5 results with a keep of 2 start at index 3. The size
  // test prevents unsigned wrap-around when there are fewer results than places.
  const std::size_t from = results.size() > keep ? results.size() - keep : 0;
  for (std::size_t i = from; i < results.size(); ++i) {
    const Json& result = *results[i];
    const Json& query = member(result, "query");
    Json entry = Json::object();
    // The query may be an object holding the text under `query`, or the value itself.
    entry["query"] = short_text(query.is_object() ? member(query, "query") : query, 500);
    entry["retrieved_knowledge"] = retrieved_knowledge(result);
    // A result with neither query nor knowledge is still added, as {}, so the output has one entry
    // per kept result.
    out.push_back(drop_empty_fields(std::move(entry)));
  }
  return out;
}

Json compact_step_result(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  Json out = payload;
  out.erase("knowledge_results");
  // Read from `payload`, because the raw list has just been erased from the copy. The key is set
  // even when there are no results, then as [], and replaces any value already stored under that
  // name.
  out["retrieved_knowledge"] = compact_knowledge_context(member(payload, "knowledge_results"));
  return out;
}

std::optional<Json> compact_current_step(const Json& content, std::string_view step_id) {
  if (!content.is_object()) return std::nullopt;
  const std::optional<Json> node = current_node(content, step_id);
  if (!node.has_value()) return std::nullopt;
  // A node found this way has a non-empty id, so the view holds at least `node_id` and needs no
  // emptiness check.
  return node_view(*node, {"node_id", "type", "name", "instruction", "optional", "condition", "expected_user_info",
                           "allowed_actions", "knowledge_scope", "retry_policy"});
}

std::optional<Json> compact_step_skill_context(const Json& content, std::string_view step_id) {
  if (!content.is_object()) return std::nullopt;
  const std::optional<Json> node = current_node(content, step_id);
  Json out = Json::object();
  out["current_step"] = node.has_value() ? step_agent_view(*node) : Json::object();
  out["next_steps"] = node.has_value() ? next_steps(content, skill_nodes(content), node_id(*node)) : Json::array();
  // An unknown step gives {} here, not none, unlike compact_current_step. A node without outgoing
  // edges that lead to a known node gives `current_step` alone.
  return drop_empty_fields(std::move(out));
}

std::optional<Json> compact_router_decision(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view key : {"decision", "selected_task_id", "target_skill_id", "target_step_id", "confidence",
                               "user_intent", "reason", "clarification_question", "slot_hints"}) {
    // Absent keys are stored for the moment and removed by the clean-up below, which saves a check
    // per key.
    out[std::string(key)] = member(payload, key);
  }
  return unless_empty(drop_empty_fields(std::move(out)));
}

std::optional<Json> compact_step_router_decision(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  // `decision` is passed as it is, while the intent is free text and is cut to 300 characters.
  return unless_empty(drop_empty_fields(Json{{"decision", member(payload, "decision")},
                                             {"user_intent", short_text(member(payload, "user_intent"), 300)}}));
}

std::optional<Json> compact_response_step_result(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view key : {"reply", "next_step_id", "is_step_completed", "handoff"}) {
    out[std::string(key)] = member(payload, key);
  }
  return unless_empty(drop_empty_fields(std::move(out)));
}

Json compact_citation_hints(const Json& citations) {
  Json out = Json::array();
  for (const Json& citation : read_objects(citations)) {
    Json hint = Json::object();
    for (std::string_view key : {"label", "kind", "title", "source_path", "section_path"}) {
      const Json& value = member(citation, key);
      // Narrower than is_empty_field: an empty list or object under one of these keys is kept. A
      // citation with nothing left still adds {}, so hints line up with the citation objects.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
      hint[std::string(key)] = value;
    }
    out.push_back(std::move(hint));
  }
  return out;
}

std::string compact_memory_context(const Json& items, std::optional<std::size_t> max_items,
                                   std::size_t item_char_limit) {
  if (!items.is_array()) return "";
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const Json& memory : items) {
    // Counts the lines written, not the memories read, so skipped and repeated memories do not use
    // up the limit. A limit of 0 gives "".
    if (max_items.has_value() && lines.size() >= *max_items) break;
    if (!memory.is_object()) continue;
    std::string content = short_text(member(memory, "content"), item_char_limit);
    // Repeats are judged on the shortened text: two memories that differ just beyond the character
    // limit give one line.
    if (content.empty() || !seen.insert(content).second) continue;
    lines.push_back("- " + content);
  }
  return text::join(lines, "\n");
}

Json compact_pending_tasks(const Json& items) {
  Json out = Json::array();
  for (const Json& task : read_objects(items)) {
    Json view = Json::object();
    view["task_id"] = member(task, "task_id");
    view["status"] = member(task, "status");
    view["skill_id"] = first_value(task, {"skill_id", "target_skill_id"});
    view["step_id"] = first_value(task, {"step_id", "target_step_id"});
    // first_value passes over an empty object, so `slots: {}` falls back to `slot_hints`.
    view["slots"] = first_value(task, {"slots", "slot_hints"});
    view["intent_summary"] = first_text(task, {"intent_summary", "user_intent"}, 300);
    view["source_message"] = short_text(member(task, "source_message"), 500);
    view["resume_policy"] = member(task, "resume_policy");
    view = drop_empty_fields(std::move(view));
    if (!view.empty()) out.push_back(std::move(view));
  }
  return out;
}

Json compact_deferred_intents(const Json& items, std::string_view selected_task_id) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json& task : read_objects(items)) {
    if (!selected_task_id.empty() && json::value_text(member(task, "task_id")) == selected_task_id) continue;
    std::string status = json::value_text(member(task, "status"));
    // A task without a status counts as pending; any other status than "pending" drops the task.
    if (status.empty()) status = "pending";
    if (status != "pending") continue;
    std::string intent = first_text(task, {"intent_summary", "user_intent", "source_message"}, 300);
    // `seen` gets a copy of the text, which leaves `intent` intact for the move into the result.
    if (intent.empty() || !seen.insert(intent).second) continue;
    out.push_back(std::move(intent));
  }
  return out;
}

std::optional<Json> compact_awaiting_input(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  out["skill_id"] = member(value, "skill_id");
  out["step_id"] = member(value, "step_id");
  out["expected_fields"] = member(value, "expected_fields");
  out["question_summary"] = short_text(member(value, "question_summary"), 500);
  return unless_empty(drop_empty_fields(std::move(out)));
}

}  // namespace quorvia::session
