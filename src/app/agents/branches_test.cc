/*
 * Checks version stepping, skill branches and knowledge branches against rows that ScopeFixture
 * stores. A typical test sets up a shared skill or knowledge base, opens a session, lets a staff
 * member's branch diverge, then syncs, rolls back or promotes it and checks both the returned row
 * and what later queries find. A skill branch carries its card in the branch row, with one row per
 * version, while a knowledge branch names a version whose documents, buckets, chunks, suggestions
 * and concepts are rows of their own. Knowledge tests therefore hang assets on a version id first
 * and count rows per version afterwards.
 */
#include "app/agents/branches.h"

#include <gtest/gtest.h>

#include "app/agents/resource_scope.h"
#include "app/http/errors.h"
#include "app/testing/scope_fixture.h"

namespace quorvia::agents {
namespace {

using testing::ScopeFixture;

// Passes only if f throws an HttpError with this exact status and detail. A normal return is
// recorded as a failure without ending the test, and an exception of another type escapes to the
// test framework, which fails the test.
template <class F>
void expect_http_error(F&& f, int status, const std::string& detail) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << detail;
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), status);
    EXPECT_EQ(e.detail(), detail);
  }
}

// ---- Version texts ----

TEST(BranchVersions, StepTable) {
  struct Case {
    std::string version;
    std::string next_global;
  };
  const Case global[] = {
      {"1.0.0", "1.1.0"},
      {"2.9.3", "2.10.0"},
      {"1.0.0.7", "1.1.0"},
      {"1.0", "1.0.1"},
      {"1.0.0-rc", "1.0.0-rc.1"},
      {"abc", "abc.1"},
      {"01.09.5", "01.10.0"},
      {"1..0", "1..0.1"},
      {"", ".1"},
      {"1.99999999999999999999.0", "1.100000000000000000000.0"},
  };
  // The version streamed into the message tells which row failed, since the loop goes on after a
  // mismatch.
  for (const Case& c : global) EXPECT_EQ(next_global_version(c.version), c.next_global) << c.version;

  struct BranchCase {
    std::string current;
    std::string requested;
    std::string next;
  };
  // A requested version wins only if, once trimmed, it is a three-part version and differs from
  // the current one: " 2.0.0 " over 1.1.0 gives 2.0.0. Otherwise the current version steps its
  // minor part. Here a suffix is dropped, so 1.0.0-branch.x gives 1.1.0, whereas
  // next_global_version would append to such a text.
  const BranchCase branch[] = {
      {"1.1.0", "", "1.2.0"},          {"1.1.0", "1.1.0", "1.2.0"},
      {"1.1.0", " 2.0.0 ", "2.0.0"},   {"2.0.0", "2.0.0", "2.1.0"},
      {"1.1.0", "2.0", "1.2.0"},       {"1.1.0", "v3.0.0", "1.2.0"},
      {"1.0.0-branch.x", "", "1.1.0"}, {"1.0.0-branch.x.2", "1.0.0-branch.x.2", "1.1.0"},
  };
  for (const BranchCase& c : branch) {
    EXPECT_EQ(next_branch_version(c.current, c.requested), c.next) << c.current << " / " << c.requested;
  }

  EXPECT_TRUE(is_semver("10.0.3"));
  // Rejected in turn: too few parts, too many parts, a letter as a part, and an empty part.
  EXPECT_FALSE(is_semver("1.0"));
  EXPECT_FALSE(is_semver("1.0.0.0"));
  EXPECT_FALSE(is_semver("1.0.x"));
  EXPECT_FALSE(is_semver("1..0"));

  // Dots and hyphens turn into underscores while underscores stay, so different versions can share
  // one safe form. VersionTextsWithTheSameSafeFormGetTheirOwnRows covers what that means for row
  // ids.
  EXPECT_EQ(safe_version_id("1.0.0-branch.agent_0a1b"), "1_0_0_branch_agent_0a1b");
  EXPECT_EQ(safe_version_id("版本1"), "__1");  // one "_" per character, not per byte

  // The arguments are the base version, the agent and the branch's current head. The counter goes
  // on only if the head has this base and agent as its prefix and a number at the end, compared as
  // a number, so 9 is followed by 10. A tail of "x" or a move from base 1.0.0 to 1.1.0 starts
  // again at 1.
  const std::string agent = "agent_0a1b2c3d4e5f6a7b";
  const std::string prefix = "1.0.0-branch.agent_0a1b2c3d4e5f6a7b.";
  EXPECT_EQ(next_knowledge_branch_version("1.0.0", agent, "1.0.0"), prefix + "1");
  EXPECT_EQ(next_knowledge_branch_version("1.0.0", agent, prefix + "1"), prefix + "2");
  EXPECT_EQ(next_knowledge_branch_version("1.0.0", agent, prefix + "9"), prefix + "10");
  EXPECT_EQ(next_knowledge_branch_version("1.0.0", agent, prefix + "x"), prefix + "1");
  EXPECT_EQ(next_knowledge_branch_version("1.1.0", agent, prefix + "3"), "1.1.0-branch." + agent + ".1");
}

// ---- Skill branches ----

