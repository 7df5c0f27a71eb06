/*
 * Serves the routes that import, list, read, publish, archive, delete and run general skills. A
 * request first settles its scope: an ordinary agent works in a private scope, where a binding row
 * decides what it sees, and anything else means the tenant's open gallery. Imports turn files into
 * one skill row and store it with its binding in a single commit, trying further slugs where the
 * rules allow it. Runs either block the request or go to a worker, whose queue is relayed to the
 * client as server-sent events. Such a worker can outlast its request, so it gets detached copies
 * and is tracked process-wide.
 */
#include "app/api/general_skills.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/resource_scope.h"
#include "app/application_config.h"
#include "app/common/json.h"
#include "app/common/record.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/core/general_skill_stream.h"
#include "app/db/errors.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/models/skills.h"
#include "app/general_skills/package.h"
#include "app/general_skills/runner.h"
#include "app/general_skills/schema.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/http/sse.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {
namespace {

namespace gs = general_skills;
using agents::kResourceGeneralSkill;

// These three texts go out with status 404; only the wording tells a missing slug from a skill
// that the scope may not see.
constexpr std::string_view kNotFound = "General skill not found";
constexpr std::string_view kNotVisibleToAgent = "General skill not visible to this agent";
constexpr std::string_view kNotVisibleInGallery = "General skill not visible in open gallery";
// Travels inside an error event, because the stream's HTTP status has already been sent when a run
// falls silent.
constexpr std::string_view kStreamTimeoutMessage = "通用技能运行超时，请检查模型配置或稍后重试。";
// The upload route's own body cap, above the server's cap for other routes: the base64 text of a package one byte
// over the largest allowed (so that such a package still gets the size check's 400), and 64 KiB for the JSON
// around it and a data-URL prefix.
constexpr std::size_t kPackageUploadBodyLimit = 4 * ((gs::kMaxClawhubPackageBytes + 1 + 2) / 3) + 64 * 1024;

// A slug clash at commit (another import took the slug meanwhile) is retried with the next free slug this often.
constexpr int kSlugCommitAttempts = 20;

// ---- worker tracking ----------------------------------------------------------------------------------------------


// ---- scope --------------------------------------------------------------------------------------------------------

std::optional<std::string> query_agent_id(http::RequestContext& ctx) {
  std::optional<std::string> value = ctx.query("agent_id");
  // A parameter that is present but empty counts as absent, so "agent_id=" means the gallery and
  // not an agent with an empty id.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A slug identifies a skill within one tenant only, so both conditions are needed.
std::optional<db::GeneralSkill> find_skill(db::Session& session, std::string_view tenant_id, std::string_view slug) {
  return session.query<db::GeneralSkill>()
      .where("tenant_id", std::string(tenant_id))
      .where("slug", std::string(slug))
      .first();
}

// Says that the skill exists in the tenant, not that the caller may see it. Callers still have to
// check the scope.
db::GeneralSkill require_skill(db::Session& session, std::string_view tenant_id, std::string_view slug) {
  std::optional<db::GeneralSkill> skill = find_skill(session, tenant_id, slug);
  if (!skill) throw http::HttpError(404, std::string(kNotFound));
  return *std::move(skill);
}

bool in_gallery(db::Session& session, const db::GeneralSkill& skill) {
  return agents::is_open_gallery_resource(session, skill.tenant_id, kResourceGeneralSkill, skill);
}

std::optional<db::AgentResourceBinding> live_binding(db::Session& session, const db::GeneralSkill& skill,
                                                     std::string_view agent_id) {
  std::optional<db::AgentResourceBinding> binding =
      agents::find_binding(session, skill.tenant_id, agent_id, kResourceGeneralSkill, skill.id);
  // A deleted binding stays in the table as a row, so its status has to be looked at. An inactive
  // one is returned, since archiving is not hiding.
  if (!binding || binding->status == agents::kBindingDeleted) return std::nullopt;
  return binding;
}

// Two conditions have to hold: the agent has a binding that is not deleted, and the agents module
// accepts that binding for this skill.
bool visible_through_binding(db::Session& session, const db::GeneralSkill& skill, std::string_view agent_id) {
  std::optional<db::AgentResourceBinding> binding = live_binding(session, skill, agent_id);
  return binding &&
         agents::is_bound_resource_visible_for_agent(session, skill.tenant_id, kResourceGeneralSkill, skill, *binding);
}

// The member owns the skill privately, or holds a binding to a skill outside the gallery that it sees through it.
bool editable_by(db::Session& session, const db::GeneralSkill& skill, std::string_view agent_id) {
  const Json& metadata = skill.metadata_json;
  // The owner's id alone is not enough: the metadata must also carry the private scope. Metadata
  // that is not an object cannot prove ownership and falls through to the binding rule.
  if (metadata.is_object() && json::get_string(metadata, "owner_agent_id") == agent_id &&
      json::get_string(metadata, "scope") == agents::kAgentPrivateScope) {
    return true;
  }
  // A gallery skill is refused here even when it is bound to the agent, because a change would
  // reach others who use it.
  return !in_gallery(session, skill) && visible_through_binding(session, skill, agent_id);
}

// The staff member a reading route works on: a live member other than the overall agent; none is the gallery.
std::optional<db::AgentProfile> private_member(db::Session& session, std::string_view tenant_id,
                                               const std::optional<std::string>& agent_id) {
  // An unknown agent and the overall agent both come out as none and are then treated as the
  // gallery. The callers check the viewer's rights first, so this function does not refuse anyone.
  if (!agent_id) return std::nullopt;
  std::optional<db::AgentProfile> member = agents::get_agent(session, tenant_id, *agent_id);
  if (!member || member->is_overall) return std::nullopt;
  return member;
}

// The reading rules of one skill in a scope: the gallery's, or a visible binding of the member.
void ensure_readable(db::Session& session, const db::GeneralSkill& skill,
                     const std::optional<db::AgentProfile>& member) {
  // Throws 404 on refusal and returns nothing otherwise, so it has to be called before the skill
  // is put into an answer or a run.
  if (!member) {
    if (!in_gallery(session, skill)) throw http::HttpError(404, std::string(kNotVisibleInGallery));
    return;
  }
  if (!visible_through_binding(session, skill, member->id)) throw http::HttpError(404, std::string(kNotVisibleToAgent));
}

// Manager of the scope, and gallery administrator for the gallery. The member of a private scope, else none.
std::optional<db::AgentProfile> ensure_import_rights(db::Session& session, std::string_view tenant_id,
                                                     const std::optional<std::string>& agent_id, const db::User& user) {
  // The overall agent is folded into none, so for the callers a member means a private scope and
  // no member means the gallery. Private scopes return before the administrator check, which
  // concerns the gallery alone.
  std::optional<db::AgentProfile> manager = security::ensure_agent_scope_manager(session, tenant_id, agent_id, user);
  if (manager && !manager->is_overall) return manager;
  security::ensure_open_gallery_admin(tenant_id, user);
  return std::nullopt;
}

// A given status replaces the skill's own in the answer. Private scopes use this, because there
// the agent's binding decides whether the skill counts as published, while the row keeps its own
// status.
Json read_json(const db::GeneralSkill& skill, std::optional<std::string> status = std::nullopt) {
  return rec::to_json(gs::general_skill_read(skill, std::move(status)));
}

Json files_json(const std::vector<gs::GeneralSkillFile>& files) {
  // Starts as an array, so a skill without files is stored as [] and not as null.
  Json out = Json::array();
  for (const gs::GeneralSkillFile& file : files) out.push_back(rec::to_json(file));
  return out;
}

// ---- storing ------------------------------------------------------------------------------------------------------

constexpr http::UniqueClash kSlugClash{.table = db::GeneralSkill::kTable};

// Marks the skill for its scope, queues it, binds it (active only when published) and commits.
void store_and_bind(db::Session& session, db::GeneralSkill& skill, bool is_new,
                    const std::optional<db::AgentProfile>& member) {
  // The scope is marked before the row is written, so that the mark is stored with it, and the
  // binding below is given the metadata as it stands after marking.
  if (member) {
    agents::mark_resource_private_for_agent(skill, member->id);
  } else {
    agents::mark_resource_open_gallery(skill);
  }
  if (is_new) {
    session.insert(skill);
  } else {
    session.update(skill);
  }
  // Every status other than "published" gives an inactive binding.
  const std::string_view status = skill.status == "published" ? agents::kBindingActive : agents::kBindingInactive;
  if (member) {
    agents::ensure_private_resource_binding(session, skill.tenant_id, member->id, kResourceGeneralSkill, skill.id,
                                            status, skill.metadata_json);
  } else {
    agents::ensure_open_gallery_binding(session, skill.tenant_id, kResourceGeneralSkill, skill.id, status,
                                        skill.metadata_json);
  }
  // The skill and its binding share this commit, so neither is stored without the other. A slug
  // taken in the meantime shows up as an exception from here at the latest.
  session.commit();
}

// store_and_bind of a new skill whose slug is made unique from `base`; a clash at commit takes the next free one.
void store_new_with_unique_slug(db::Session& session, db::GeneralSkill& skill, const std::string& base,
                                const std::optional<db::AgentProfile>& member) {
  // Kept untouched, because an attempt changes the slug and the scope marks. Each retry starts
  // from this copy and not from what the failed attempt left behind.
  const db::GeneralSkill prepared = skill;
  http::retry_unique_clash(session, kSlugCommitAttempts, kSlugClash, [&](int) {
    skill = prepared;
    // Looked up anew on each attempt. The answer is merely a free slug at this moment; another
    // import can take it before the commit, which is what the retry is for.
    skill.slug = gs::unique_slug(session, skill.tenant_id, base);
    store_and_bind(session, skill, true, member);
  });
}

// Sets the defaults that new skills share. Name, slug, markdown, files, status and metadata are
// left to the caller.
db::GeneralSkill new_skill_row(std::string_view tenant_id) {
  db::GeneralSkill skill;
  skill.tenant_id = std::string(tenant_id);
  skill.permissions_json = Json{{"network", true}, {"python", true}};
  skill.runtime_config_json = Json{{"runtime", "python"}, {"timeout_seconds", 12}};
  // Read once, so the creation and update times of a new row are equal.
  const Timestamp now = utc_now();
  skill.created_at = now;
  skill.updated_at = now;
  return skill;
}

// Picks by order of preference: the first value that is present and not blank, trimmed. From
// {none, "  ", " Leave "} it returns "Leave"; with nothing usable it returns none, and the callers
// add their own default.
std::optional<std::string> first_text(std::initializer_list<std::optional<std::string>> values) {
  for (const std::optional<std::string>& value : values) {
    if (value && !text::is_blank(*value)) return text::trim(*value);
  }
  return std::nullopt;
}

// ---- direct import ------------------------------------------------------------------------------------------------

Json import_direct(http::RequestContext& ctx, gs::GeneralSkillImportRequest& body) {
  gs::clear_blank_texts(body);
  db::Session& session = ctx.session();
  const db::User& user = ctx.user();
  security::ensure_tenant(session, body.tenant_id);
  const std::vector<gs::GeneralSkillFile> files = gs::normalize_skill_files(body.files, body.markdown);
  const std::string markdown = gs::skill_markdown_from_files(files);
  const Json front_matter = gs::parse_skill_metadata(markdown);
  // What the request says wins over the front matter of the skill's markdown, and a fixed name is
  // the last resort. The other fields follow the same order.
  const std::string name =
      first_text({body.name, gs::metadata_text(front_matter, {"name", "title"})}).value_or("未命名通用技能");
  // Without a slug in the request or the front matter, it is made from the name. The check below
  // applies to the slug from whichever source it came.
  const std::string slug =
      first_text({body.slug, gs::metadata_text(front_matter, {"slug", "id"})}).value_or(gs::slugify(name));
  gs::validate_slug(slug);
  const std::optional<std::string> description =
      first_text({body.description, gs::metadata_text(front_matter, {"description", "summary"})});
  const std::optional<std::string> homepage =
      first_text({body.homepage, gs::metadata_text(front_matter, {"homepage", "url", "source"})});
  const Json metadata = agents::user_creator_metadata(&user, front_matter);

  const std::optional<std::string> agent_id = gs::scope_agent_id(body.agent_id);
  // Decides between the private scope and the gallery for everything below; the slug rules depend
  // on it.
  const std::optional<db::AgentProfile> member = ensure_import_rights(session, body.tenant_id, agent_id, user);

  // Fills what the copy, the update and the new skill have in common. Slug and metadata are left
  // out because each of the three paths sets them in its own way.
  const auto fill = [&](db::GeneralSkill& skill) {
    skill.name = name;
    skill.description = description;
    skill.homepage = homepage;
    skill.skill_markdown = markdown;
    skill.skill_files_json = files_json(files);
    skill.status = body.status;
  };

  // Naming an original slug turns the import into an update of that skill.
  const std::optional<std::string> original = first_text({body.original_slug});
  if (original) {
    std::optional<db::GeneralSkill> existing = find_skill(session, body.tenant_id, *original);
    if (!existing) throw http::HttpError(404, "General skill to update was not found");
    // The slug compared here may come from the front matter or the name. Updating "leave" with a
    // file whose front matter says "vacation", and no slug in the request, is therefore refused as
    // well.
    if (slug != *original) throw http::HttpError(400, "General skill slug cannot be modified");
    // Has to come before the editing check, which turns down gallery skills and would answer 404
    // instead of making the copy.
    if (member && in_gallery(session, *existing)) {
      // The gallery's skill stays as it is: the member gets a private copy under a slug of its own.
      db::GeneralSkill copy = new_skill_row(body.tenant_id);
      fill(copy);
      copy.metadata_json = metadata;
      // The wanted slug belongs to the gallery's skill, so the copy needs another one derived from
      // it.
      store_new_with_unique_slug(session, copy, slug, member);
      return read_json(copy);
    }
    if (member && !editable_by(session, *existing, member->id)) {
      throw http::HttpError(404, std::string(kNotVisibleToAgent));
    }
    // Starting from the stored row keeps its id and creation time. The old row itself stays
    // unchanged, because its metadata is still needed for the creator below.
    db::GeneralSkill skill = *existing;
    fill(skill);
    skill.slug = slug;
    skill.metadata_json = agents::metadata_preserving_creator(existing->metadata_json, front_matter);
    skill.updated_at = utc_now();
    store_and_bind(session, skill, false, member);
    return read_json(skill);
  }

  db::GeneralSkill skill = new_skill_row(body.tenant_id);
  fill(skill);
  skill.metadata_json = metadata;
  // A private import may step aside to another slug only when a gallery skill holds the wanted
  // one. In the gallery, or against another private skill, the clash is reported.
  if (std::optional<db::GeneralSkill> clash = find_skill(session, body.tenant_id, slug)) {
    if (!member || !in_gallery(session, *clash)) throw http::HttpError(409, "General skill slug already exists");
    store_new_with_unique_slug(session, skill, slug, member);
    return read_json(skill);
  }
  // No clash was found, so the skill gets exactly the slug that was asked for, without a suffix.
  skill.slug = slug;
  try {
    store_and_bind(session, skill, true, member);
  } catch (const db::IntegrityError& e) {
    // Another import took the slug between the check and the commit.
    if (!kSlugClash.matches(e)) throw;
    // Drops the failed insert and its binding, so that the session can be used again for the
    // retry.
    session.rollback();
    // Same answer as when the check above finds the slug taken, so a client sees no difference
    // between the two moments.
    if (!member) throw http::HttpError(409, "General skill slug already exists");
    store_new_with_unique_slug(session, skill, slug, member);
  }
  return read_json(skill);
}

// ---- imports from a source or an upload ---------------------------------------------------------------------------

struct ImportFields {
  std::string tenant_id;
  std::optional<std::string> name, slug, description, homepage;
  std::string status;
};

// Always creates a skill and never updates one: a slug already in use leads to a free one derived
// from it, not to an error. The remote source is null for uploads, which therefore get no slug or
// homepage from a hub.
Json create_imported(db::Session& session, const db::User& user, const ImportFields& request,
                     const std::optional<db::AgentProfile>& member, const std::vector<gs::GeneralSkillFile>& raw_files,
                     const std::string& import_source, const gs::RemoteSkillSource* remote) {
  const std::vector<gs::GeneralSkillFile> files = gs::normalize_skill_files(raw_files, std::nullopt);
  const std::string markdown = gs::skill_markdown_from_files(files);
  const Json front_matter = gs::parse_skill_metadata(markdown);
  const std::optional<std::string> hub_slug = remote ? remote->hub_slug(import_source) : std::nullopt;
  const std::string name = first_text({request.name, gs::metadata_text(front_matter, {"name", "title"})})
                               .value_or(gs::source_name(import_source));
  // The hub's slug ranks below the front matter, and the name is used when none of the three is
  // given.
  const std::string slug_base =
      first_text({request.slug, gs::metadata_text(front_matter, {"slug", "id"}), hub_slug}).value_or(name);
  std::optional<std::string> homepage =
      first_text({request.homepage, gs::metadata_text(front_matter, {"homepage", "url", "source"})});
  // Asked only when neither the request nor the front matter names a homepage.
  if (!homepage && remote) homepage = remote->hub_homepage(import_source);

  Json extra = front_matter;
  // Set after the front matter has been copied, so a key of the same name in the skill's own file
  // cannot pass for the real source.
  extra["import_source"] = import_source;
  db::GeneralSkill skill = new_skill_row(request.tenant_id);
  skill.name = name;
  skill.description = first_text({request.description, gs::metadata_text(front_matter, {"description", "summary"})});
  skill.homepage = homepage;
  skill.skill_markdown = markdown;
  skill.skill_files_json = files_json(files);
  skill.metadata_json = agents::user_creator_metadata(&user, extra);
  skill.status = request.status;
  // The row has no slug until this call chooses one.
  store_new_with_unique_slug(session, skill, slug_base, member);
  return read_json(skill);
}

// Works for both import bodies because they name these fields alike, which lets create_imported
// ignore the kind of request it serves.
template <class R>
ImportFields import_fields(const R& body) {
  return ImportFields{.tenant_id = body.tenant_id,
                      .name = body.name,
                      .slug = body.slug,
                      .description = body.description,
                      .homepage = body.homepage,
                      .status = body.status};
}

// ---- publish, archive, delete -------------------------------------------------------------------------------------

enum class ScopeAction { kPublish, kArchive, kDelete };

// Changes the agent's binding and leaves the skill row alone. One agent can archive or hide a
// skill while others, and the gallery, keep it as it was.
Json change_in_private_scope(db::Session& session, db::GeneralSkill& skill, const db::AgentProfile& member,
                             ScopeAction action) {
  // Takes a deleted binding too, unlike live_binding. An agent can therefore publish a skill again
  // that it had hidden.
  std::optional<db::AgentResourceBinding> binding =
      agents::find_binding(session, skill.tenant_id, member.id, kResourceGeneralSkill, skill.id);
  // A gallery skill passes without a binding, and publishing it is how an agent takes it over. Any
  // other skill needs a binding or the right to edit it.
  if (!binding && !in_gallery(session, skill) && !editable_by(session, skill, member.id)) {
    throw http::HttpError(404, std::string(kNotVisibleToAgent));
  }
  const std::string_view status = action == ScopeAction::kPublish   ? agents::kBindingActive
                                  : action == ScopeAction::kArchive ? agents::kBindingInactive
                                                                    : agents::kBindingDeleted;
  const Json metadata = action == ScopeAction::kPublish ? agents::metadata_object(skill.metadata_json) : Json::object();
  db::AgentResourceBinding written = agents::ensure_private_resource_binding(
      session, skill.tenant_id, member.id, kResourceGeneralSkill, skill.id, status, metadata);
  if (written.status != status) {
    // The member's own binding takes the status asked for, a hidden one too.
    written.status = std::string(status);
    written.updated_at = utc_now();
    session.update(written);
  }
  session.commit();
  // The binding is kept with status deleted, hence "hidden" rather than "deleted".
  if (action == ScopeAction::kDelete) return Json{{"status", "hidden"}, {"slug", skill.slug}};
  // The answer shows the state in this agent's scope, which can differ from the status stored on
  // the skill.
  return read_json(skill, action == ScopeAction::kPublish ? "published" : "archived");
}

// Shared by three routes. A private scope touches the binding only. In the gallery, publish and
// archive change the skill and its binding, while delete either hides the skill or removes its
// row.
Json change_scope(http::RequestContext& ctx, ScopeAction action) {
  db::Session& session = ctx.session();
  const db::User& user = ctx.user();
  const std::string tenant_id = ctx.query_or("tenant_id");
  const std::optional<std::string> agent_id = query_agent_id(ctx);
  const std::string slug = ctx.path_param("slug");
  db::GeneralSkill skill = require_skill(session, tenant_id, slug);
  const std::optional<db::AgentProfile> manager =
      security::ensure_agent_scope_manager(session, tenant_id, agent_id, user);
  if (manager && !manager->is_overall) return change_in_private_scope(session, skill, *manager, action);

  if (action == ScopeAction::kDelete) {
    // An ordinary agent has already returned above, so a manager here is the overall agent: its
    // delete takes the skill out of the gallery but keeps the row. Without an agent the row itself
    // is removed.
    if (manager) {
      if (!in_gallery(session, skill)) throw http::HttpError(404, std::string(kNotVisibleInGallery));
      security::ensure_open_gallery_admin(tenant_id, user);
      agents::hide_open_gallery_binding(session, tenant_id, kResourceGeneralSkill, skill.id);
      session.commit();
      return Json{{"status", "hidden"}, {"slug", slug}};
    }
    security::ensure_open_gallery_admin(tenant_id, user);
    session.remove(skill);
    session.commit();
    return Json{{"status", "deleted"}, {"slug", slug}};
  }
  security::ensure_open_gallery_admin(tenant_id, user);
  // The gallery list is sorted by this time, so publishing or archiving moves the skill to its
  // top.
  skill.updated_at = utc_now();
  if (action == ScopeAction::kPublish) {
    skill.status = "published";
    // Marked before the update, so that the mark is stored and the binding gets the metadata that
    // includes it.
    agents::mark_resource_open_gallery(skill);
    session.update(skill);
    agents::ensure_open_gallery_binding(session, tenant_id, kResourceGeneralSkill, skill.id, agents::kBindingActive,
                                        skill.metadata_json);
  } else {
    skill.status = "archived";
    session.update(skill);
    agents::ensure_open_gallery_binding(session, tenant_id, kResourceGeneralSkill, skill.id, agents::kBindingInactive);
  }
  session.commit();
  return read_json(skill);
}

// ---- runs ---------------------------------------------------------------------------------------------------------

struct RunSetup {
  db::GeneralSkill skill;
  db::ModelConfig model_config;
};

// Used by both run routes. Everything that can be refused is refused here, before a stream is
// opened, so the client still gets a proper HTTP status.
RunSetup prepare_run(http::RequestContext& ctx, gs::GeneralSkillRunRequest& body) {
  gs::clear_blank_texts(body);
  db::Session& session = ctx.session();
  const db::User& user = ctx.user();
  db::GeneralSkill skill = require_skill(session, body.tenant_id, ctx.path_param("slug"));
  // Looks at the skill's own status; the agent's binding is judged separately, by the reading
  // rules below.
  if (skill.status != "published") throw http::HttpError(400, "General skill is not published");
  const std::optional<std::string> agent_id = gs::scope_agent_id(body.agent_id);
  security::require_agent_scope_viewer(session, body.tenant_id, agent_id, user);
  ensure_readable(session, skill, private_member(session, body.tenant_id, agent_id));

  std::optional<db::ModelConfig> model_config;
  if (body.model_config_id) {
    model_config = session.find<db::ModelConfig>(*body.model_config_id);
    // The lookup goes by id across tenants, so the tenant has to be compared. A missing, foreign
    // or disabled configuration gives the same 404.
    if (!model_config || model_config->tenant_id != body.tenant_id || !model_config->enabled) {
      throw http::HttpError(404, "Model config not found");
    }
  } else {
    // The tenant's default configuration: no staff member's model roles are consulted.
    model_config = agents::model_for_agent(session, body.tenant_id);
    // A missing default is a 400, not a 404, since the request named no configuration that could
    // be not found.
    if (!model_config) throw http::HttpError(400, "No default model config");
  }
  return RunSetup{std::move(skill), *std::move(model_config)};
}

// An exception_ptr gives up its message only by being thrown again. A null pointer, or something
// thrown that is no std::exception, gives the fixed text.
std::string error_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

// A false result tells relay_run that writing has failed, and it then stops.
bool write_event(http::StreamWriter& writer, std::string_view event, const Json& data) {
  return http::sse::write_event(writer, event, json::dump_display(data));
}

// Sends queue entries to the client until the end entry, a failed write or too long a silence.
// With a wait of 5 s and an idle limit of 12 s, a silent run gives heartbeats after 5 and 10 s and
// the timeout error after 15 s, because the limit is checked only when a wait runs out.
void relay_run(http::StreamWriter& writer, core::GeneralSkillStreamQueue& queue, const std::string& slug,
               int max_attempts, std::chrono::milliseconds wait, std::chrono::milliseconds idle_timeout) {
  if (!write_event(writer, "stream_started", Json{{"skill_slug", slug}, {"max_attempts", max_attempts}})) return;
  // Set before the loop, so the time until the first entry is limited too. The steady clock is not
  // moved by changes of the system time.
  auto last_item = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<core::GeneralSkillStreamEntry> entry = queue.wait_next(wait);
    if (!entry) {
      if (std::chrono::steady_clock::now() - last_item > idle_timeout) {
        write_event(writer, "error",
                    Json{{"message", std::string(kStreamTimeoutMessage)}, {"code", "general_skill_stream_timeout"}});
        return;
      }
      // Does not touch last_item: if heartbeats counted as activity, the idle limit would never be
      // reached. Writing one also shows whether the client is still there.
      if (!write_event(writer, "heartbeat", Json{{"phase", "running"}})) return;
      continue;
    }
    // An entry of whatever kind restarts the idle time, so a long run is not cut off as long as it
    // keeps reporting steps.
    last_item = std::chrono::steady_clock::now();
    bool open = true;
    // After a result or an error the loop goes on; it is the end entry that closes the stream.
    switch (entry->kind) {
      case core::GeneralSkillStreamEntry::Kind::trace:
        open = write_event(writer, "trace", entry->item);
        break;
      case core::GeneralSkillStreamEntry::Kind::complete:
        // A run that completes without a result is reported to the client as an error instead of
        // an empty completion.
        open = entry->result ? write_event(writer, "complete", rec::to_json(*entry->result))
                             : write_event(writer, "error", Json{{"message", core::kGeneralSkillStreamNoResult}});
        break;
      case core::GeneralSkillStreamEntry::Kind::error:
        open = write_event(writer, "error", Json{{"message", error_text(entry->error)}});
        break;
      case core::GeneralSkillStreamEntry::Kind::end:
        return;
    }
    if (!open) return;
  }
}

// The script runner takes the request's attempt limit; the turn engine's entry point has none, so a run of the
// script runner goes through this binding of it.
class AttemptLimitedRunner final : public general_skills::Runner {
 public:
  // Made for a single run, because the limit belongs to the request while the wrapped runner is
  // shared between requests.
  AttemptLimitedRunner(std::shared_ptr<general_skills::GeneralSkillRunner> runner, int max_attempts)
      : runner_(std::move(runner)), max_attempts_(max_attempts) {}

