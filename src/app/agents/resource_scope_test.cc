/*
 * Checks the rules that decide which skills, tools, knowledge bases and model configs an agent may
 * see. The tests build agents, resources and bindings through a shared fixture, then call the
 * scope functions in a session and compare the returned rows or metadata. Much of the outcome
 * rests on two bindings, that of the overall agent, which stands for the open gallery, and that of
 * the staff agent, whose status and private marks decide whether a resource is seen. Where a test
 * must show that a change was stored, it commits in an inner block and reads back through a new
 * session.
 */
#include "app/agents/resource_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/agents/branches.h"
#include "app/http/errors.h"
#include "app/testing/scope_fixture.h"

namespace quorvia::agents {
namespace {

using testing::ScopeFixture;

// ---- Metadata helpers ----

TEST(ScopeMetadata, PrivateMetadataCountsOnlyTheExactMarks) {
  struct Case {
    Json metadata;
    bool is_private;
  };
  // Marks are matched by value and JSON type: the boolean true counts, while the string "true" and
  // the number 1 do not. An owner_agent_id alone is not a mark, and an array, a bare string or
  // null yields false rather than an error, even when the text "agent_private" is in it.
  const Case cases[] = {
      {Json{{"scope", "agent_private"}}, true},
      {Json{{"visibility", "agent_private"}}, true},
      {Json{{"created_from_agent", true}}, true},
      {Json{{"created_from_upload", true}}, true},
      {Json{{"created_from_upload", "true"}}, false},
      {Json{{"created_from_upload", 1}}, false},
      {Json{{"scope", "open_gallery"}, {"owner_agent_id", "a"}}, false},
      {Json::array({"agent_private"}), false},
      {Json("agent_private"), false},
      {Json(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_private_metadata(c.metadata), c.is_private) << c.metadata.dump();
}

// Names are trimmed before use, and a display name of blanks gives way to the username. So "
// alice " fills the username fields, the display name fields and creator_name alike.
TEST(ScopeMetadata, UserCreatorMetadataFallsBackToUserNameAndSkipsBlanks) {
  db::User user;
  user.id = "user_1";
  user.username = "  alice ";
  user.display_name = "   ";
  // The passed metadata is the base that the user's values are laid over: "keep" survives, while
  // the stale creator_name "old" is overwritten.
  Json out = user_creator_metadata(&user, Json{{"keep", 1}, {"creator_name", "old"}});
  EXPECT_EQ(out, (Json{{"keep", 1},
                       {"creator_name", "alice"},
                       {"owner_user_id", "user_1"},
                       {"created_by_user_id", "user_1"},
                       {"owner_username", "alice"},
                       {"created_by_username", "alice"},
                       {"created_by", "alice"},
                       {"owner_display_name", "alice"},
                       {"created_by_display_name", "alice"}}));

  // With a blank username the username keys are left out altogether rather than stored empty.
  // creator_name is missing too, although a display name exists, so the display name does not
  // stand in for it.
  user.username = " ";
  user.display_name = "Bob";
  Json blank = user_creator_metadata(&user);
  EXPECT_FALSE(blank.contains("owner_username"));
  EXPECT_FALSE(blank.contains("creator_name"));
  EXPECT_EQ(blank["owner_display_name"], "Bob");
  // A null user is allowed and hands the metadata back unchanged.
  EXPECT_EQ(user_creator_metadata(nullptr, Json{{"x", 1}}), (Json{{"x", 1}}));
}

TEST(ScopeMetadata, MarkingsAndCreatorPreservationLeaveInputsAlone) {
  const Json existing{{"creator_name", "alice"}, {"owner_user_id", " "}, {"gallery_published_by", 7}, {"a", 1}};
  const Json replacement{{"creator_name", "mallory"}, {"owner_user_id", "user_2"}, {"b", 2}};
  // The replacement wins except where the existing value is a usable creator value. "alice" is
  // kept over "mallory", the blank owner_user_id yields to "user_2", and the numeric
  // gallery_published_by and the ordinary key "a" are not carried over.
  Json merged = metadata_preserving_creator(existing, replacement);
  EXPECT_EQ(merged, (Json{{"creator_name", "alice"}, {"owner_user_id", "user_2"}, {"b", 2}}));
  EXPECT_EQ(replacement["creator_name"], "mallory");

  const Json marked{{"owner_agent_id", "a1"}, {"created_from_agent", true}, {"created_from_upload", true}, {"k", 1}};
  // Moving to the gallery must strip the owner and created_from marks as well as set scope and
  // visibility, since a leftover true mark would still make is_private_metadata answer yes.
  EXPECT_EQ(open_gallery_metadata(marked), (Json{{"k", 1}, {"scope", "open_gallery"}, {"visibility", "open_gallery"}}));
  // Marking as private adds to what is there, so the upload mark stays beside the new agent mark.
  Json priv = agent_private_metadata("a2", Json{{"created_from_upload", true}});
  EXPECT_EQ(priv, (Json{{"created_from_upload", true},
                        {"scope", "agent_private"},
                        {"visibility", "agent_private"},
                        {"owner_agent_id", "a2"},
                        {"created_from_agent", true}}));
  // Metadata that is not an object is treated as empty, so the result holds just the two gallery
  // keys.
  EXPECT_EQ(open_gallery_metadata(Json("not an object")),
            (Json{{"scope", "open_gallery"}, {"visibility", "open_gallery"}}));

  db::Skill skill;  // skills carry no metadata: marking is a no-op that still compiles
  mark_resource_private_for_agent(skill, "a1");
  db::KnowledgeBase kb;
  kb.metadata_json = Json{{"current_version", "1.1.0"}, {"created_from_upload", true}};
  // The extra metadata is merged into the stored object. current_version has to survive this,
  // because the knowledge version lookup reads it, while the upload mark is removed.
  mark_resource_open_gallery(kb, Json{{"extra", true}});
  EXPECT_EQ(
      kb.metadata_json,
      (Json{{"current_version", "1.1.0"}, {"extra", true}, {"scope", "open_gallery"}, {"visibility", "open_gallery"}}));
}

// ---- Agents ----

TEST(ScopeAgents, RequireOverallAgentPassesOnlyEmptyAndOverall) {
  ScopeFixture f;
  db::AgentProfile archived = f.add_agent("gone", "archived");
  db::Session s = f.session();
  EXPECT_NO_THROW(require_overall_agent(s, f.tenant_id, ""));
  EXPECT_NO_THROW(require_overall_agent(s, f.tenant_id, f.overall.id));
  // One id for each way to be refused: a live agent that is not the overall one, an id with no
  // row, and an archived agent. They share one status and message, so a caller cannot tell them
  // apart.
  for (const std::string& id : {f.staff_a.id, std::string("agent_unknown"), archived.id}) {
    try {
      require_overall_agent(s, f.tenant_id, id);
      // Reached only when the call returns without throwing; the failure names the id that was let
      // through.
      ADD_FAILURE() << id;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.detail(), "Only the overall agent can delete global resources");
    }
  }
  // Lookup treats an archived agent, and an agent asked for under another tenant, as absent.
  EXPECT_FALSE(get_agent(s, f.tenant_id, archived.id));
  EXPECT_FALSE(get_agent(s, "t2", f.staff_a.id));
}

TEST(ScopeAgents, ArchivedOverallAgentIsNotTheGallery) {
  ScopeFixture f;
  db::Session s = f.session();
  // Works on a copy, so the fixture's own record keeps its status while the stored row becomes
  // archived.
  db::AgentProfile overall = f.overall;
  overall.status = "archived";
  s.update(overall);
  EXPECT_FALSE(get_overall_agent(s, f.tenant_id));
  // With no overall agent there is no gallery binding to hide, so the result is empty instead of a
  // new tombstone.
  EXPECT_FALSE(hide_open_gallery_binding(s, f.tenant_id, kResourceSkill, "skill_x"));
}

// ---- Binding upsert ----

TEST(ScopeBindings, NeitherUpsertRevivesATombstone) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund");
  // A "deleted" binding is a tombstone: it records that someone removed the resource, so later
  // upserts must leave its status alone or the resource would come back.
  f.bind(f.staff_a.id, "skill", skill.id, "deleted", Json{{"note", "hidden by user"}});
  {
    db::Session s = f.session();
    ASSERT_TRUE(hide_open_gallery_binding(s, f.tenant_id, kResourceSkill, skill.id));
    // The upsert still returns the row it found, so callers must look at the status and not take a
    // returned binding as proof that the resource is live.
    auto gallery = ensure_open_gallery_binding(s, f.tenant_id, kResourceSkill, skill.id);
    ASSERT_TRUE(gallery);
    EXPECT_EQ(gallery->status, "deleted");
    auto own = ensure_private_resource_binding(s, f.tenant_id, f.staff_a.id, kResourceSkill, skill.id);
    EXPECT_EQ(own.status, "deleted");
    EXPECT_EQ(own.metadata_json, (Json{{"note", "hidden by user"}}));  // non-empty metadata is not touched
    EXPECT_FALSE(is_open_gallery_resource(s, f.tenant_id, kResourceSkill, skill));
    s.commit();
  }
  // A new session shows that the tombstones were stored, and not merely held in the objects
  // returned above.
  db::Session s = f.session();
  EXPECT_EQ(find_binding(s, f.tenant_id, f.overall.id, kResourceSkill, skill.id)->status, "deleted");
  EXPECT_EQ(find_binding(s, f.tenant_id, f.staff_a.id, kResourceSkill, skill.id)->status, "deleted");
  EXPECT_TRUE(visible_skill_rows(s, f.tenant_id).empty());
}

// Counterpart to the tombstone test above: there the stored note blocked new metadata, here the
// metadata is empty and may be filled in. In both cases the status stays "deleted".
TEST(ScopeBindings, TombstoneWithEmptyMetadataOnlyTakesTheGivenMetadata) {
  ScopeFixture f;
  db::Session s = f.session();
  ASSERT_TRUE(hide_open_gallery_binding(s, f.tenant_id, kResourceTool, "tool_new"));  // made as a tombstone
  db::AgentResourceBinding stone = ensure_binding(s, f.tenant_id, f.staff_a.id, kResourceTool, "tool_new", "deleted");
  EXPECT_EQ(stone.metadata_json, Json::object());
  // Asks for "active" with {"k": 1} on the empty tombstone: the metadata is taken, the status
  // request is ignored.
  db::AgentResourceBinding again =
      ensure_binding(s, f.tenant_id, f.staff_a.id, kResourceTool, "tool_new", "active", Json{{"k", 1}});
  EXPECT_EQ(again.status, "deleted");
  EXPECT_EQ(again.metadata_json, (Json{{"k", 1}}));
  EXPECT_NO_THROW(s.commit());  // every upsert found the row it made: no doubled key
}

TEST(ScopeBindings, UpsertMergesMetadataAndKeepsStoredCreatorValues) {
  ScopeFixture f;
  // "inactive" is a reversible state, unlike "deleted", so the upsert below may switch this row to
  // "active".
  f.bind(f.staff_a.id, "tool", "tool_1", "inactive",
         Json{{"creator_name", "alice"}, {"owner_user_id", ""}, {"old", 1}});
  db::Session s = f.session();
  // Metadata is merged, not replaced. The stored "alice" beats "mallory", the empty owner_user_id
  // takes "user_9", and "old" stays although the new metadata lacks it.
  db::AgentResourceBinding b = ensure_binding(s, f.tenant_id, f.staff_a.id, kResourceTool, "tool_1", "active",
                                              Json{{"creator_name", "mallory"}, {"owner_user_id", "user_9"}});
  EXPECT_EQ(b.status, "active");
  EXPECT_EQ(b.metadata_json, (Json{{"creator_name", "alice"}, {"owner_user_id", "user_9"}, {"old", 1}}));
  // Without metadata only the status changes.
  b = ensure_binding(s, f.tenant_id, f.staff_a.id, kResourceTool, "tool_1", "inactive");
  EXPECT_EQ(b.status, "inactive");
  EXPECT_EQ(b.metadata_json["owner_user_id"], "user_9");
}

TEST(ScopeBindings, PrivateBindingCarriesTheAgentsCreatorValues) {
  ScopeFixture f;
  db::Session s = f.session();
  // The result joins three sources: the creator values of the agent, the caller's {"x": 1}, and
  // the private marks naming this agent as owner.
  db::AgentResourceBinding b =
      ensure_private_resource_binding(s, f.tenant_id, f.staff_a.id, kResourceTool, "tool_1", "active", Json{{"x", 1}});
  EXPECT_EQ(b.metadata_json, (Json{{"owner_user_id", f.member.id},
                                   {"owner_username", "member"},
                                   {"creator_name", "member"},
                                   {"x", 1},
                                   {"scope", "agent_private"},
                                   {"visibility", "agent_private"},
                                   {"owner_agent_id", f.staff_a.id},
                                   {"created_from_agent", true}}));
}

TEST(ScopeBindings, PurgeRemovesTheResourceOnEveryAgentOnly) {
  ScopeFixture f;
  db::Tool tool = f.add_tool("lookup");
  db::Tool other = f.add_tool("other");
  f.bind(f.staff_a.id, "tool", tool.id, "deleted");
  f.bind(f.staff_b.id, "tool", tool.id);
  db::Session s = f.session();
  // Three rows go: the gallery binding made along with the tool, the tombstone of one staff agent
  // and the live binding of the other. Purging removes tombstones too, so afterwards nothing
  // records that the tool was hidden.
  EXPECT_EQ(purge_resource_bindings(s, f.tenant_id, kResourceTool, tool.id), 3);
  s.commit();
  EXPECT_FALSE(find_binding(s, f.tenant_id, f.overall.id, kResourceTool, tool.id));
  // The second tool's gallery binding must survive, which shows that the purge is limited by
  // resource id.
  EXPECT_TRUE(find_binding(s, f.tenant_id, f.overall.id, kResourceTool, other.id));
}

TEST(ScopeBindings, BindingMetadataOfAnUnknownAgentIsTheGallerys) {
  ScopeFixture f;
  db::Skill a = f.add_skill("a");
  db::Skill hidden = f.add_skill("hidden");
  f.bind(f.staff_a.id, "skill", a.id, "active", Json{{"mine", true}});
  db::Session s = f.session();
  hide_open_gallery_binding(s, f.tenant_id, kResourceSkill, hidden.id);
  // An unknown agent id falls back to the gallery's bindings. The size is 1 because the hidden
  // skill's tombstone is left out of the map.
  auto gallery = resource_binding_metadata(s, f.tenant_id, "agent_nope", kResourceSkill);
  ASSERT_EQ(gallery.size(), 1u);
  EXPECT_EQ(gallery.at(a.id)["scope"], "open_gallery");
  auto own = resource_binding_metadata(s, f.tenant_id, f.staff_a.id, kResourceSkill);
  // A known agent gets its own binding's metadata, with nothing mixed in from the gallery binding
  // of the same skill.
  EXPECT_EQ(own.at(a.id), (Json{{"mine", true}}));
}

// ---- Visibility rules ----

TEST(ScopeVisibility, PrivateBindingOutlivesTheGalleryAPlainOneDoesNot) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund");
  {
    db::Session s = f.session();
    // Copying gives this agent a binding with private marks, which is what lets it keep the skill
    // once the gallery drops it.
    copy_overall_scope_to_agent(s, f.tenant_id, f.staff_a);
    s.commit();
  }
  f.bind(f.staff_b.id, "skill", skill.id);  // plain binding, no private marks
  db::Session s = f.session();
  // Both agents see the skill while the gallery still offers it, so the difference further down
  // can come only from the hiding.
  ASSERT_EQ(visible_skill_rows(s, f.tenant_id, f.staff_a.id).size(), 1u);
  ASSERT_EQ(visible_skill_rows(s, f.tenant_id, f.staff_b.id).size(), 1u);
  hide_open_gallery_binding(s, f.tenant_id, kResourceSkill, skill.id);
  EXPECT_TRUE(visible_skill_rows(s, f.tenant_id).empty());
  EXPECT_EQ(visible_skill_rows(s, f.tenant_id, f.staff_a.id).size(), 1u);
  EXPECT_TRUE(visible_skill_rows(s, f.tenant_id, f.staff_b.id).empty());
}

TEST(ScopeVisibility, UploadMarkOnTheResourceItselfNeedsOnlyALiveBinding) {
  ScopeFixture f;
  // The knowledge base is kept out of the gallery, so its upload mark and the staff binding are
  // all that can make it visible. The general skill has the mark as a string, which does not
  // count.
  db::KnowledgeBase uploaded = f.add_knowledge_base("uploaded", "active", false, Json{{"created_from_upload", true}});
  db::GeneralSkill text_mark = f.add_general_skill("text", "published", false, Json{{"created_from_upload", "true"}});
  db::AgentResourceBinding kb_binding = f.bind(f.staff_b.id, "knowledge_base", uploaded.id);
  db::AgentResourceBinding gs_binding = f.bind(f.staff_b.id, "general_skill", text_mark.id);
  db::Session s = f.session();
  EXPECT_FALSE(is_open_gallery_resource(s, f.tenant_id, kResourceKnowledgeBase, uploaded));
  EXPECT_TRUE(is_bound_resource_visible_for_agent(s, f.tenant_id, kResourceKnowledgeBase, uploaded, kb_binding));
  EXPECT_FALSE(is_bound_resource_visible_for_agent(s, f.tenant_id, kResourceGeneralSkill, text_mark, gs_binding));
  // Changes just the local object. The function judges the binding it is handed, so the answer
  // flips although the stored row is still active.
  kb_binding.status = "deleted";
  EXPECT_FALSE(is_bound_resource_visible_for_agent(s, f.tenant_id, kResourceKnowledgeBase, uploaded, kb_binding));
  db::KnowledgeBase foreign = uploaded;
  foreign.tenant_id = "t2";
  // Made active again so that the other tenant on the resource is the one reason left for refusal.
  kb_binding.status = "active";
  EXPECT_FALSE(is_bound_resource_visible_for_agent(s, f.tenant_id, kResourceKnowledgeBase, foreign, kb_binding));
}

TEST(ScopeVisibility, GalleryRuleReadsOnlyTheOverallBinding) {
  ScopeFixture f;
  db::Tool inactive_there = f.add_tool("t_inactive", "b", true, false);
  // An inactive gallery binding still counts as being in the gallery; being usable is a separate
  // question from belonging there.
  f.bind(f.overall.id, "tool", inactive_there.id, "inactive", Json{{"scope", "open_gallery"}});
  db::Tool private_there = f.add_tool("t_private", "b", true, false);
  // A private mark on the overall agent's binding takes the tool out of the gallery even though
  // the binding is active.
  f.bind(f.overall.id, "tool", private_there.id, "active", Json{{"created_from_agent", true}});
  db::Tool unbound = f.add_tool("t_unbound", "b", true, false);
  db::Session s = f.session();
  EXPECT_TRUE(is_open_gallery_resource(s, f.tenant_id, kResourceTool, inactive_there));
  EXPECT_FALSE(is_open_gallery_resource(s, f.tenant_id, kResourceTool, private_there));
  EXPECT_FALSE(is_open_gallery_resource(s, f.tenant_id, kResourceTool, unbound));
  EXPECT_FALSE(is_open_gallery_resource(s, "t2", kResourceTool, inactive_there));
  // An empty resource id is answered with false rather than matched against any binding.
  EXPECT_FALSE(is_open_gallery_resource(s, f.tenant_id, kResourceTool, ResourceRef("", f.tenant_id, nullptr)));
}

// The fallback differs by resource type: for an archived agent the tool view is empty, while the
// skill view shows the gallery.
TEST(ScopeVisibility, ArchivedAgentSeesNoToolsButTheGallerySkills) {
  ScopeFixture f;
  db::AgentProfile archived = f.add_agent("retired", "archived");
  db::Skill skill = f.add_skill("refund");
  db::Tool tool = f.add_tool("lookup");
  // A live binding does not help an archived agent: the tool list below is still empty.
  f.bind(archived.id, "tool", tool.id);
  // This inactive binding is passed over as well. The skill row below carries the gallery's scope
  // in its metadata, so it comes from the overall agent's binding.
  f.bind(archived.id, "skill", skill.id, "inactive");
  db::Session s = f.session();
  EXPECT_TRUE(visible_tool_rows(s, f.tenant_id, archived.id).empty());
  EXPECT_TRUE(visible_tool_rows(s, f.tenant_id, "agent_unknown").empty());
  auto skills = visible_skill_rows(s, f.tenant_id, archived.id);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].skill.id, skill.id);
  EXPECT_EQ(skills[0].skill.version, "1.0.0");
  EXPECT_EQ(skills[0].agent_branch_meta["metadata"]["scope"], "open_gallery");
  EXPECT_EQ(visible_tool_rows(s, f.tenant_id).size(), 1u);
}