TEST(SkillBranches, RewritesStepToTheNextFreeVersionAndKeepTheCardOtherwise) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund", "published", true, "1.1.0");
  db::Session s = f.session();
  // The card has no version key, so each case below can add its own or leave it out. The nested
  // array is there to show that the content survives unchanged.
  const Json card{{"name", "退款"}, {"nodes", Json::array({Json{{"node_id", "n1"}, {"x", Json::array({1, 2})}}})}};

  auto rewrite = [&](Json content) {
    return update_branch_skill(s, f.tenant_id, f.staff_a.id, skill, content).head_version;
  };
  // A card that comes back with the head's own version does not count as asking for one, so 1.1.0
  // steps to 1.2.0.
  Json same = card;
  same["version"] = "1.1.0";
  EXPECT_EQ(rewrite(same), "1.2.0");
  Json major = card;
  major["version"] = "2.0.0";
  EXPECT_EQ(rewrite(major), "2.0.0");
  // The same card again: 2.0.0 is now the head, so the request no longer differs from it and the
  // minor part steps instead.
  EXPECT_EQ(rewrite(major), "2.1.0");

  // Without a version in the card the head steps from 2.1.0 to 2.2.0. The last argument becomes
  // the summary of the new version row.
  db::AgentSkillBranch branch = update_branch_skill(s, f.tenant_id, f.staff_a.id, skill, card, "技能分支改写");
  EXPECT_EQ(branch.head_version, "2.2.0");
  // The base stays at the shared version the branch grew from, however far the head moves.
  EXPECT_EQ(branch.base_version, "1.1.0");
  EXPECT_EQ(branch.sync_state, "diverged");
  EXPECT_EQ(branch.status, "active");
  // The version stamp is the only difference allowed between the card sent in and the card stored.
  Json expected = card;
  expected["version"] = "2.2.0";
  EXPECT_EQ(branch.content_json, expected);

  auto versions = branch_versions(s, f.tenant_id, f.staff_a.id, "refund");
  // One row for the branch's start at 1.1.0 and one for each of the four updates: 1.2.0, 2.0.0,
  // 2.1.0 and 2.2.0, listed newest first. The assertion stops the test here on a wrong count,
  // which keeps front() and back() off an empty list.
  ASSERT_EQ(versions.size(), 5u);
  EXPECT_EQ(versions.front().version, "2.2.0");
  EXPECT_EQ(versions.front().change_summary, "技能分支改写");
  EXPECT_EQ(versions.back().version, "1.1.0");
  EXPECT_EQ(versions.back().change_summary, "初始化分支");
  EXPECT_NO_THROW(s.commit());
}

TEST(SkillBranches, ExistingVersionRowsAreSkipped) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund", "published", true, "1.1.0");
  db::Session s = f.session();
  db::AgentSkillBranch branch = ensure_agent_skill_branch(s, f.tenant_id, f.staff_a.id, skill);
  // Records 1.2.0 and 1.3.0 through copies of the branch, since ensure_branch_version takes the
  // version from the head of the row it is given. The branch itself keeps its head at 1.1.0.
  for (std::string v : {"1.2.0", "1.3.0"}) {
    db::AgentSkillBranch at = branch;
    at.head_version = v;
    ensure_branch_version(s, at, "x");
  }
  // From 1.1.0 the candidates 1.2.0 and 1.3.0 are taken, which leaves 1.4.0.
  EXPECT_EQ(next_unique_branch_version(s, branch, ""), "1.4.0");
  // Asking for a recorded version is not an error: the search steps on from 1.3.0 to the next free
  // one.
  EXPECT_EQ(next_unique_branch_version(s, branch, "1.3.0"), "1.4.0");
  // The update still gets 1.4.0, which also shows that the two calls above only compute a version
  // and reserve nothing.
  EXPECT_EQ(update_branch_skill(s, f.tenant_id, f.staff_a.id, skill, Json::object()).head_version, "1.4.0");
}

TEST(SkillBranches, RollbackRestoresTheStatusOfThatVersion) {
  ScopeFixture f;
  // A draft makes the new branch inactive, and the version row for 1.0.0 records that status along
  // with the content.
  db::Skill skill = f.add_skill("refund", "draft", true);
  db::Session s = f.session();
  db::AgentSkillBranch branch = ensure_agent_skill_branch(s, f.tenant_id, f.staff_a.id, skill);
  EXPECT_EQ(branch.status, "inactive");
  // The stored skill has to be published first, or the sync below would be refused with a 400. The
  // sync makes no second row for 1.0.0, so that row still says inactive.
  skill.status = "published";
  s.update(skill);
  sync_branch_from_overall(s, f.tenant_id, f.staff_a.id, skill);
  update_branch_skill(s, f.tenant_id, f.staff_a.id, skill, Json{{"name", "改"}});

  // The status comes from the version row, not from the skill, which is published by now. Going
  // back to the base version also makes the branch count as synced.
  db::AgentSkillBranch back = rollback_branch(s, f.tenant_id, f.staff_a.id, "refund", "1.0.0");
  EXPECT_EQ(back.status, "inactive");
  EXPECT_EQ(back.head_version, "1.0.0");
  EXPECT_EQ(back.sync_state, "synced");
  EXPECT_EQ(back.content_json, skill.content_json);
  // Rolling back leaves later versions in place, so the branch can move forward again to 1.1.0 and
  // regain the edited card and its active status.
  back = rollback_branch(s, f.tenant_id, f.staff_a.id, "refund", "1.1.0");
  EXPECT_EQ(back.status, "active");
  EXPECT_EQ(back.sync_state, "diverged");
  EXPECT_EQ(back.content_json["name"], "改");
  EXPECT_EQ(branch_versions(s, f.tenant_id, f.staff_a.id, "refund").size(), 2u);  // rollback adds no row

  // Branches belong to one staff member: staff_b has none for this skill, although staff_a's
  // branch does have a 1.0.0.
  expect_http_error([&] { rollback_branch(s, f.tenant_id, f.staff_b.id, "refund", "1.0.0"); }, 404, "Branch not found");
  expect_http_error([&] { rollback_branch(s, f.tenant_id, f.staff_a.id, "refund", "9.9.9"); }, 404,
                    "Branch version not found");
}

