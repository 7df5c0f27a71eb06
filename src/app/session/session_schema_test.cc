/*
 * Pins the JSON form of the session records: which inputs are refused and with which issue, which
 * defaults fill the gaps, and in which order keys are written. Refusals go through issues_of and
 * problems, which turn each issue into a short text that a table can hold. Accepted inputs mostly
 * go through from_json_or_throw, where a refusal would end the test with an exception. Several
 * tests write the record back with to_json to check that reading and writing agree.
 */
#include "app/session/session_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::session {
namespace {

// Reads input into a throwaway R and gives back the issues alone; an empty list means that the
// input was accepted. R has to be default-constructible.
template <class R>
std::vector<rec::ValidationIssue> issues_of(const Json& input) {
  R record;
  std::vector<rec::ValidationIssue> issues;
  rec::from_json(input, record, issues);
  return issues;
}

// "<loc joined by '.'> <type>" for each issue, so that a table can name what it expects.
template <class R>
std::vector<std::string> problems(const Json& input) {
  std::vector<std::string> out;
  for (const rec::ValidationIssue& issue : issues_of<R>(input)) {
    std::string loc;
    // A part may be a name or a list index, so the path "attachments", 0, "id" becomes
    // "attachments.0.id"; the first part gets no dot.
    for (const Json& part : issue.loc) loc += (loc.empty() ? "" : ".") + json::value_text(part);
    out.push_back(loc + " " + issue.type);
  }
  return out;
}

TEST(SessionSchemaTest, TurnRequestDefaults) {
  // An empty message is accepted: rec::required asks for the key, not for text in it.
  const ChatTurnRequest r =
      rec::from_json_or_throw<ChatTurnRequest>(Json::parse(R"({"tenant_id": "t", "message": ""})"));
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.session_id, std::nullopt);
  EXPECT_TRUE(r.attachments.empty());
  EXPECT_EQ(r.channel, "web");
  EXPECT_EQ(r.interaction_mode, "normal");
  EXPECT_FALSE(r.debug);
  // The literal fixes the order of the keys and shows that unset optional members are written as
  // null.
  EXPECT_EQ(rec::to_json(r).dump(),
            R"({"tenant_id":"t","session_id":null,"agent_id":null,"model_config_id":null,"client_turn_id":null,)"
            R"("user_id":null,"message":"","attachments":[],"channel":"web","interaction_mode":"normal",)"
            R"("client_timezone":null,"debug":false})");
}