// Order is by bucket first and name second: bucket A gives m, off, z and bucket B gives a, so "a"
// comes last despite its name.
TEST(ScopeVisibility, ToolViewsOrderByBucketThenNameAndDropUnusable) {
  ScopeFixture f;
  db::Tool z = f.add_tool("z", "A");
  db::Tool off = f.add_tool("off", "A", false);
  db::Tool a = f.add_tool("a", "B");
  db::Tool m = f.add_tool("m", "A");
  db::Session s = f.session();
  auto names = [](const std::vector<db::Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(visible_tool_rows(s, f.tenant_id)), (std::vector<std::string>{"m", "off", "z", "a"}));
  // The false flag drops "off", which is disabled as a tool although its gallery binding is live.
  EXPECT_EQ(names(visible_tool_rows(s, f.tenant_id, f.overall.id, false)), (std::vector<std::string>{"m", "z", "a"}));

  f.bind(f.staff_a.id, "tool", z.id);
  f.bind(f.staff_a.id, "tool", off.id);
  f.bind(f.staff_a.id, "tool", a.id, "inactive");
  f.bind(f.staff_a.id, "tool", m.id, "deleted");
  db::Session s2 = f.session();
  // The full staff view keeps the disabled tool and the one with an inactive binding, but a
  // deleted binding removes "m" from both views. With the flag off, a tool needs to be enabled and
  // actively bound, which leaves "z".
  EXPECT_EQ(names(visible_tool_rows(s2, f.tenant_id, f.staff_a.id)), (std::vector<std::string>{"off", "z", "a"}));
  EXPECT_EQ(names(visible_tool_rows(s2, f.tenant_id, f.staff_a.id, false)), (std::vector<std::string>{"z"}));
}

