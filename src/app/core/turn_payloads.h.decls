// Turn preparation helpers.
// A copy of the payload with user_message_id and turn_id set to the turn id unless present; unchanged without an
// id.
Json turn_payload(const Json& payload, std::optional<std::string_view> user_message_id);
// The user message's metadata: client_turn_id, interaction_mode "scheduled_task", model_config_id and
// attachments, each only when it applies.
Json user_message_metadata(const session::ChatTurnRequest& request);
// {runtimeDecision, fromSkillId, fromStepId, toSkillId, toStepId}: the decision value and the active skill and
// step before and after the skill runtime applied it.
Json runtime_stream_context(const Json& decision, const std::optional<std::string>& before_skill,
                                    const std::optional<std::string>& before_step,
                                    const db::ChatSession& chat_session);
// The data of the stream event "skill_state" for the skills offered this turn; a null runtime context adds none.
Json skill_state_payload(const db::ChatSession& chat_session, const std::vector<db::Skill>& skills,
                                 const Json& runtime_context = nullptr,
                                 std::optional<std::string_view> user_message_id = std::nullopt);
// The knowledge result object of one search (the empty one for an empty response).
Json knowledge_result_object(const KnowledgeQuery& query, std::string_view source_message,
                                     const knowledge::KnowledgeSearchResponse& response);
Json tool_loop_decision_payload(int iteration, std::string_view mode,
                                        const std::optional<tools::ToolCall>& tool_call);
Json task_response_context(const db::ChatSession& chat_session, const db::Skill* active_skill,
                                   const RouterDecision& router_decision, const StepAgentResult& step_result,
                                   const std::optional<tools::ToolResult>& tool_result);