TEST(SkillBranches, SyncNeedsAPublishedGallerySkill) {
  ScopeFixture f;
  // The two skills fail for different reasons: this one is published but gets hidden from the
  // gallery below, the other is still a draft. Both are answered with the same 400.
  db::Skill hidden = f.add_skill("hidden");
  db::Skill draft = f.add_skill("draft", "draft");
  db::Session s = f.session();
  hide_open_gallery_binding(s, f.tenant_id, kResourceSkill, hidden.id);
  for (const db::Skill& skill : {hidden, draft}) {
    expect_http_error([&] { sync_branch_from_overall(s, f.tenant_id, f.staff_a.id, skill); }, 400,
                      "Disabled skill cannot be learned from the open gallery");
  }
}

TEST(SkillBranches, SyncResetsADivergedBranch) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund", "published", true, "1.4.0");
  db::Session s = f.session();
  // Moves the head to 1.5.0 with content of its own, so the sync has something to undo.
  update_branch_skill(s, f.tenant_id, f.staff_a.id, skill, Json{{"name", "改"}});
  db::AgentSkillBranch synced = sync_branch_from_overall(s, f.tenant_id, f.staff_a.id, skill);
  // The head goes down from 1.5.0 to the shared 1.4.0. The row of 1.5.0 stays in the history,
  // which makes two rows in the count below.
  EXPECT_EQ(synced.head_version, "1.4.0");
  EXPECT_EQ(synced.sync_state, "synced");
  EXPECT_EQ(synced.content_json, skill.content_json);
  // The version row of 1.4.0 already exists (the branch's first), so no "同步整体版本" row is added.
  EXPECT_EQ(branch_versions(s, f.tenant_id, f.staff_a.id, "refund").size(), 2u);
}

TEST(SkillBranches, PromotionMakesTheNextMinorPublishedVersion) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund", "draft", true, "1.4.2");
  db::Session s = f.session();
  // The branch asks for 2.0.0, well ahead of the skill's 1.4.2, to show that its number has no say
  // in the promoted version. The empty description and the extra key test how card fields reach
  // the skill.
  update_branch_skill(
      s, f.tenant_id, f.staff_a.id, skill,
      Json{{"version", "2.0.0"}, {"name", "新退款"}, {"business_domain", "售后"}, {"description", ""}, {"extra", 1}});
  // The branch exists already, so this call fetches it as the update left it.
  db::AgentSkillBranch branch = ensure_agent_skill_branch(s, f.tenant_id, f.staff_a.id, skill);
  db::Skill promoted = promote_branch_to_overall(s, f.tenant_id, branch);
  // Stepped from the skill's own 1.4.2, not from the branch head 2.0.0.
  EXPECT_EQ(promoted.version, "1.5.0");
  EXPECT_EQ(promoted.status, "published");
  EXPECT_EQ(promoted.name, "新退款");
  EXPECT_EQ(promoted.business_domain, "售后");
  EXPECT_EQ(promoted.description, skill.description);  // empty in the card: kept
  // The stored card is stamped with the new shared version in place of the branch's 2.0.0, and
  // keys that have no column of their own come along.
  EXPECT_EQ(promoted.content_json["version"], "1.5.0");
  EXPECT_EQ(promoted.content_json["extra"], 1);
  s.commit();

  db::Session r = f.session();
  // The local skill was never passed to the promotion and still says 1.4.2, so the 1.5.0 below can
  // only come from the stored branch row.
  db::AgentSkillBranch after = ensure_agent_skill_branch(r, f.tenant_id, f.staff_a.id, skill);
  EXPECT_EQ(after.base_version, "1.5.0");
  EXPECT_EQ(after.head_version, "1.5.0");
  EXPECT_EQ(after.sync_state, "synced");
  EXPECT_EQ(branch_versions(r, f.tenant_id, f.staff_a.id, "refund").front().change_summary, "推送到整体");
  auto trunk = r.query<db::SkillVersion>().where("skill_id", "refund").all();
  // Only the promoted version gets a history row; the earlier 1.4.2 is not filled in afterwards.
  ASSERT_EQ(trunk.size(), 1u);
  EXPECT_EQ(trunk[0].version, "1.5.0");
  EXPECT_EQ(trunk[0].status, "published");
  EXPECT_TRUE(visible_skill(r, f.tenant_id, "refund"));
}