TEST(ScopeVisibility, SingleSkillInGalleryAndStaffViews) {
  ScopeFixture f;
  db::Skill draft = f.add_skill("draft_one", "draft");
  db::Skill archived = f.add_skill("old_one", "archived");
  db::Skill live = f.add_skill("live_one");
  f.bind(f.staff_a.id, "skill", live.id, "inactive", Json{{"scope", "agent_private"}});
  db::Session s = f.session();
  // The gallery view includes drafts but not archived skills; the published filter further down is
  // what removes the draft.
  EXPECT_TRUE(visible_skill(s, f.tenant_id, draft.skill_id));
  EXPECT_FALSE(visible_skill(s, f.tenant_id, archived.skill_id));
  EXPECT_FALSE(visible_skill(s, f.tenant_id, "missing"));
  EXPECT_FALSE(visible_skill(s, f.tenant_id, live.skill_id, f.staff_a.id));  // binding inactive

  // The branch is active, yet an inactive binding keeps the skill from the router.
  auto rows = visible_skill_rows(s, f.tenant_id, f.staff_a.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent_branch_meta["status"], "active");
  EXPECT_EQ(rows[0].agent_branch_meta["binding_status"], "inactive");
  // The returned skill is a projection: the inactive binding makes its status read "archived",
  // although the branch is active and the trunk skill is published. That is why the published list
  // below is empty.
  EXPECT_EQ(rows[0].skill.status, "archived");
  EXPECT_TRUE(visible_published_skills(s, f.tenant_id, f.staff_a.id).empty());
  EXPECT_TRUE(visible_skill_rows(s, f.tenant_id, f.staff_a.id, false).empty());

  // Without an agent id the same call reads the gallery. Of three skills the draft and the
  // archived one drop out, and the staff agent's inactive binding has no effect here.
  auto gallery = visible_published_skills(s, f.tenant_id);
  ASSERT_EQ(gallery.size(), 1u);
  EXPECT_EQ(gallery[0].skill.id, live.id);
}

