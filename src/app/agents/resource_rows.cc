/*
 * Loads a resource of one of four types within a tenant and lets callers read its id, name and
 * state without knowing the type. find_resource fills the one optional that matches the type, and
 * the accessors test the optionals in a fixed order with the tool as the last case.
 * resolve_resource adds a search by natural key, but ends in find_resource too.
 */
#include "app/agents/resource_rows.h"

#include "app/db/session.h"

namespace quorvia::agents {

namespace {

// A lookup by primary key has no tenant condition, so the tenant is compared here and a foreign
// row becomes none.
template <class T>
std::optional<T> in_tenant(std::optional<T> row, std::string_view tenant_id) {
  if (row && row->tenant_id != tenant_id) return std::nullopt;
  return row;
}

// If several rows share the key, such as two tools of one name, the oldest wins and the id breaks
// ties.
template <class T>
std::optional<T> by_key(db::Session& s, std::string_view tenant_id, std::string_view column, std::string_view key) {
  return s.query<T>().where("tenant_id", tenant_id).where(column, key).order_by("created_at").order_by("id").first();
}

}  // namespace

// The row must hold one resource, as those from find_resource do. With none set, the last line
// would read an empty optional; the other accessors rely on the same rule.
const std::string& ResourceRow::id() const {
  if (skill) return skill->id;
  if (general_skill) return general_skill->id;
  if (knowledge_base) return knowledge_base->id;
  return tool->id;
}

const std::string& ResourceRow::name() const {
  if (skill) return skill->name;
  if (general_skill) return general_skill->name;
  if (knowledge_base) return knowledge_base->name;
  return tool->name;
}

const std::string& ResourceRow::display_id() const {
  if (skill) return skill->skill_id;
  if (general_skill) return general_skill->slug;
  if (knowledge_base) return knowledge_base->id;
  return tool->name;
}

ResourceRef ResourceRow::ref() const {
  if (skill) return ResourceRef(*skill);
  if (general_skill) return ResourceRef(*general_skill);
  if (knowledge_base) return ResourceRef(*knowledge_base);
  return ResourceRef(*tool);
}

bool ResourceRow::enabled_in_gallery() const {
  if (skill) return skill->status == "published";
  if (general_skill) return general_skill->status == "published";
  if (knowledge_base) return knowledge_base->status == "active";
  return tool->enabled;
}

std::optional<ResourceRow> find_resource(db::Session& session, std::string_view tenant_id, std::string_view type,
                                         std::string_view id) {
  ResourceRow row;
  row.type = std::string(type);
  if (type == kResourceSkill) {
    row.skill = in_tenant(session.find<db::Skill>(id), tenant_id);
    if (row.skill) return row;
  } else if (type == kResourceGeneralSkill) {
    row.general_skill = in_tenant(session.find<db::GeneralSkill>(id), tenant_id);
    if (row.general_skill) return row;
  } else if (type == kResourceKnowledgeBase) {
    row.knowledge_base = in_tenant(session.find<db::KnowledgeBase>(id), tenant_id);
    if (row.knowledge_base) return row;
  } else if (type == kResourceTool) {
    row.tool = in_tenant(session.find<db::Tool>(id), tenant_id);
    if (row.tool) return row;
  }
  // Reached for a missing row, a row of another tenant and an unknown type alike.
  return std::nullopt;
}

std::optional<ResourceRow> resolve_resource(db::Session& session, std::string_view tenant_id, std::string_view type,
                                            std::string_view identifier) {
  // The row id goes first, so an identifier that is one row's id and another row's name selects
  // the row with that id.
  if (std::optional<ResourceRow> row = find_resource(session, tenant_id, type, identifier)) return row;
  std::optional<std::string> id;
  if (type == kResourceSkill) {
    if (auto r = by_key<db::Skill>(session, tenant_id, "skill_id", identifier)) id = r->id;
  } else if (type == kResourceGeneralSkill) {
    if (auto r = by_key<db::GeneralSkill>(session, tenant_id, "slug", identifier)) id = r->id;
  } else if (type == kResourceKnowledgeBase) {
    if (auto r = by_key<db::KnowledgeBase>(session, tenant_id, "name", identifier)) id = r->id;
  } else if (type == kResourceTool) {
    if (auto r = by_key<db::Tool>(session, tenant_id, "name", identifier)) id = r->id;
  }
  // Read again through the session, so queued changes of this request are seen.
  if (!id) return std::nullopt;
  return find_resource(session, tenant_id, type, *id);
}

}  // namespace quorvia::agents
