/*
 * Builds the table list by expanding a pack of types into one metadata pointer each, in the order
 * written. The list is made on the first call and then shared by reference.
 */
#include "app/db/models/all.h"

namespace quorvia::db {

namespace {

template <class... T>
std::vector<const TableMeta*> metas() {
  // The pointers are kept in a static list, so table_meta must return objects that live equally
  // long.
  return {&table_meta<T>()...};
}

}  // namespace

const std::vector<const TableMeta*>& all_tables() {
  static const std::vector<const TableMeta*> tables =
      metas<Tenant, User, PersonaConfig, UIConfig, ModelConfig, AgentProfile, AgentUsage, AgentModelBinding,
            AgentResourceBinding, Tool, MCPServer, Skill, SkillVersion, AgentSkillBranch, AgentSkillBranchVersion,
            GeneralSkill, ChatSession, Message, AgentEvent, HumanHandoffRequest, MessageFeedback, SkillFeedback,
            MemoryRecord, ScheduledTask, ScheduledTaskRun, KnowledgeBase, KnowledgeBaseVersion, AgentKnowledgeBranch,
            KnowledgeDocument, KnowledgeBucket, KnowledgeChunk, KnowledgeConcept, KnowledgeDiscoverySuggestion,
            KnowledgeIngestJob, MockOrder>();
  return tables;
}

}  // namespace quorvia::db