// Looking at a bound skill in the staff view creates the agent's branch, so this read writes to
// the session and the branch is lost unless the caller commits.
TEST(ScopeVisibility, StaffViewProjectsTheBranchMadeOnFirstSight) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund", "published", true, "1.2.0");
  f.bind(f.staff_a.id, "skill", skill.id, "active", Json{{"scope", "agent_private"}});
  {
    db::Session s = f.session();
    auto rows = visible_skill_rows(s, f.tenant_id, f.staff_a.id);
    ASSERT_EQ(rows.size(), 1u);
    s.commit();  // the branch made by the read view persists with the caller's commit
  }
  {
    db::Session s = f.session();
    // Editing moves the branch from 1.2.0 to 1.3.0 and leaves the trunk alone. name and
    // description replace those of the projected skill, while "custom" shows up in its
    // content_json.
    update_branch_skill(s, f.tenant_id, f.staff_a.id, skill,
                        Json{{"name", "我的退款"}, {"description", "分支说明"}, {"custom", Json{{"k", 1}}}});
    s.commit();
  }
  db::Session s = f.session();
  auto one = visible_skill(s, f.tenant_id, "refund", f.staff_a.id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->skill.id, skill.id);
  EXPECT_EQ(one->skill.version, "1.3.0");
  EXPECT_EQ(one->skill.name, "我的退款");
  EXPECT_EQ(one->skill.description, "分支说明");
  EXPECT_EQ(one->skill.status, "published");
  EXPECT_EQ(one->skill.content_json["version"], "1.3.0");
  EXPECT_EQ(one->skill.content_json["custom"], (Json{{"k", 1}}));
  EXPECT_EQ(one->agent_branch_meta["base_version"], "1.2.0");
  EXPECT_EQ(one->agent_branch_meta["sync_state"], "diverged");
  // An active binding leaves binding_status null; compare the test above, where an inactive one is
  // reported by name.
  EXPECT_TRUE(one->agent_branch_meta["binding_status"].is_null());
  EXPECT_EQ(one->agent_branch_meta["metadata"]["owner_agent_id"], f.staff_a.id);
  // Two versions are recorded for the branch after one edit to a branch that began at 1.2.0.
  EXPECT_EQ(branch_versions(s, f.tenant_id, f.staff_a.id, "refund").size(), 2u);
  // The gallery still shows the trunk.
  EXPECT_EQ(visible_skill(s, f.tenant_id, "refund")->skill.version, "1.2.0");
}

