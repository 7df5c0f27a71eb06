// Knowledge and general skills entering a turn: the step agent's knowledge query searched over the staff member's
// knowledge bases and answered by a continuation run, the automatic knowledge search a capability selection asks
// for when no step agent runs, and the general skill chosen for the router's general intent while a scene skill is
// active.
#include <algorithm>
#include <utility>

#include "app/common/record.h"
#include "app/common/text.h"
#include "app/core/agent_loop.h"
#include "app/core/turn_payloads.h"
#include "app/knowledge/knowledge_search.h"

namespace quorvia::core {

namespace {

// Serves twice per continuation: as the repair reason passed to _run_step_agent_once and as
// "reason" inside the repair context. One constant keeps the two equal.
constexpr std::string_view kKnowledgeContinuation = "knowledge_continuation";
constexpr std::string_view kKnowledgeInstruction =
    "基于知识结果继续判断下一步动作；如果知识足够，推进、调用工具或回复；如果不足，由模型决定是否继续追问或停止。";
constexpr std::string_view kCycleStatusText = "正在检索知识";
constexpr std::string_view kAutoStatusText = "正在检索业务资料";
constexpr std::string_view kAutoReason = "第二轮能力选择判断需要企业知识";
// Upper bounds for values the step agent asks for, with 1 as the lower bound: a request for 20
// chunks is sent as 12, and 0 as 1. The kAuto limits below are not bounds but the exact values
// sent.
constexpr int kCycleMaxChunks = 12;
constexpr int kCycleMaxDepth = 4;
constexpr int kAutoMaxChunks = 8;
constexpr int kAutoMaxDepth = 3;
constexpr int kMaxBuckets = 4;

using json::text_or_null;

}  // namespace

// An injected search function takes precedence; without one, a KnowledgeService is built for this
// single call from the loop's own database, settings, secrets and resource directory. Both
// knowledge paths go through here, so replacing the function covers the cycle and the automatic
// step alike.
knowledge::KnowledgeSearchResponse AgentLoop::search_knowledge(const knowledge::KnowledgeSearchRequest& request,
                                                               const std::optional<db::ModelConfig>& model_config) {
  if (knowledge_search_) return knowledge_search_(request, model_config);
  return knowledge::KnowledgeService(db(), settings(), secrets(), resource_dir()).search(request, model_config);
}

// Sends the trace entries first, in their order, and the full result last. A null stream makes
// this a no-op, so callers pass theirs on without checking.
void AgentLoop::stream_knowledge_result(const Json& result, StreamItems* stream) {
  if (stream == nullptr) return;
  const Json& trace = json::member(result, "trace");
  if (trace.is_array()) {
    for (const Json& entry : trace) {
      // "knowledge" is only the default phase, because fields of the entry win: {"message": m}
      // goes out with phase "knowledge", while an entry that has phase "route" keeps it.
      stream->emplace_back("status", json::overlay(Json{{"phase", "knowledge"}}, entry));
    }
  }
  stream->emplace_back("knowledge_result", result);
}

// Runs one search and then one more step agent run that sees its result; that continuation
// replaces the incoming step result. Only one round happens here: if the continuation asks for
// knowledge again, its query is returned to the caller, not searched.
StepAgentResult AgentLoop::_execute_knowledge_query_cycle(const session::ChatTurnRequest& request,
                                                          db::ChatSession& chat_session, const db::Skill* active_skill,
                                                          const std::vector<db::Tool>& tools,
                                                          const db::ModelConfig& model_config,
                                                          StepAgentResult step_result, const Json& /*memory_context*/,
                                                          std::shared_ptr<Json> conversation_context,
                                                          StreamItems* stream, const StatusCallback& status_callback) {
  // A missing or blank query hands the step result back unchanged, before any event, status or
  // commit.
  if (!step_result.knowledge_query || text::trim(step_result.knowledge_query->query).empty()) return step_result;
  const std::string tenant_id = chat_session.tenant_id;
  // Refers into step_result, the by-value parameter, so step_result must not be moved from or
  // reassigned while query is still in use below.
  const KnowledgeQuery& query = *step_result.knowledge_query;
  // One object feeds the event log, the stream and the callback, so all three report the same
  // start.
  const Json started{{"phase", "knowledge"},
                     {"text", kCycleStatusText},
                     {"query", query.to_json()},
                     {"active_skill_id", text_or_null(chat_session.active_skill_id)},
                     {"active_step_id", text_or_null(chat_session.active_step_id)}};
  events_.record(tenant_id, chat_session.id, "knowledge_query_started", started);
  if (stream != nullptr) stream->emplace_back("status", started);
  if (status_callback) status_callback("knowledge", started);

  // The view borrows the string held by chat_session; it is valid only while chat_session.agent_id
  // is left alone.
  std::optional<std::string_view> agent_id;
  if (chat_session.agent_id) agent_id = *chat_session.agent_id;
  const std::vector<std::string> base_ids = _agent_visible_knowledge_base_ids(tenant_id, agent_id);
  const std::vector<std::string> version_ids = _agent_visible_knowledge_base_version_ids(tenant_id, agent_id);
  // Reading the visible versions may write their missing rows; the search and the continuation call the model,
  // which must never wait inside a write transaction. The status is committed before the work it announces.
  db().commit();
  // Stays default-constructed when the search is skipped. The finished event, the streamed result
  // and the continuation still follow, so the model learns that nothing was found.
  knowledge::KnowledgeSearchResponse response;
  // An empty base list is ambiguous. If the agent needs a resource filter it means nothing is
  // visible, and the search must not run; otherwise the empty list is passed on with the request.
  if (!(base_ids.empty() && _agent_requires_resource_filter(tenant_id, agent_id))) {
    std::string text = text::trim(query.query);
    const std::string message = text::trim(request.message);
    // The user's own words are added on a second line unless the query already contains them.
    // Query "退货政策" with message "怎么退货" gives "退货政策\n怎么退货"; query "怎么退货的期限" already holds that
    // message and stays as it is.
    if (!message.empty() && text.find(message) == std::string::npos) text += "\n" + message;
    knowledge::KnowledgeSearchRequest search;
    search.tenant_id = tenant_id;
    search.agent_id = chat_session.agent_id;
    search.query = std::move(text);
    search.mode = "chat";
    search.knowledge_base_ids = base_ids;
    search.knowledge_base_version_ids = version_ids;
    search.max_chunks = std::clamp(query.max_chunks, 1, kCycleMaxChunks);
    search.max_buckets = kMaxBuckets;
    search.max_depth = std::clamp(query.max_depth, 1, kCycleMaxDepth);
    search.need_evidence_pack = true;
    response = search_knowledge(search, model_config);
  }
  const Json result = knowledge_result_object(query, request.message, response);
  events_.record(tenant_id, chat_session.id, "knowledge_query_finished", result);
  stream_knowledge_result(result, stream);

  const Json repair_context{
      {"reason", kKnowledgeContinuation}, {"knowledge_results", result}, {"instruction", kKnowledgeInstruction}};
  // The result reaches the run twice, inside the repair context and as a one-element array. The
  // conversation context is moved because this is its last use here.
  StepAgentResult continuation =
      _run_step_agent_once(request, chat_session, active_skill, tools, model_config, nullptr, kKnowledgeContinuation,
                           repair_context, std::move(conversation_context), Json::array({result}));
  // Overwrites whatever the run left in this field, so the continuation carries exactly the result
  // it was given. This is done before _apply_step_result receives it.
  continuation.knowledge_results = {result};
  _apply_step_result(tenant_id, chat_session, continuation, active_skill);
  return continuation;
}

// Searches for the automatic step and returns nothing in two cases: the agent needs a filter but
// sees no bases, or the search brought back no usable evidence. Recording and streaming are left
// to the caller.
std::optional<Json> AgentLoop::_knowledge_items_for_message(std::string_view tenant_id,
                                                            std::optional<std::string_view> agent_id,
                                                            std::string_view message, const KnowledgeQuery& query,
                                                            const db::ModelConfig& model_config) {
  const std::vector<std::string> base_ids = _agent_visible_knowledge_base_ids(tenant_id, agent_id);
  if (base_ids.empty() && _agent_requires_resource_filter(tenant_id, agent_id)) return std::nullopt;
  knowledge::KnowledgeSearchRequest search;
  search.tenant_id = std::string(tenant_id);
  if (agent_id) search.agent_id = std::string(*agent_id);
  search.query = text::trim(query.query);
  // The message only stands in for a blank query; unlike in the cycle, it is not appended to one
  // that has text.
  if (search.query.empty()) search.query = std::string(message);
  search.mode = "chat";
  search.knowledge_base_ids = base_ids;
  search.knowledge_base_version_ids = _agent_visible_knowledge_base_version_ids(tenant_id, agent_id);
  // As in the knowledge cycle: no write transaction may stay open across the search's model calls.
  db().commit();
  // The limits in the query are not read here. The caller fills them from the same constants,
  // which keeps the recorded query in step with the request sent.
  search.max_chunks = kAutoMaxChunks;
  search.max_buckets = kMaxBuckets;
  search.max_depth = kAutoMaxDepth;
  search.need_evidence_pack = true;
  const knowledge::KnowledgeSearchResponse response = search_knowledge(search, model_config);
  // Only these four lists count as a find. A response with just selected documents, buckets or a
  // trace is treated as empty.
  if (response.selected_concepts.empty() && response.okf_citations.empty() && response.evidence_pack.empty() &&
      response.chunks.empty()) {
    return std::nullopt;
  }
  return knowledge_result_object(query, message, response);
}

// Returns a step result without an action. A set knowledge_query tells the caller that the
// automatic step ran, and knowledge_results is filled only when something was found.
StepAgentResult AgentLoop::_auto_knowledge_step_result(const session::ChatTurnRequest& request,
                                                       db::ChatSession& chat_session,
                                                       const db::ModelConfig& model_config,
                                                       const RouterDecision& /*router_decision*/,
                                                       const general_skills::GeneralSkillSelection* selection,
                                                       StreamItems* stream, const StatusCallback& status_callback) {
  StepAgentResult out;
  if (selection == nullptr || !selection->use_knowledge) return out;
  KnowledgeQuery query;
  const std::string asked = text::trim(selection->knowledge_query.value_or(""));
  query.query = asked.empty() ? text::trim(request.message) : asked;
  const std::string reason = text::trim(selection->reason.value_or(""));
  // Trimming only decides whether a reason exists; the stored text is the selection's original.
  // The dereference holds because a non-empty trimmed reason implies that the optional has a
  // value.
  query.reason = reason.empty() ? std::string(kAutoReason) : *selection->reason;
  query.max_chunks = kAutoMaxChunks;
  query.max_depth = kAutoMaxDepth;

  const std::string tenant_id = chat_session.tenant_id;
  const Json started{{"phase", "knowledge"}, {"text", kAutoStatusText}, {"query", query.to_json()}, {"auto", true}};
  events_.record(tenant_id, chat_session.id, "knowledge_query_started", started);
  if (stream != nullptr) stream->emplace_back("status", started);
  if (status_callback) status_callback("knowledge", started);

  std::optional<std::string_view> agent_id;
  if (chat_session.agent_id) agent_id = *chat_session.agent_id;
  const std::optional<Json> found =
      _knowledge_items_for_message(tenant_id, agent_id, request.message, query, model_config);
  // With nothing found, the result is built from an empty response, so the finished event and the
  // stream still get a complete object. Documents the search did select are not in it.
  const Json result = found ? *found : knowledge_result_object(query, request.message, {});
  // A copy takes the "auto" flag, so the event has it while the streamed result does not.
  Json recorded = result;
  recorded["auto"] = true;
  events_.record(tenant_id, chat_session.id, "knowledge_query_finished", recorded);
  stream_knowledge_result(result, stream);

  // Moved only now, since the search and the result object above still read the query.
  out.knowledge_query = std::move(query);
  if (found) out.knowledge_results = {*found};
  return out;
}

// Returns a ready tool call when the router's general intent matches an offered skill. An empty
// optional means no preselection, leaving the step to the step agent.
std::optional<StepAgentResult> AgentLoop::_preselect_general_skill_for_scene(
    const session::ChatTurnRequest& /*request*/, const db::ChatSession& chat_session, const db::Skill* active_skill,
    const std::vector<db::Tool>& tools, const db::ModelConfig& model_config, const RouterDecision& router_decision,
    const Json& memory_context, std::shared_ptr<Json> conversation_context, StreamItems* stream) {
  if (active_skill == nullptr) return std::nullopt;
  const std::string intent = text::trim(router_decision.general_intent.value_or(""));
  if (intent.empty()) return std::nullopt;
  std::optional<std::string_view> agent_id;
  if (chat_session.agent_id) agent_id = *chat_session.agent_id;
  GeneralCapability capability =
      _select_general_capability(intent, model_config, agent_id, std::move(conversation_context), memory_context);
  if (!capability.general_skill) return std::nullopt;
  // Refers into capability, which therefore has to outlive every use of chosen below.
  const db::GeneralSkill& chosen = *capability.general_skill;
  const std::string tool_name = std::string(kGeneralSkillToolPrefix) + chosen.slug;
  // The selector may pick a skill this turn does not offer, so the prefixed name, such as
  // "general_skill.report", must match an enabled tool.
  const bool offered = std::any_of(tools.begin(), tools.end(),
                                   [&](const db::Tool& tool) { return tool.enabled && tool.name == tool_name; });
  if (!offered) return std::nullopt;
  // The key is built from the same trimmed intent that becomes the call's query argument; the two
  // must stay identical for a later lookup to match. It is inserted after the offered check, so a
  // rejected choice leaves no key behind.
  validated_general_skill_calls_.insert(_general_skill_call_key(chat_session.id, tool_name, intent));

  const Json selected{{"skill_slug", chosen.slug},
                      {"skill_name", chosen.name},
                      {"confidence", capability.selection.confidence},
                      {"reason", text_or_null(capability.selection.reason)},
                      {"scene_router_decision", rec::to_json(router_decision)},
                      {"execution_mode", "scene_and_general"}};
  events_.record(chat_session.tenant_id, chat_session.id, "general_skill_intent_checked", selected);
  events_.record(chat_session.tenant_id, chat_session.id, "general_skill_selected", selected);
  if (stream != nullptr) {
    stream->emplace_back("general_skill_intent_checked", selected);
    stream->emplace_back("general_skill_selected", selected);
  }

  StepAgentResult result;
  result.action = "call_tool";
  result.tool_call = tools::ToolCall{tool_name, Json{{"query", intent}}};
  // The execution source is added to the event payload only; the returned result does not have it.
  // Nothing is applied to the session here either.
  Json payload = result.to_json();
  payload["execution_source"] = "general_skill_preselection";
  events_.record(chat_session.tenant_id, chat_session.id, "step_agent_result_created", payload);
  return result;
}

}  // namespace quorvia::core