TEST(SkillBranches, PromotionKeepsAHiddenSkillHiddenAndStepsPastRecordedVersions) {
  ScopeFixture f;
  db::Skill skill = f.add_skill("refund", "published", true, "1.0.0");
  // A history row ahead of the skill's own 1.0.0 occupies the version that the promotion would
  // choose first.
  db::SkillVersion recorded;
  recorded.tenant_id = f.tenant_id;
  recorded.skill_id = "refund";
  recorded.version = "1.1.0";
  recorded.name = "history";
  f.commit_row(recorded);
  db::Session s = f.session();
  db::AgentSkillBranch branch = ensure_agent_skill_branch(s, f.tenant_id, f.staff_a.id, skill);
  // Hidden after the branch was made, because the branch must outlive the hiding and still be
  // promotable.
  hide_open_gallery_binding(s, f.tenant_id, kResourceSkill, skill.id);
  db::Skill promoted = promote_branch_to_overall(s, f.tenant_id, branch);
  // 1.0.0 would step to 1.1.0, but that is recorded, so the next free minor version is 1.2.0.
  EXPECT_EQ(promoted.version, "1.2.0");
  // Promotion publishes new content without undoing the hiding, so a hidden skill does not come
  // back into the gallery unasked.
  EXPECT_FALSE(is_open_gallery_resource(s, f.tenant_id, kResourceSkill, promoted));
  EXPECT_NO_THROW(s.commit());
  // The row already recorded for 1.1.0 must be stepped over, not overwritten.
  EXPECT_EQ(s.find<db::SkillVersion>(recorded.id)->name, "history");

  // This copy exists only in memory. Its skill_id leads to no skill, and that alone must produce
  // the 404.
  db::AgentSkillBranch orphan = branch;
  orphan.id = "agentbranch_orphan";
  orphan.skill_id = "gone";
  db::Session r = f.session();
  expect_http_error([&] { promote_branch_to_overall(r, f.tenant_id, orphan); }, 404, "Skill not found");
}

// ---- Knowledge ----

// A version with one document, a bucket, two chunks, a suggestion and two concepts (one deleted).
struct KnowledgeAssets {
  // Keeps the rows whose ids or contents the tests compare. Chunks, the suggestion and the deleted
  // concept are looked up by version id instead.
  db::KnowledgeDocument document;
  db::KnowledgeBucket bucket;
  db::KnowledgeConcept concept_page;
};

// Commits the rows one after another, the document first, because the others refer to its id and
// the chunks and the suggestion also to the bucket's. A test should have committed its own pending
// work before it calls this.
KnowledgeAssets add_assets(ScopeFixture& f, const db::KnowledgeBase& kb, const std::string& version_id,
                           const std::string& title) {
  KnowledgeAssets a;
  a.document.tenant_id = f.tenant_id;
  a.document.knowledge_base_id = kb.id;
  a.document.knowledge_base_version_id = version_id;
  a.document.filename = title + ".md";
  a.document.file_type = "md";
  a.document.title = title;
  a.document.status = "ready";
  a.document.metadata_json = Json{{"pages", Json::array({1, 2})}};
  // The row that comes back replaces the local one, so its id can be used in the rows below.
  a.document = f.commit_row(a.document);

  a.bucket.tenant_id = f.tenant_id;
  a.bucket.knowledge_base_id = kb.id;
  a.bucket.knowledge_base_version_id = version_id;
  a.bucket.document_id = a.document.id;
  a.bucket.bucket_key = "b1";
  a.bucket.title = "第一节";
  a.bucket.summary = "摘要";
  a.bucket = f.commit_row(a.bucket);

  // Chunk 1 is stored before chunk 0, so a reader that relies on insertion order instead of
  // chunk_index gets them the wrong way round.
  for (int i = 1; i >= 0; --i) {
    db::KnowledgeChunk chunk;
    chunk.tenant_id = f.tenant_id;
    chunk.knowledge_base_id = kb.id;
    chunk.knowledge_base_version_id = version_id;
    chunk.document_id = a.document.id;
    chunk.bucket_id = a.bucket.id;
    chunk.chunk_index = i;
    chunk.content = "内容 " + std::to_string(i);
    f.commit_row(chunk);
  }

  db::KnowledgeDiscoverySuggestion suggestion;
  suggestion.tenant_id = f.tenant_id;
  suggestion.knowledge_base_id = kb.id;
  suggestion.knowledge_base_version_id = version_id;
  suggestion.document_id = a.document.id;
  suggestion.bucket_id = a.bucket.id;
  suggestion.suggestion_type = "skill";
  suggestion.title = "建议";
  // The payload names the document as well, to show that a clone leaves payloads alone while it
  // rewrites source refs.
  suggestion.payload_json = Json{{"document_id", a.document.id}};
  // One object among a string and a number: a clone keeps only the object.
  suggestion.source_refs_json = Json::array({Json{{"document_id", a.document.id}, {"page", 1}}, "loose", 3});
  f.commit_row(suggestion);

  a.concept_page.tenant_id = f.tenant_id;
  a.concept_page.knowledge_base_id = kb.id;
  a.concept_page.knowledge_base_version_id = version_id;
  a.concept_page.document_id = a.document.id;
  a.concept_page.concept_id = "concepts/" + title;
  a.concept_page.concept_type = "topic";
  a.concept_page.title = title;
  a.concept_page.content_md = "# " + title;
  a.concept_page.links_json = Json::array({Json{{"document_id", a.document.id}}});
  // Three cases for the remapping: a ref to the copied document is rewritten, one to a document
  // outside this version is kept as it is, and the null is dropped.
  a.concept_page.source_refs_json =
      Json::array({Json{{"document_id", a.document.id}}, Json{{"document_id", "kdoc_elsewhere"}}, nullptr});
  a.concept_page = f.commit_row(a.concept_page);

  // Differs from the live page in its id, concept id, title-free status and nothing else that
  // matters to a clone, so its absence from the target comes down to the status.
  db::KnowledgeConcept deleted = a.concept_page;
  deleted.id = new_id("kconcept");
  deleted.concept_id = "concepts/deleted-" + title;
  deleted.status = "deleted";
  f.commit_row(deleted);
  return a;
}

