// The compact views of a turn's state that the model stages send: the conversation context fitted to a control
// stage's budget, the current step and its successors, the router decision, the step result, retrieved knowledge,
// citations, memories, pending tasks and what the assistant waits for. Each keeps only the fields a stage reads,
// shortens long texts to fixed limits and drops empty fields. Pure functions: a value of the wrong kind gives an
// empty result (or none), never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json.h"
#include "app/llm/stage_protocol.h"

namespace quorvia::session {

inline constexpr std::int64_t kControlContextTokenBudget = 32000;
inline constexpr int kKnowledgeHistoryLimit = 1;
inline constexpr std::size_t kKnowledgeEvidenceLimit = 6;
inline constexpr std::size_t kKnowledgeConceptLimit = 8;
inline constexpr std::size_t kKnowledgeDocumentLimit = 5;
inline constexpr std::size_t kRetrievedKnowledgeLimit = 4;
inline constexpr std::size_t kMemoryItemCharLimit = 1000;
inline constexpr std::string_view kRetrievedKnowledgeLabel = "检索到的知识 ";

// The value as text (null and absent as ""), white-space runs made one blank, trimmed; longer than `limit`
// characters: the first `limit`, right-trimmed, followed by "...".
std::string short_text(const Json& value, std::size_t limit);

// The context a control stage sends. The turn's own context gets its stage-exchange list in place when it has
// none; a context within the budget comes back as the same object, so exchanges recorded into it stay visible to
// every later stage. A larger one is rebuilt to fit (no stored state, mechanical summaries) and carries a snapshot
// of the exchange list: record into the turn's context, not into the copy (see set_stage_context). Anything that is
// not an object gives a fresh empty context.
std::shared_ptr<Json> compact_conversation_context(const std::shared_ptr<Json>& context,
                                                   std::int64_t token_budget = kControlContextTokenBudget);

// Points a stage's payload at the compacted context and, when compaction made a copy, at the turn's own context
// as the holder of the exchange list, so the stage's request and answer land in the turn's one list.
void set_stage_context(llm::StagePayloadArgs& args, const std::shared_ptr<Json>& turn_context,
                       std::int64_t token_budget = kControlContextTokenBudget);

// The last max(1, max_items) knowledge results, each as {query, retrieved_knowledge} with at most four merged,
// numbered items ("检索到的知识 1", ...). [] for anything that is not a list.
Json compact_knowledge_context(const Json& items, int max_items = kKnowledgeHistoryLimit);

// The step result without its raw `knowledge_results`, carrying their compact form as `retrieved_knowledge`.
// {} for anything that is not an object.
Json compact_step_result(const Json& payload);

// The skill card's node named by `step_id` (the card's start node when it is empty) with the fields the
// reflection and reply stages read. None when the card is not an object or no node has that id.
std::optional<Json> compact_current_step(const Json& content, std::string_view step_id);

// {current_step, next_steps} of the step agent: the current node and, in the card's edge order, the nodes its
// edges lead to with each edge's `transition`. None when the card is not an object.
std::optional<Json> compact_step_skill_context(const Json& content, std::string_view step_id);

// The router decision's fields the reflection stage reads; none when nothing is left or it is not an object.
std::optional<Json> compact_router_decision(const Json& payload);
// {decision, user_intent} for the step agent; none when nothing is left or it is not an object.
std::optional<Json> compact_step_router_decision(const Json& payload);
// The step result's reply, next step, completion and handoff; none when nothing is left or it is not an object.
std::optional<Json> compact_response_step_result(const Json& payload);

// Per citation object {label, kind, title, source_path, section_path}, without null or empty texts.
Json compact_citation_hints(const Json& citations);

// "- <content>" lines, one per memory (each shortened to `item_char_limit` characters), empty ones and repeats
// left out, at most `max_items` lines when given. "" for anything that is not a list.
std::string compact_memory_context(const Json& items, std::optional<std::size_t> max_items = std::nullopt,
                                   std::size_t item_char_limit = kMemoryItemCharLimit);

// The stored task frames as the router reads them; tasks with nothing left are skipped.
Json compact_pending_tasks(const Json& items);

// The intents of the pending tasks other than `selected_task_id` (empty: none selected), as short texts without
// repeats.
Json compact_deferred_intents(const Json& items, std::string_view selected_task_id = {});

// What the assistant waits for ({skill_id, step_id, expected_fields, question_summary}); its task and turn ids are
// not passed on. None when nothing is left or it is not an object.
std::optional<Json> compact_awaiting_input(const Json& value);

}  // namespace quorvia::session