  gs::GeneralSkillRunResponse run(const db::GeneralSkill& general_skill, const std::string& query,
                                  const db::ModelConfig& model_config, const std::optional<std::string>& user_id,
                                  const general_skills::TraceSink& trace_sink,
                                  std::shared_ptr<Json> conversation_context, const Json& memory_context) override {
    // The wrapped runner wants a plain string, so a missing user becomes an empty one.
    return runner_->run(general_skill, query, model_config, user_id.value_or(""), max_attempts_, trace_sink,
                        std::move(conversation_context), memory_context);
  }

 private:
  // Shared ownership keeps the runner alive for a worker that is still going after the request has
  // ended.
  std::shared_ptr<general_skills::GeneralSkillRunner> runner_;
  int max_attempts_;
};

std::shared_ptr<general_skills::Runner> runner_for_run(const std::shared_ptr<general_skills::Runner>& runner,
                                                       int max_attempts) {
  // Only the script runner knows an attempt limit. Another kind of runner is returned as it is,
  // and the request's limit then does not reach it.
  if (auto script = std::dynamic_pointer_cast<general_skills::GeneralSkillRunner>(runner)) {
    return std::make_shared<AttemptLimitedRunner>(std::move(script), max_attempts);
  }
  return runner;
}


}  // namespace