TEST(SessionSchemaTest, RefusedInputs) {
  struct Case {
    const char* name;
    // Computed while the table is built, because problems needs its record type at compile time
    // and the loop below no longer knows it.
    std::vector<std::string> got;
    std::vector<std::string> expected;
  };
  // Issues are compared in order, and two in one record follow its fields(): tenant_id before
  // message.
  const std::vector<Case> cases = {
      {"turn without tenant and message",
       problems<ChatTurnRequest>(Json::object()),
       {"tenant_id missing", "message missing"}},
      {"unknown interaction mode",
       problems<ChatTurnRequest>(Json::parse(R"({"tenant_id": "t", "message": "m", "interaction_mode": "fast"})")),
       {"interaction_mode literal_error"}},
      {"attachment missing its id",
       problems<ChatTurnRequest>(Json::parse(
           R"({"tenant_id": "t", "message": "", "attachments": [{"filename": "a", "content_type": "x", "size": 1}]})")),
       {"attachments.0.id missing"}},
      {"attachment of an unknown kind",
       problems<ChatAttachmentRead>(
           Json::parse(R"({"id": "file_1", "filename": "a", "content_type": "x", "size": 1, "kind": "video"})")),
       {"kind literal_error"}},
      {"feedback outside up and down",
       problems<MessageFeedbackRequest>(Json::parse(R"({"tenant_id": "t", "rating": "meh"})")),
       {"rating literal_error"}},
      {"feedback without rating",
       problems<MessageFeedbackRequest>(Json::parse(R"({"tenant_id": "t"})")),
       {"rating missing"}},
      {"session view with list slots and a stray task",
       problems<SessionPublic>(
           Json::parse(R"({"session_id": "s", "tenant_id": "t", "slots": [], "pending_tasks": [1]})")),
       {"slots value_error", "pending_tasks value_error"}},
      {"update without title",
       problems<ChatSessionUpdateRequest>(Json::parse(R"({"tenant_id": "t"})")),
       {"title missing"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  EXPECT_TRUE(issues_of<ChatAttachmentRead>(
                  Json::parse(R"({"id": "file_1", "filename": "a", "content_type": "x", "size": 1, "extra": 1})"))
                  .empty())
      << "unknown keys are ignored";
  ChatAttachmentRead a = rec::from_json_or_throw<ChatAttachmentRead>(
      Json::parse(R"({"id": "file_1", "filename": "a", "content_type": "x", "size": 1})"));
  // The input above names no kind, so the member's initial value stands.
  EXPECT_EQ(a.kind, "binary");
  // Both allowed ratings must pass, or the refusal of "meh" above would prove little.
  for (const char* rating : {"up", "down"}) {
    EXPECT_TRUE(issues_of<MessageFeedbackRequest>(Json{{"tenant_id", "t"}, {"rating", rating}}).empty()) << rating;
  }
}

TEST(SessionSchemaTest, TurnResponseShape) {
  ChatTurnResponse response;
  response.reply = "好的";
  response.session_id = "session_1";
  // router_decision and step_result stay unset, so one response covers both filled and empty
  // optional members.
  response.tool_result = tools::ToolResult::failure("lookup", "TIMEOUT", "slow");
  response.session_state.session_id = "session_1";
  response.session_state.tenant_id = "t";
  const Json out = rec::to_json(response);
  std::vector<std::string> keys;
  // Collected by iteration, so the comparison checks order as well as presence.
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"reply", "session_id", "router_decision", "step_result", "tool_result",
                                            "session_state"}));
  EXPECT_TRUE(out["router_decision"].is_null());
  EXPECT_EQ(out["tool_result"]["error"]["code"], "TIMEOUT");
  EXPECT_EQ(out["session_state"]["status"], "active");
  EXPECT_EQ(out["session_state"]["slots"], Json::object());
  EXPECT_EQ(rec::to_json(rec::from_json_or_throw<ChatTurnResponse>(out)), out) << "the stream's data reads back";
}

TEST(SessionSchemaTest, SessionAndMessageReadsWriteIsoTimes) {
  // One time has microseconds and the other none, so the checks below show that a fraction is
  // neither lost nor added.
  const Json session = Json::parse(R"({"id": "session_1", "tenant_id": "t", "status": "active",
      "created_at": "2026-01-02T03:04:05.123456", "updated_at": "2026-01-02T03:04:05"})");
  const Json out = rec::to_json(rec::from_json_or_throw<ChatSessionRead>(session));
  EXPECT_EQ(out["agent_id"], nullptr);
  EXPECT_EQ(out["is_scheduled"], false);
  EXPECT_EQ(out["created_at"], "2026-01-02T03:04:05.123456");
  EXPECT_EQ(out["updated_at"], "2026-01-02T03:04:05");

  const Json message = Json::parse(R"({"id": "msg_1", "tenant_id": "t", "session_id": "s", "role": "user",
      "content": "hi", "created_at": "2026-01-02T03:04:05", "feedback_rating": null})");
  const MessageRead m = rec::from_json_or_throw<MessageRead>(message);
  EXPECT_EQ(m.metadata, Json::object());
  EXPECT_EQ(m.feedback_rating, std::nullopt);
  // Starts from the accepted message, so the changed rating is the only possible cause of the
  // issue.
  Json bad_rating = message;
  bad_rating["feedback_rating"] = "meh";
  EXPECT_EQ(problems<MessageRead>(bad_rating), std::vector<std::string>{"feedback_rating literal_error"});
}

}  // namespace
}  // namespace quorvia::session