// The one-base read gives each base the entry the whole map gives it, and none to a base the map leaves out.
void expect_one_base_reads_agree(db::Session& s, const ScopeFixture& f, const std::vector<std::string>& kb_ids) {
  // Covers the views that may take different paths: no agent, the overall agent, a staff agent and
  // an id with no row.
  for (const std::string agent_id : {std::string(), f.overall.id, f.staff_a.id, std::string("agent_unknown")}) {
    for (const bool include_inactive : {false, true}) {
      const KnowledgeVersionMap all = visible_knowledge_base_versions(s, f.tenant_id, agent_id, include_inactive);
      for (const std::string& kb_id : kb_ids) {
        SCOPED_TRACE(agent_id + " " + kb_id + (include_inactive ? " with inactive" : ""));
        const auto entry = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == kb_id; });
        const std::optional<db::KnowledgeBaseVersion> one =
            visible_knowledge_base_version(s, f.tenant_id, agent_id, kb_id, include_inactive);
        // Compares presence before content, since reading the entry is valid only when the search
        // found one. A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_EQ(one.has_value(), entry != all.end());
        if (one) EXPECT_EQ(one->id, entry->second.id);
      }
    }
  }
}

TEST(ScopeVisibility, KnowledgeVersionsComeFromTheGalleryOrTheAgentsBranches) {
  ScopeFixture f;
  db::KnowledgeBase gallery_kb = f.add_knowledge_base("手册", "active", true, Json{{"current_version", "1.1.0"}});
  db::KnowledgeBase archived_kb = f.add_knowledge_base("旧册", "archived");
  db::KnowledgeBase bound_only = f.add_knowledge_base("绑定", "active");
  f.bind(f.staff_a.id, "knowledge_base", gallery_kb.id);
  // Bound to the staff agent but never given a branch, so it stays out of the staff view to the
  // end of the test.
  f.bind(f.staff_a.id, "knowledge_base", bound_only.id);
  const std::vector<std::string> kb_ids = {gallery_kb.id, archived_kb.id, bound_only.id, "kb_missing"};
  {
    db::Session s = f.session();
    expect_one_base_reads_agree(s, f, kb_ids);
    auto gallery = visible_knowledge_base_versions(s, f.tenant_id);
    ASSERT_EQ(gallery.size(), 2u);
    EXPECT_EQ(gallery[0].first, gallery_kb.id);
    // The version id joins the base id and the version with its dots turned to underscores, so
    // 1.1.0 ends in _1_1_0. The version itself comes from current_version in the metadata.
    EXPECT_EQ(gallery[0].second.id, "kbver_" + gallery_kb.id + "_1_1_0");
    EXPECT_EQ(gallery[0].second.version, "1.1.0");
    EXPECT_EQ(visible_knowledge_base_ids(s, f.tenant_id, "", true).size(), 3u);
    EXPECT_EQ(visible_knowledge_base_ids(s, f.tenant_id, "", true)[1], archived_kb.id);
    // A binding without a branch shows nothing in the staff view.
    EXPECT_TRUE(visible_knowledge_base_ids(s, f.tenant_id, f.staff_a.id).empty());
    // Rolling back works even though the agent has no branch yet: afterwards the agent sees this
    // base at 0.9.0, while the gallery was at 1.1.0.
    rollback_knowledge_branch(s, f.tenant_id, f.staff_a.id, gallery_kb.id, "0.9.0");
    s.commit();
  }
  db::Session s = f.session();
  EXPECT_EQ(visible_knowledge_base_version_ids(s, f.tenant_id, f.staff_a.id),
            (std::vector<std::string>{"kbver_" + gallery_kb.id + "_0_9_0"}));
  expect_one_base_reads_agree(s, f, kb_ids);
  hide_open_gallery_binding(s, f.tenant_id, kResourceKnowledgeBase, gallery_kb.id);
  EXPECT_TRUE(visible_knowledge_base_ids(s, f.tenant_id, f.staff_a.id).empty());  // plain binding follows the gallery
  // Repeated after hiding so that the single read is also checked against a map that has lost an
  // entry.
  expect_one_base_reads_agree(s, f, kb_ids);
}