// Works for a row type that has knowledge_base_version_id, created_at and id. The id settles the
// order when creation times are equal.
template <class T>
std::vector<T> rows_of_version(db::Session& s, const std::string& version_id) {
  return s.query<T>().where("knowledge_base_version_id", version_id).order_by("created_at").order_by("id").all();
}

TEST(KnowledgeBranches, FirstStaffUploadClonesTheHeadWithRemappedIds) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  f.bind(f.staff_a.id, "knowledge_base", kb.id);
  // The id of a version row is built from the base's id and the safe form of the version, here
  // 1.0.0 as 1_0_0.
  const std::string head_id = "kbver_" + kb.id + "_1_0_0";
  {
    // Without an agent an upload goes straight into the current gallery version and nothing is
    // cloned. The session is committed and closed before add_assets writes its rows.
    db::Session s = f.session();
    EXPECT_EQ(knowledge_version_for_upload(s, f.tenant_id, kb.id).id, head_id);  // gallery view: current version
    s.commit();
  }
  KnowledgeAssets src = add_assets(f, kb, head_id, "手册");

  db::Session s = f.session();
  // With an agent the upload must not touch the gallery's version. The first one creates the
  // branch and a new version, and copies the assets of 1.0.0 into it.
  db::KnowledgeBaseVersion target =
      knowledge_version_for_upload(s, f.tenant_id, kb.id, f.staff_a.id, Json{{"upload", "u1"}});
  const std::string agent_part = safe_version_id(f.staff_a.id);
  EXPECT_EQ(target.version, "1.0.0-branch." + agent_part + ".1");
  EXPECT_EQ(target.id, "kbver_" + kb.id + "_1_0_0_branch_" + agent_part + "_1");
  // The caller's metadata is kept and the owner's id is added beside it.
  EXPECT_EQ(target.metadata_json["upload"], "u1");
  EXPECT_EQ(target.metadata_json["owner_agent_id"], f.staff_a.id);
  s.commit();

  auto docs = rows_of_version<db::KnowledgeDocument>(s, target.id);
  ASSERT_EQ(docs.size(), 1u);
  const std::string new_doc = docs[0].id;
  EXPECT_NE(new_doc, src.document.id);
  EXPECT_EQ(docs[0].title, "手册");
  EXPECT_EQ(docs[0].metadata_json, src.document.metadata_json);
  // Copies keep the creation time of their source, so ordering by time gives the same sequence in
  // both versions.
  EXPECT_EQ(docs[0].created_at, src.document.created_at);

  auto buckets = rows_of_version<db::KnowledgeBucket>(s, target.id);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_NE(buckets[0].id, src.bucket.id);
  EXPECT_EQ(buckets[0].document_id, new_doc);

  // Sorted by chunk_index because add_assets stores the chunks in reverse.
  auto chunks =
      s.query<db::KnowledgeChunk>().where("knowledge_base_version_id", target.id).order_by("chunk_index").all();
  ASSERT_EQ(chunks.size(), 2u);
  // Both references must lead into the new version; an old id would tie the copy to the gallery's
  // rows.
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.document_id, new_doc);
    EXPECT_EQ(chunk.bucket_id, buckets[0].id);
  }
  EXPECT_EQ(chunks[0].content, "内容 0");

  auto suggestions = rows_of_version<db::KnowledgeDiscoverySuggestion>(s, target.id);
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0].document_id, new_doc);
  EXPECT_EQ(suggestions[0].bucket_id, buckets[0].id);
  // The ref is rewritten to the new document and keeps its page, while "loose" and 3 are gone.
  EXPECT_EQ(suggestions[0].source_refs_json, Json::array({Json{{"document_id", new_doc}, {"page", 1}}}));
  EXPECT_EQ(suggestions[0].payload_json, (Json{{"document_id", src.document.id}}));  // payloads are not remapped

  auto concepts = rows_of_version<db::KnowledgeConcept>(s, target.id);
  ASSERT_EQ(concepts.size(), 1u);  // the deleted page is not copied
  EXPECT_EQ(concepts[0].concept_id, "concepts/手册");
  EXPECT_EQ(concepts[0].document_id, new_doc);
  EXPECT_EQ(concepts[0].source_refs_json,
            Json::array({Json{{"document_id", new_doc}}, Json{{"document_id", "kdoc_elsewhere"}}}));
  // Links are copied word for word, so they still hold the source document's id, unlike the refs
  // above.
  EXPECT_EQ(concepts[0].links_json, src.concept_page.links_json);

  // The source keeps its rows; the branch now reads the new version.
  EXPECT_EQ(rows_of_version<db::KnowledgeChunk>(s, head_id).size(), 2u);
  auto branch = s.query<db::AgentKnowledgeBranch>().where("agent_id", f.staff_a.id).first();
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->base_version, "1.0.0");
  EXPECT_EQ(branch->head_version, target.version);
  EXPECT_EQ(branch->sync_state, "diverged");
  // For staff_a the branch head takes the place of the gallery version instead of being listed
  // beside it.
  EXPECT_EQ(visible_knowledge_base_version_ids(s, f.tenant_id, f.staff_a.id), (std::vector<std::string>{target.id}));
}