// One instance for the whole process, so the stream route and the waiting function below see the
// same workers. A function-local static is also initialised just once when several threads call at
// the same time.
runtime_logging::BackgroundWork& general_skill_stream_workers() {
  static auto* work = new runtime_logging::BackgroundWork();  // outlives the statics of a process ending under a worker
  return *work;
}

// Covers streamed runs whose client has already gone, since the workers are tracked apart from
// their requests.
bool wait_general_skill_stream_workers_ended(std::chrono::milliseconds timeout) {
  return general_skill_stream_workers().wait_ended(timeout);
}

// Leaves the stream's wait and idle times at the defaults of the options.
GeneralSkillsApiOptions GeneralSkillsApiOptions::from_application(const ApplicationConfig& app) {
  GeneralSkillsApiOptions options;
  options.remote_sources = app.remote_skill_sources;
  options.runner = app.general_skill_runner_or_new();
  return options;
}

void register_general_skill_routes(http::Router& app, GeneralSkillsApiOptions options) {
  if (!options.runner) options.runner = std::make_shared<general_skills::UnavailableRunner>();
  // Shared and constant, because handlers on several threads, and streams still being written, use
  // the options after this function has returned.
  auto shared = std::make_shared<const GeneralSkillsApiOptions>(std::move(options));
  // The option set here applies to the whole group. The handlers rely on a signed-in user, whom
  // they read without checking.
  http::Router router("/api/enterprise/general-skills", http::RouteOptions().auth());

  // A direct import carries the skill's files in its JSON, hence the larger body limit.
  router.post<gs::GeneralSkillImportRequest>("/import", http::RouteOptions().max_body(http::kFileCarryingBodyLimit),
                                             [](http::RequestContext& ctx, gs::GeneralSkillImportRequest& body) {
                                               return http::Response(import_direct(ctx, body));
                                             });

  const auto import_source = [shared](http::RequestContext& ctx, gs::GeneralSkillClawHubImportRequest& body) {
    gs::clear_blank_texts(body);
    db::Session& session = ctx.session();
    security::ensure_tenant(session, body.tenant_id);
    // Rights are settled before the source is loaded, so a request that is going to be refused
    // causes no remote fetch.
    const std::optional<db::AgentProfile> member =
        ensure_import_rights(session, body.tenant_id, gs::scope_agent_id(body.agent_id), ctx.user());
    // Also passed on to create_imported, which asks it for the hub's slug and homepage, so it has
    // to live until that call returns.
    const gs::RemoteSkillSource remote(shared->remote_sources);
    const std::vector<gs::GeneralSkillFile> files = remote.load_source(body.source);
    return http::Response(
        create_imported(session, ctx.user(), import_fields(body), member, files, body.source, &remote));
  };
  router.post<gs::GeneralSkillClawHubImportRequest>("/import-skillhub", {}, import_source);
  // Both paths share one handler and behave alike.
  router.post<gs::GeneralSkillClawHubImportRequest>("/import-clawhub", {}, import_source);

  router.post<gs::GeneralSkillPackageUploadRequest>(
      "/import-package", http::RouteOptions().max_body(kPackageUploadBodyLimit),
      [](http::RequestContext& ctx, gs::GeneralSkillPackageUploadRequest& body) {
        gs::clear_blank_texts(body);
        db::Session& session = ctx.session();
        security::ensure_tenant(session, body.tenant_id);
        const std::optional<db::AgentProfile> member =
            ensure_import_rights(session, body.tenant_id, gs::scope_agent_id(body.agent_id), ctx.user());
        // Cleaned before use, because the name goes into the unpacking step and also into the
        // stored import source.
        const std::string filename = gs::clean_source_filename(body.filename);
        std::string data = gs::decode_base64_payload(body.content_base64);  // the text is used up as it is read
        // The decoded bytes are moved in, so a large package is not held in memory twice.
        const std::vector<gs::GeneralSkillFile> files = gs::files_from_upload(filename, std::move(data));
        return http::Response(
            create_imported(session, ctx.user(), import_fields(body), member, files, "upload:" + filename, nullptr));
      });

  // tenant_id is required by the routes that use this, so their handlers never fall back to an
  // empty default.
  const http::RouteOptions scoped = http::RouteOptions().query("tenant_id", rec::required).query("agent_id");

  router.get("", scoped, [](http::RequestContext& ctx) {
    db::Session& session = ctx.session();
    const std::string tenant_id = ctx.query_or("tenant_id");
    const std::optional<std::string> agent_id = query_agent_id(ctx);
    security::require_agent_scope_viewer(session, tenant_id, agent_id, ctx.user());
    security::ensure_tenant(session, tenant_id);
    Json out = Json::array();
    // A private scope is listed from its bindings and the gallery from the skills themselves, so
    // the two also sort by different update times: that of the binding and that of the skill.
    if (std::optional<db::AgentProfile> member = private_member(session, tenant_id, agent_id)) {
      const std::vector<db::AgentResourceBinding> bindings =
          session.query<db::AgentResourceBinding>()
              .where("tenant_id", tenant_id)
              .where("agent_id", member->id)
              .where("resource_type", std::string(kResourceGeneralSkill))
              .order_by_desc("updated_at")
              .all();
      for (const db::AgentResourceBinding& binding : bindings) {
        std::optional<db::GeneralSkill> skill = session.find<db::GeneralSkill>(binding.resource_id);
        // A binding names its skill by id and may point to one that has since been removed, or to
        // another tenant's; such entries are left out instead of failing the list.
        if (!skill || skill->tenant_id != tenant_id) continue;
        if (!agents::is_bound_resource_visible_for_agent(session, tenant_id, kResourceGeneralSkill, *skill, binding)) {
          continue;
        }
        // Both must agree: a published skill with an inactive binding is shown to this agent as
        // archived, and so is an active binding to an archived skill.
        const bool published = binding.status == agents::kBindingActive && skill->status == "published";
        out.push_back(read_json(*skill, published ? "published" : "archived"));
      }
      return http::Response(out);
    }
    for (const db::GeneralSkill& skill :
         session.query<db::GeneralSkill>().where("tenant_id", tenant_id).order_by_desc("updated_at").all()) {
      if (in_gallery(session, skill)) out.push_back(read_json(skill));
    }
    return http::Response(out);
  });

  router.get("/{slug}", scoped, [](http::RequestContext& ctx) {
    db::Session& session = ctx.session();
    const std::string tenant_id = ctx.query_or("tenant_id");
    const std::optional<std::string> agent_id = query_agent_id(ctx);
    security::require_agent_scope_viewer(session, tenant_id, agent_id, ctx.user());
    security::ensure_tenant(session, tenant_id);
    const db::GeneralSkill skill = require_skill(session, tenant_id, ctx.path_param("slug"));
    // Runs after the lookup, so a skill that exists but is not visible still ends in a 404, with a
    // text of its own.
    ensure_readable(session, skill, private_member(session, tenant_id, agent_id));
    return http::Response(read_json(skill));
  });

  router.post("/{slug}/publish", scoped,
              [](http::RequestContext& ctx) { return http::Response(change_scope(ctx, ScopeAction::kPublish)); });
  router.post("/{slug}/archive", scoped,
              [](http::RequestContext& ctx) { return http::Response(change_scope(ctx, ScopeAction::kArchive)); });
  router.del("/{slug}", scoped,
             [](http::RequestContext& ctx) { return http::Response(change_scope(ctx, ScopeAction::kDelete)); });

  router.post<gs::GeneralSkillRunRequest>(
      "/{slug}/run", {}, [shared](http::RequestContext& ctx, gs::GeneralSkillRunRequest& body) {
        // Throws for anything not allowed, so the runner is called only with a published, readable
        // skill and an enabled or default model.
        RunSetup setup = prepare_run(ctx, body);
        // The run takes minutes at most and writes nothing; the request's session holds no write lock here.
        const gs::GeneralSkillRunResponse response =
            runner_for_run(shared->runner, body.max_attempts)
                ->run(setup.skill, body.query, setup.model_config, ctx.user().id, {}, nullptr, Json::array());
        return http::Response(rec::to_json(response));
      });

  router.post<gs::GeneralSkillRunRequest>(
      "/{slug}/run/stream", {}, [shared](http::RequestContext& ctx, gs::GeneralSkillRunRequest& body) {
        RunSetup setup = prepare_run(ctx, body);
        auto inputs = std::make_shared<core::GeneralSkillRunInputs>();
        // The worker goes on after this handler has returned and the request's session is gone, so
        // it gets detached copies and not the rows themselves.
        inputs->general_skill = core::detached_general_skill(setup.skill);
        inputs->model_config = core::detached_model_config(setup.model_config);
        inputs->query = body.query;
        inputs->user_id = ctx.user().id;
        // The run starts before the response does. What it reports until the relay begins reading
        // waits in the queue.
        std::shared_ptr<core::GeneralSkillStreamQueue> queue = core::start_general_skill_worker(
            runner_for_run(shared->runner, body.max_attempts), inputs, &general_skill_stream_workers(), "gskill-stream");
        const std::string slug = setup.skill.slug;
        const int max_attempts = body.max_attempts;
        // Captured by value, because the request, its body and the setup no longer exist when the
        // stream is written. The shared options come along for the two stream times.
        return http::sse::stream([queue, slug, max_attempts, shared](http::StreamWriter& writer) {
          relay_run(writer, *queue, slug, max_attempts, shared->stream_wait, shared->stream_idle_timeout);
        });
      });

  // Comes last, when the group holds all of its routes.
  app.include(router);
}

}  // namespace quorvia::api