// ---- Models ----

TEST(ScopeModels, ModelForAgentFallsBackRoleThenDefaultThenTenant) {
  ScopeFixture f;
  db::ModelConfig tenant_default = f.add_model("tenant-default", true);
  // Also flagged as the tenant's default but disabled, so it must never be the one chosen.
  f.add_model("disabled-default", true, false);
  db::ModelConfig staff_default = f.add_model("staff-default");
  db::ModelConfig router = f.add_model("router");
  db::ModelConfig disabled = f.add_model("disabled", false, false);
  db::ModelConfig foreign = f.add_model("foreign", false, true, "t2");
  db::AgentProfile only_default = f.add_agent("only_default");
  db::AgentProfile bad_router = f.add_agent("bad_router");
  db::AgentProfile bad_both = f.add_agent("bad_both");
  db::AgentProfile archived = f.add_agent("archived", "archived");
  f.bind_model(only_default.id, "default", staff_default.id);
  f.bind_model(bad_router.id, "router", disabled.id);
  f.bind_model(bad_router.id, "default", staff_default.id);
  // Both of this agent's bindings lead nowhere, one to an id with no config and one to another
  // tenant's config, which forces the search down to the tenant default.
  f.bind_model(bad_both.id, "router", "model_missing");
  f.bind_model(bad_both.id, "default", foreign.id);
  f.bind_model(f.staff_a.id, "router", router.id);
  f.bind_model(archived.id, "router", router.id);

  struct Case {
    std::string agent_id;
    std::string role;
    std::string expected;
  };
  // The search goes from the role's own binding to the agent's "default" binding to the tenant
  // default, skipping configs that are disabled, missing or foreign. For bad_router the router
  // config is disabled, so staff_default is used. Asking for "default" does not fall back to a
  // router binding, and an archived agent's bindings are ignored.
  const Case cases[] = {
      {f.staff_a.id, "router", router.id},
      {f.staff_a.id, "default", tenant_default.id},
      {only_default.id, "router", staff_default.id},
      {bad_router.id, "router", staff_default.id},
      {bad_both.id, "router", tenant_default.id},
      {archived.id, "router", tenant_default.id},
      {"", "router", tenant_default.id},
      {"agent_unknown", "default", tenant_default.id},
  };
  db::Session s = f.session();
  for (const Case& c : cases) {
    auto config = model_for_agent(s, f.tenant_id, c.agent_id, c.role);
    ASSERT_TRUE(config) << c.agent_id << " " << c.role;
    EXPECT_EQ(config->id, c.expected) << c.agent_id << " " << c.role;
  }
  EXPECT_FALSE(model_for_agent(s, "t2", "", "default"));  // t2's only config is not a default
}