TEST(KnowledgeBranches, SecondUploadCopiesThePreviousBranchHead) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  db::KnowledgeBaseVersion first;
  {
    db::Session s = f.session();
    first = knowledge_version_for_upload(s, f.tenant_id, kb.id, f.staff_a.id);
    s.commit();
  }
  // The document goes only into the first branch version and the gallery has none, so finding it
  // in the second version proves that the branch head was the source.
  add_assets(f, kb, first.id, "新增");
  db::Session s = f.session();
  db::KnowledgeBaseVersion second = knowledge_version_for_upload(s, f.tenant_id, kb.id, f.staff_a.id);
  // The base is still 1.0.0, so the counter at the end goes from 1 to 2.
  EXPECT_EQ(second.version, "1.0.0-branch." + safe_version_id(f.staff_a.id) + ".2");
  s.commit();
  auto docs = rows_of_version<db::KnowledgeDocument>(s, second.id);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].title, "新增");
}

TEST(KnowledgeBranches, NewBranchStartsAtTheCurrentGalleryVersion) {
  ScopeFixture f;
  // The base's metadata names 1.1.0 as current, so both the branch's version text and its copied
  // document must come from there and not from 1.0.0.
  db::KnowledgeBase kb = f.add_knowledge_base("手册", "active", true, Json{{"current_version", "1.1.0"}});
  add_assets(f, kb, "kbver_" + kb.id + "_1_1_0", "手册");
  db::Session s = f.session();
  db::KnowledgeBaseVersion target = knowledge_version_for_upload(s, f.tenant_id, kb.id, f.staff_b.id);
  EXPECT_EQ(target.version, "1.1.0-branch." + safe_version_id(f.staff_b.id) + ".1");
  s.commit();
  EXPECT_EQ(rows_of_version<db::KnowledgeDocument>(s, target.id).size(), 1u);
}

TEST(KnowledgeBranches, PromotionMovesTheHeadAssetsIntoTheNextGalleryVersion) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  add_assets(f, kb, "kbver_" + kb.id + "_1_0_0", "手册");
  db::KnowledgeBaseVersion head;
  {
    db::Session s = f.session();
    // Gives staff_a a branch version with its own copy of the assets, which no other branch reads.
    head = knowledge_version_for_upload(s, f.tenant_id, kb.id, f.staff_a.id);
    s.commit();
  }
  db::Session s = f.session();
  db::KnowledgeBaseVersion promoted = promote_knowledge_branch_to_overall(s, f.tenant_id, f.staff_a.id, kb.id);
  s.commit();
  EXPECT_EQ(promoted.version, "1.1.0");
  EXPECT_EQ(promoted.id, "kbver_" + kb.id + "_1_1_0");
  // With no other reader the rows are handed over to the promoted version rather than copied,
  // which leaves the old head empty.
  EXPECT_TRUE(rows_of_version<db::KnowledgeDocument>(s, head.id).empty());
  EXPECT_TRUE(rows_of_version<db::KnowledgeChunk>(s, head.id).empty());
  EXPECT_TRUE(rows_of_version<db::KnowledgeConcept>(s, head.id).empty());
  EXPECT_EQ(rows_of_version<db::KnowledgeChunk>(s, promoted.id).size(), 2u);
  EXPECT_EQ(rows_of_version<db::KnowledgeConcept>(s, promoted.id).size(), 1u);  // the deleted page stayed behind

  db::KnowledgeBase after = *s.find<db::KnowledgeBase>(kb.id);
  // The gallery's pointer has to move along with the rows, or its readers would land on an older
  // version.
  EXPECT_EQ(current_knowledge_version(after), "1.1.0");
  EXPECT_EQ(after.metadata_json["scope"], "open_gallery");
  auto branch = s.query<db::AgentKnowledgeBranch>().where("agent_id", f.staff_a.id).first();
  // Head and base both become the promoted version, so the branch no longer counts as diverged.
  EXPECT_EQ(branch->head_version, "1.1.0");
  EXPECT_EQ(branch->base_version, "1.1.0");
  EXPECT_EQ(branch->sync_state, "synced");
  EXPECT_EQ(visible_knowledge_base_version_ids(s, f.tenant_id), (std::vector<std::string>{promoted.id}));

  // staff_b never had a branch of this base, and promotion does not create one on the way.
  db::Session r = f.session();
  expect_http_error([&] { promote_knowledge_branch_to_overall(r, f.tenant_id, f.staff_b.id, kb.id); }, 404,
                    "Knowledge branch not found");
}

TEST(KnowledgeBranches, PromotionCopiesAVersionThatAnotherBranchStillReads) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  const std::string gallery_id = "kbver_" + kb.id + "_1_0_0";
  add_assets(f, kb, gallery_id, "手册");
  {
    db::Session s = f.session();
    // A sync makes each branch read the gallery's 1.0.0 itself, with no version of its own, so
    // both now share one set of rows.
    sync_knowledge_branch_from_overall(s, f.tenant_id, f.staff_a.id, kb.id);
    sync_knowledge_branch_from_overall(s, f.tenant_id, f.staff_b.id, kb.id);
    s.commit();
  }
  db::Session s = f.session();
  // Here staff_a's head is that shared version. Moving its rows as in the test before would empty
  // what staff_b reads.
  db::KnowledgeBaseVersion promoted = promote_knowledge_branch_to_overall(s, f.tenant_id, f.staff_a.id, kb.id);
  s.commit();
  // staff_b still reads 1.0.0: its assets stay, and the gallery's new version holds its own copy.
  EXPECT_EQ(rows_of_version<db::KnowledgeChunk>(s, gallery_id).size(), 2u);
  EXPECT_EQ(rows_of_version<db::KnowledgeChunk>(s, promoted.id).size(), 2u);
  // Different document ids show that there are two sets of rows and not one set seen twice.
  EXPECT_NE(rows_of_version<db::KnowledgeDocument>(s, promoted.id)[0].id,
            rows_of_version<db::KnowledgeDocument>(s, gallery_id)[0].id);
}

TEST(KnowledgeBranches, RollbackToAnUnknownVersionMakesAnEmptyRow) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  db::Session s = f.session();
  // Unlike a skill rollback, which answers 404, this accepts a version nobody recorded. It also
  // creates the missing branch, whose base is the gallery's current 1.0.0.
  db::AgentKnowledgeBranch branch = rollback_knowledge_branch(s, f.tenant_id, f.staff_a.id, kb.id, "0.1.0");
  EXPECT_EQ(branch.head_version, "0.1.0");
  EXPECT_EQ(branch.base_version, "1.0.0");
  EXPECT_EQ(branch.sync_state, "diverged");
  EXPECT_EQ(branch.status, "active");
  // Reaching the base version again turns the state back to synced.
  branch = rollback_knowledge_branch(s, f.tenant_id, f.staff_a.id, kb.id, "1.0.0");
  EXPECT_EQ(branch.sync_state, "synced");
  s.commit();
  // The row made for 0.1.0 stays after the branch has left it.
  EXPECT_TRUE(s.find<db::KnowledgeBaseVersion>("kbver_" + kb.id + "_0_1_0"));
}

TEST(KnowledgeBranches, RefusalsOfKnowledgeOperations) {
  ScopeFixture f;
  db::KnowledgeBase archived = f.add_knowledge_base("旧", "archived");
  db::KnowledgeBase outside = f.add_knowledge_base("外", "active", false);
  db::Session s = f.session();
  const std::string not_found = "Knowledge base not found";
  expect_http_error([&] { knowledge_version_for_upload(s, f.tenant_id, archived.id, f.staff_a.id); }, 404, not_found);
  // Another tenant gets the same 404 as for a base that does not exist.
  expect_http_error([&] { knowledge_version_for_upload(s, "t2", outside.id); }, 404, not_found);
  expect_http_error([&] { rollback_knowledge_branch(s, f.tenant_id, f.staff_a.id, "kb_missing", "1.0.0"); }, 404,
                    not_found);
  // In its own tenant this base is found but is not in the gallery, hence a 400 instead of the 404
  // above.
  expect_http_error([&] { sync_knowledge_branch_from_overall(s, f.tenant_id, f.staff_a.id, outside.id); }, 400,
                    "Disabled knowledge base cannot be learned from the open gallery");
}

TEST(KnowledgeBranches, PrivateBranchMarksTheBaseAndPointsAtItsCurrentVersion) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("私有", "active", false, Json{{"current_version", "2.0.0"}});
  db::Session s = f.session();
  // Gives staff_a a branch of a base that is not in the gallery. The extra metadata goes in with
  // the call, and the kb variable itself is changed by it.
  db::AgentKnowledgeBranch branch =
      ensure_agent_private_knowledge_branch(s, f.tenant_id, f.staff_a.id, kb, Json{{"source", "upload"}});
  s.commit();
  EXPECT_EQ(branch.head_version, "2.0.0");
  EXPECT_EQ(branch.sync_state, "synced");
  db::KnowledgeBase stored = *s.find<db::KnowledgeBase>(kb.id);
  EXPECT_EQ(stored.metadata_json["owner_agent_id"], f.staff_a.id);
  EXPECT_EQ(stored.metadata_json, kb.metadata_json);  // the caller's row was marked in place
  // Besides the branch there must be a binding marked private, which ties the base to staff_a.
  auto binding = find_binding(s, f.tenant_id, f.staff_a.id, kResourceKnowledgeBase, kb.id);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(is_private_metadata(binding->metadata_json));
  EXPECT_EQ(visible_knowledge_base_version_ids(s, f.tenant_id, f.staff_a.id),
            (std::vector<std::string>{"kbver_" + kb.id + "_2_0_0"}));
  // The base is active, yet another staff member must not see it.
  EXPECT_TRUE(visible_knowledge_base_ids(s, f.tenant_id, f.staff_b.id).empty());
}