// ---- New agents ----

TEST(ScopeNewAgent, CopyOverallScopeTakesPublishedGallerySkillsAndGeneralSkillsOnly) {
  ScopeFixture f;
  db::Skill published = f.add_skill("published");
  f.add_skill("draft", "draft");
  f.add_skill("outside", "published", false);
  db::GeneralSkill gs = f.add_general_skill("pdf");
  f.add_general_skill("draft_gs", "draft");
  f.add_tool("lookup");
  f.add_knowledge_base("手册");
  // Of this metadata just creator_name should reach the bindings; "note" belongs to the agent and
  // must not be copied.
  db::AgentProfile fresh = f.add_agent("fresh", "active", Json{{"creator_name", "alice"}, {"note", "x"}});
  {
    db::Session s = f.session();
    copy_overall_scope_to_agent(s, f.tenant_id, fresh);
    s.commit();
  }
  db::Session s = f.session();
  // Sorting by type makes the indexes below stable, as "general_skill" comes before "skill".
  auto bindings = s.query<db::AgentResourceBinding>().where("agent_id", fresh.id).order_by("resource_type").all();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].resource_type, "general_skill");
  EXPECT_EQ(bindings[0].resource_id, gs.id);
  EXPECT_EQ(bindings[1].resource_id, published.id);
  EXPECT_EQ(bindings[1].status, "active");
  EXPECT_EQ(bindings[1].metadata_json, (Json{{"creator_name", "alice"},
                                             {"scope", "agent_private"},
                                             {"visibility", "agent_private"},
                                             {"owner_agent_id", fresh.id},
                                             {"created_from_agent", true}}));
  // Only the skill gets a branch row here; the general skill is shared through its binding alone.
  // The branch starts "synced" because it has not been edited yet.
  auto branches = s.query<db::AgentSkillBranch>().where("agent_id", fresh.id).all();
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0].status, "active");
  EXPECT_EQ(branches[0].sync_state, "synced");
  EXPECT_EQ(branches[0].source_skill_id, published.id);
  // Tools and knowledge bases are not copied, so a new agent starts with neither even though the
  // gallery offers both.
  EXPECT_TRUE(visible_tool_rows(s, f.tenant_id, fresh.id).empty());
  EXPECT_TRUE(visible_knowledge_base_ids(s, f.tenant_id, fresh.id).empty());
}

}  // namespace
}  // namespace quorvia::agents