TEST(KnowledgeBranches, VersionTextsWithTheSameSafeFormGetTheirOwnRows) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  db::Session s = f.session();
  // Both texts have the safe form 1_0_0_a. The first one gets the plain id and the second has to
  // get a different one, or two versions would share a row and its assets.
  db::KnowledgeBaseVersion dash = ensure_knowledge_base_version(s, kb, "1.0.0-a");
  db::KnowledgeBaseVersion underscore = ensure_knowledge_base_version(s, kb, "1.0.0_a");
  EXPECT_EQ(dash.id, "kbver_" + kb.id + "_1_0_0_a");
  EXPECT_NE(underscore.id, dash.id);
  EXPECT_EQ(underscore.version, "1.0.0_a");
  // A repeated call finds the row by its version text. Going by the plain id alone would return
  // the row of 1.0.0-a.
  EXPECT_EQ(ensure_knowledge_base_version(s, kb, "1.0.0_a").id, underscore.id);
  EXPECT_NO_THROW(s.commit());
  EXPECT_EQ(s.find<db::KnowledgeBaseVersion>(dash.id)->version, "1.0.0-a");
}

TEST(KnowledgeBranches, CloneIntoAVersionWithDocumentsOnlyAddsMissingConcepts) {
  ScopeFixture f;
  db::KnowledgeBase kb = f.add_knowledge_base("手册");
  const std::string source = "kbver_" + kb.id + "_1_0_0";
  const std::string target = "kbver_" + kb.id + "_2_0_0";
  KnowledgeAssets src = add_assets(f, kb, source, "手册");
  // The target holds the same document (by file name, type and title) and one page of its own.
  db::KnowledgeDocument twin = src.document;
  // Only the id and the version change, so the twin still matches the source by file name, type
  // and title.
  twin.id = new_id("kdoc");
  twin.knowledge_base_version_id = target;
  f.commit_row(twin);
  db::KnowledgeConcept own = src.concept_page;
  own.id = new_id("kconcept");
  own.knowledge_base_version_id = target;
  // A concept id of its own keeps this page from passing for the source's page, which therefore
  // still counts as missing.
  own.concept_id = "concepts/own";
  own.document_id = src.document.id;  // names the source's document: remapped to the twin
  f.commit_row(own);

  db::Session s = f.session();
  clone_knowledge_version_assets(s, f.tenant_id, kb.id, source, target);
  s.commit();
  EXPECT_EQ(rows_of_version<db::KnowledgeDocument>(s, target).size(), 1u);
  // The target already has a document, so buckets, chunks and suggestions are left out; only the
  // concept pages are completed.
  EXPECT_TRUE(rows_of_version<db::KnowledgeBucket>(s, target).empty());
  EXPECT_TRUE(rows_of_version<db::KnowledgeChunk>(s, target).empty());
  EXPECT_TRUE(rows_of_version<db::KnowledgeDiscoverySuggestion>(s, target).empty());
  auto concepts = rows_of_version<db::KnowledgeConcept>(s, target);
  // The target's own page and the one copied from the source. The source's deleted page is not
  // counted in.
  ASSERT_EQ(concepts.size(), 2u);
  // Holds for both pages: the copied one and the one that was there before are pointed at the
  // twin, in the document id as well as in the first source ref.
  for (const auto& c : concepts) {
    EXPECT_EQ(c.document_id, twin.id) << c.concept_id;
    EXPECT_EQ(c.source_refs_json[0]["document_id"], twin.id) << c.concept_id;
  }
  // Cloning again adds nothing: every page is there.
  clone_knowledge_version_assets(s, f.tenant_id, kb.id, source, target);
  s.commit();
  EXPECT_EQ(rows_of_version<db::KnowledgeConcept>(s, target).size(), 2u);
}

TEST(KnowledgeBranches, RemapSourceRefsDropsNonObjects) {
  // Maps old document ids to new ones.
  const std::map<std::string, std::string, std::less<>> map{{"d1", "d2"}};
  // d1 becomes d2 and keeps its other key, the string is dropped, and the refs with a numeric id
  // or the unmapped d9 pass through unchanged.
  EXPECT_EQ(
      remap_source_refs(Json::array({Json{{"document_id", "d1"}, {"x", 1}}, "s", Json{{"document_id", 5}},
                                     Json{{"document_id", "d9"}}}),
                        map),
      Json::array({Json{{"document_id", "d2"}, {"x", 1}}, Json{{"document_id", 5}}, Json{{"document_id", "d9"}}}));
  // A lone object is not a list of refs, so the result is an empty array even though d1 is in the
  // map.
  EXPECT_EQ(remap_source_refs(Json{{"document_id", "d1"}}, map), Json::array());
}

}  // namespace
}  // namespace quorvia::agents
