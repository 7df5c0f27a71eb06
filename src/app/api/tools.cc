/*
 * Answers the HTTP requests for a tenant's tools and MCP servers: a handler checks the caller's
 * rights, reads or writes rows through the request's session and replies with a JSON record in
 * which header, environment and token secrets are masked. The agent id in the query selects
 * between a staff agent's private bindings and the tenant's open gallery, and the tool handlers
 * branch on that. Masked values that a client sends back are compared with the stored row, so
 * saving a record as it was read keeps the real secrets. Remote discovery runs before a handler's
 * first write, and its result is stored afterwards. The registration functions at the end tie
 * handlers to routes and hand the executor options to those that call out.
 */
#include "app/api/tools.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "app/agents/resource_scope.h"
#include "app/api/scope_queries.h"
#include "app/common/http_client.h"
#include "app/common/text.h"
#include "app/db/models/agents.h"
#include "app/db/models/tools.h"
#include "app/db/session.h"
#include "app/http/conflicts.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/security/auth.h"
#include "app/security/encryption.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"
#include "app/tools/mcp_client.h"

namespace quorvia::api {
namespace {

using tools::ToolError;

// Bucket name for tools that have none: stored_bucket writes it, and the read side falls back to
// it for rows that still hold an empty bucket.
constexpr const char* kUnbucketedName = "未分桶";
// Default bucket of an MCP server; sync_server passes the server's bucket on to the tools it
// imports.
constexpr const char* kMcpBucket = "MCP 工具";
constexpr const char* kToolNameTaken = "Tool name already exists for this tenant";
constexpr const char* kServerNameTaken = "MCP server name already exists for this tenant";
// The name clashes of a concurrent creation, answered as the name checks answer them.
constexpr http::UniqueConflict kToolNameClash = {.constraint = "uq_tool_tenant_name", .detail = kToolNameTaken};
constexpr http::UniqueConflict kServerNameClash = {.constraint = "uq_mcp_server_tenant_name",
                                                   .detail = kServerNameTaken};
constexpr const char* kAdminOnly = "Only administrator can manage tenant settings";
// Limits the preview of a probe answer that is not JSON. A JSON answer is returned whole.
constexpr std::size_t kProbePreviewChars = 2000;

// ---- query records ----

struct ToolListQuery {
  std::string tenant_id;
  std::optional<std::string> bucket;
  std::optional<std::string> agent_id;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("bucket", bucket);
    v("agent_id", agent_id);
  }
};

struct ToolDeleteQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  // Read only in the gallery scope: true hides the gallery binding and keeps the tool row, false
  // removes the row. A staff agent's delete hides its own binding either way.
  bool unpublish = false;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("unpublish", unpublish);
  }
};

struct ServerDeleteQuery {
  std::string tenant_id;
  std::optional<std::string> agent_id;
  // On by default, so deleting a server also deletes the tools linked to it; false skips that
  // step.
  bool remove_tools = true;
  template <class V>
  void fields(V& v) {
    v("tenant_id", tenant_id, rec::required);
    v("agent_id", agent_id);
    v("remove_tools", remove_tools);
  }
};

// Folds an absent agent id into the empty string, which ensure_tool_visible and visible_rows take
// to mean that no agent was named.
std::string agent_id_text(const std::optional<std::string>& agent_id) { return agent_id.value_or(""); }

// Options given at registration win, so a caller can supply its own executor settings. Without
// them the production ones are built anew on each call.
tools::ToolExecutorOptions resolve_options(const std::optional<tools::ToolExecutorOptions>& options) {
  return options ? *options : tools::ToolExecutorOptions::production();
}

ToolError tool_error(std::string code, std::string message) { return ToolError{std::move(code), std::move(message)}; }

// ---- scope ----

// A staff scope when the agent id names a staff member (not the overall agent); the gallery scope otherwise.
bool is_staff_agent(const std::optional<db::AgentProfile>& agent) { return agent && !agent->is_overall; }

// Answers 403 when someone other than an administrator sends a placeholder in headers or auth. It
// looks at the request as sent, so update_tool calls it before masked values are swapped for the
// stored ones.
void ensure_no_placeholder_unless_admin(const db::User& user, const Json& headers, const Json& auth) {
  if (!security::is_admin_user(user) && tools::headers_or_auth_hold_placeholder(headers, auth)) {
    throw http::HttpError(403, kAdminOnly);
  }
}

// A missing row and a row of another tenant get the same 404, so the reply does not tell that the
// id exists elsewhere. This settles the tenant only: callers still have to check the agent scope,
// for instance with ensure_tool_visible.
db::Tool get_tool(db::Session& s, std::string_view tenant_id, std::string_view tool_id) {
  security::ensure_tenant(s, tenant_id);
  std::optional<db::Tool> tool = s.find<db::Tool>(tool_id);
  if (!tool || tool->tenant_id != tenant_id) throw http::HttpError(404, "Tool not found");
  return *tool;
}

// Follows the same 404 rule as get_tool. The result is a copy, so a change to it is kept only once
// the caller passes it to update and commits.
db::MCPServer get_mcp_server(db::Session& s, std::string_view tenant_id, std::string_view server_id) {
  security::ensure_tenant(s, tenant_id);
  std::optional<db::MCPServer> server = s.find<db::MCPServer>(server_id);
  if (!server || server->tenant_id != tenant_id) throw http::HttpError(404, "MCP server not found");
  return *server;
}

// Throws 404 unless the tool can be seen in the scope that the agent id names. An empty id and the
// overall agent both end at the gallery check at the bottom. Another agent needs a binding of its
// own, and a place in the gallery alone does not help it.
void ensure_tool_visible(db::Session& s, std::string_view tenant_id, const db::Tool& tool, std::string_view agent_id) {
  std::optional<db::AgentProfile> agent;
  if (!agent_id.empty()) {
    agent = agents::get_agent(s, tenant_id, agent_id);
    if (!agent) throw http::HttpError(404, "Agent not found");
  }
  if (agent && !agent->is_overall) {
    std::optional<db::AgentResourceBinding> binding =
        agents::find_binding(s, tenant_id, agent->id, agents::kResourceTool, tool.id);
    // Deleting a binding leaves its row behind with a deleted status, so finding one is not
    // enough. The null test has to come first, because the visibility call dereferences the
    // binding.
    if (!binding || binding->status == agents::kBindingDeleted ||
        !agents::is_bound_resource_visible_for_agent(s, tenant_id, agents::kResourceTool, tool, *binding)) {
      throw http::HttpError(404, "Tool not visible to this agent");
    }
    return;
  }
  if (!agents::is_open_gallery_resource(s, tenant_id, agents::kResourceTool, tool)) {
    throw http::HttpError(404, "Tool not visible in open gallery");
  }
}

// An unknown agent id is refused with 404 here, so it cannot be mistaken for an agent without
// tools. Inactive tools are asked for too, since the lists show and count disabled ones.
std::vector<db::Tool> visible_rows(db::Session& s, std::string_view tenant_id, std::string_view agent_id) {
  if (!agent_id.empty() && !agents::get_agent(s, tenant_id, agent_id)) throw http::HttpError(404, "Agent not found");
  return agents::visible_tool_rows(s, tenant_id, agent_id, /*include_inactive=*/true);
}

// Builds the metadata map for the whole scope to pick out one entry, which suits replies about a
// single tool; list_tools loads the map once and does its own lookups. A tool without an entry
// gets an empty object.
Json binding_metadata_of(db::Session& s, std::string_view tenant_id, std::string_view agent_id,
                         const std::string& tool_id) {
  const auto metadata = agents::resource_binding_metadata(s, tenant_id, agent_id, agents::kResourceTool);
  auto it = metadata.find(tool_id);
  return it == metadata.end() ? Json::object() : it->second;
}

// The stored form of a requested bucket: trimmed, "未分桶" when blank.
std::string stored_bucket(std::string_view bucket) {
  std::string trimmed = text::trim(bucket);
  return trimmed.empty() ? kUnbucketedName : trimmed;
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// The request's fields written over a tool row; masked secrets sent back keep the row's stored ones.
void apply_tool_fields(db::Tool& tool, const ToolCreateRequest& request) {
  // The name, tenant, origin, server link and timestamps are left alone; create_tool and
  // update_tool settle those themselves, by different rules.
  tool.display_name = request.display_name;
  tool.description = request.description;
  tool.bucket = stored_bucket(request.bucket);
  tool.tool_type = request.tool_type;
  tool.method = request.method;
  tool.url = request.url;
  // The row's old value is read before it is overwritten. In update_tool a private copy starts out
  // equal to the gallery tool, so its masked secrets are restored from that tool.
  tool.headers_json = restore_masked_map(request.headers, tool.headers_json);
  tool.auth_json = restore_masked_auth(request.auth, tool.auth_json);
  tool.config_json = request.mcp_config;
  tool.input_schema = request.input_schema;
  tool.output_schema = request.output_schema;
  tool.allowed_skills_json = string_list(request.allowed_skills);
  tool.enabled = request.enabled;
}

// Mirrors the tool's enabled flag in its binding. create_tool and update_tool pass the result on
// with each save so that the two agree.
std::string binding_status(bool enabled) {
  return std::string(enabled ? agents::kBindingActive : agents::kBindingInactive);
}

// Compares the exact name within one tenant. The answer holds only for the moment of the query:
// another request may take the name before this one commits, so the writers also map the unique
// constraint to a conflict.
bool tool_name_taken(db::Session& s, std::string_view tenant_id, const std::string& name) {
  return s.query<db::Tool>().where("tenant_id", std::string(tenant_id)).where("name", name).exists();
}

// base-<first 8 characters of the agent id>, then base-<8>-2, -3, ... while the name is taken.
std::string unique_tool_name(db::Session& s, std::string_view tenant_id, const std::string& gallery_name,
                             std::string_view agent_id) {
  std::string base = text::trim(gallery_name);
  // Without this a blank gallery name would give a stem that begins with the dash.
  if (base.empty()) base = "tool";
  // For the gallery name "search" and the agent id "0123456789" the stem is "search-01234567". If
  // that is taken the loop tries "search-01234567-2", then "-3", with one query for each
  // candidate.
  const std::string stem = base + "-" + text::head(agent_id, 8);
  std::string candidate = stem;
  for (int counter = 2; tool_name_taken(s, tenant_id, candidate); ++counter) {
    candidate = stem + "-" + std::to_string(counter);
  }
  return candidate;
}

// ---- MCP discovery ----

Json server_connection_config(const db::MCPServer& server) { return tools::mcp_server_config(server); }

// Failures of the listing come back inside the response and are not thrown, so callers must test
// success before they use the tools. The flag is set only after the whole listing has been read;
// an error halfway through leaves it unset.
MCPDiscoverResponse discover(const Json& client_config, double timeout_seconds) {
  MCPDiscoverResponse response;
  try {
    const Json listed = tools::list_mcp_tools(client_config, timeout_seconds);
    for (const Json& item : listed) {
      MCPDiscoveredTool tool;
      tool.name = json::get_string(item, "name");
      // The name is the key by which a discovered tool is matched to a stored one and part of the
      // name it is imported under, so an entry without one is of no use.
      if (tool.name.empty()) continue;
      tool.description = json::get_string(item, "description");
      // A schema that is absent or not an object leaves the field at its default, and sync_server
      // then keeps the stored schema if that default is empty.
      if (item.contains("input_schema") && item["input_schema"].is_object()) tool.input_schema = item["input_schema"];
      if (item.contains("output_schema") && item["output_schema"].is_object()) {
        tool.output_schema = item["output_schema"];
      }
      response.tools.push_back(std::move(tool));
    }
    response.success = true;
  } catch (const tools::MCPClientError& e) {
    response.error = tool_error("MCP_DISCOVER_ERROR", e.what());
  } catch (const std::exception& e) {
    // A code of its own lets a client tell a failure of the MCP client from anything else that
    // went wrong while the listing was read.
    response.error = tool_error("MCP_DISCOVER_UNEXPECTED", e.what());
  }
  return response;
}

// Strips the import marks from a copy of each tool before it is stored. Whether a tool is imported
// depends on the tool table and would go stale in the saved list; discover_saved works the marks
// out again for each reply.
Json discovered_list(const std::vector<MCPDiscoveredTool>& discovered) {
  Json out = Json::array();
  for (const MCPDiscoveredTool& tool : discovered) {
    MCPDiscoveredTool unmarked = tool;
    unmarked.imported = false;
    unmarked.tool_id.reset();
    unmarked.enabled.reset();
    out.push_back(rec::to_json(unmarked));
  }
  return out;
}

// The fixed order, by creation time and then id, makes the outcome repeatable when two linked
// tools share a leaf name, because tools_by_leaf_name lets a later row replace an earlier one.
std::vector<db::Tool> linked_tools(db::Session& s, const db::MCPServer& server) {
  return s.query<db::Tool>()
      .where("tenant_id", server.tenant_id)
      .where("mcp_server_id", server.id)
      .order_by("created_at")
      .order_by("id")
      .all();
}

// Leaf name (the trimmed "tool" of the MCP configuration) -> linked tool; the one read last wins.
std::map<std::string, db::Tool> tools_by_leaf_name(db::Session& s, const db::MCPServer& server) {
  std::map<std::string, db::Tool> out;
  for (db::Tool& tool : linked_tools(s, server)) {
    // A linked tool without a usable leaf name cannot be matched to a discovered one, so it is
    // left out of the map and a sync does not update it.
    if (!tool.config_json.is_object() || !tool.config_json.contains("tool")) continue;
    const Json& leaf_value = tool.config_json["tool"];
    if (leaf_value.is_null()) continue;
    const std::string leaf = text::trim(tools::header_value_text(leaf_value));
    if (leaf.empty()) continue;
    // Moving is possible because the loop walks a temporary vector that nothing else reads. The
    // leaf name was copied out beforehand.
    out.insert_or_assign(leaf, std::move(tool));
  }
  return out;
}

// Connection fields of a request written over a server row (masked secrets keep the stored values).
void apply_server_fields(db::MCPServer& server, const MCPServerCreateRequest& request) {
  // The name, tenant and timestamps are left to the callers, which check the name for clashes
  // before they set it.
  server.display_name = request.display_name;
  server.description = request.description;
  // An empty bucket becomes the MCP default, while one made of blanks goes through stored_bucket:
  // "" gives "MCP 工具" and "  " gives "未分桶".
  server.bucket = request.bucket.empty() ? kMcpBucket : stored_bucket(request.bucket);
  const MCPServerConnection& c = request.connection;
  server.transport = c.transport;
  server.url = c.url;
  server.headers_json = restore_masked_map(c.headers, server.headers_json);
  server.command = c.command;
  server.args_json = string_list(c.args);
  server.env_json = restore_masked_map(c.env, server.env_json);
  server.cwd = c.cwd;
  server.enabled = request.enabled;
}

// A connection sent with a saved server's discovery, its masked values taken back from the server.
MCPServerConnection restore_connection(MCPServerConnection connection, const db::MCPServer& server) {
  // Only the two maps that mcp_server_read masks need restoring. The connection is a copy, so
  // neither the request nor the server row changes.
  connection.headers = restore_masked_map(connection.headers, server.headers_json);
  connection.env = restore_masked_map(connection.env, server.env_json);
  return connection;
}

// ---- handlers: tools ----

Json list_tools(http::RequestContext& ctx) {
  const ToolListQuery& q = ctx.query_record<ToolListQuery>();
  db::Session& s = ctx.session();
  const std::string agent_id = agent_id_text(q.agent_id);
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  security::ensure_tenant(s, q.tenant_id);
  // Loaded once for the scope and keyed by tool id, so a row costs a map lookup and not another
  // query.
  const auto metadata = agents::resource_binding_metadata(s, q.tenant_id, agent_id, agents::kResourceTool);
  // An absent bucket, an empty one and "__all__" all ask for the full list. Another value has to
  // equal the stored bucket exactly.
  const bool filter = q.bucket && !q.bucket->empty() && *q.bucket != "__all__";
  Json out = Json::array();
  for (const db::Tool& tool : visible_rows(s, q.tenant_id, agent_id)) {
    if (filter && tool.bucket != *q.bucket) continue;
    auto it = metadata.find(tool.id);
    out.push_back(rec::to_json(tool_read(tool, it == metadata.end() ? Json::object() : it->second)));
  }
  return out;
}

Json list_buckets(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  security::ensure_tenant(s, q.tenant_id);
  std::vector<ToolBucketRead> buckets;
  // Maps a bucket name to its position in the vector. Positions stay valid when push_back moves
  // the elements to new storage; pointers to them would not.
  std::map<std::string, std::size_t> index;
  for (const db::Tool& tool : visible_rows(s, q.tenant_id, agent_id_text(q.agent_id))) {
    // Tools with a blank bucket are counted in the same group as those that carry the unbucketed
    // name itself.
    const std::string bucket = text::is_blank(tool.bucket) ? kUnbucketedName : tool.bucket;
    auto it = index.find(bucket);
    if (it == index.end()) {
      // The size is read before the group is appended, so it is the position the new group is
      // about to take.
      it = index.emplace(bucket, buckets.size()).first;
      buckets.push_back(
          ToolBucketRead{.bucket = bucket, .total = 0, .enabled_count = 0, .disabled_count = 0, .tool_ids = {}});
    }
    ToolBucketRead& group = buckets[it->second];
    ++group.total;
    // The conditional yields one of the two counters by reference and the increment applies to it,
    // so enabled_count and disabled_count add up to total.
    ++(tool.enabled ? group.enabled_count : group.disabled_count);
    group.tool_ids.push_back(tool.id);
  }
  // Largest group first, equal totals by name. Groups b with 5 tools, c with 2 and a with 2 come
  // out as b, a, c. Names are unique here, so no two groups compare equal.
  std::stable_sort(buckets.begin(), buckets.end(), [](const ToolBucketRead& a, const ToolBucketRead& b) {
    if (a.total != b.total) return a.total > b.total;
    return a.bucket < b.bucket;
  });
  Json out = Json::array();
  for (const ToolBucketRead& group : buckets) out.push_back(rec::to_json(group));
  return out;
}

// Writes a tool and the binding that makes it visible in one commit. A staff agent gets a private
// binding; without one the tool goes to the open gallery.
Json create_tool(http::RequestContext& ctx, ToolCreateRequest& body) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  const std::string agent_id = agent_id_text(ctx.query_record<AgentOnlyQuery>().agent_id);
  security::ensure_tenant(s, body.tenant_id);
  // The caller's tenant before the name check, so that no caller learns the tool names of another tenant.
  security::ensure_current_user_tenant(body.tenant_id, user);
  if (tool_name_taken(s, body.tenant_id, body.name)) throw http::HttpError(409, kToolNameTaken);
  std::optional<db::AgentProfile> agent =
      security::ensure_agent_scope_manager(s, body.tenant_id, ctx.query_record<AgentOnlyQuery>().agent_id, user);
  ensure_no_placeholder_unless_admin(user, body.headers, body.auth);
  const bool staff = is_staff_agent(agent);
  // The manager check above suffices for a staff agent's own scope; adding to the gallery takes
  // gallery administration rights as well.
  if (!staff) security::ensure_open_gallery_admin(body.tenant_id, user);

  db::Tool tool;
  tool.tenant_id = body.tenant_id;
  tool.name = body.name;
  apply_tool_fields(tool, body);
  tool.origin = "user";
  // Without a server link the tool stays out of linked_tools, so neither a sync nor the removal of
  // a server touches it.
  tool.mcp_server_id.reset();
  tool.created_at = tool.updated_at = utc_now();
  const Json creator = agents::user_creator_metadata(&user);
  // The binding flushes the new row, so a name taken since the check clashes there or at the commit.
  http::with_conflicts({kToolNameClash}, [&] {
    s.insert(tool);
    if (staff) {
      agents::ensure_private_resource_binding(s, body.tenant_id, agent->id, agents::kResourceTool, tool.id,
                                              binding_status(tool.enabled), creator);
    } else {
      agents::ensure_open_gallery_binding(s, body.tenant_id, agents::kResourceTool, tool.id,
                                          binding_status(tool.enabled), creator);
    }
    s.commit();
  });
  // Metadata is read after the commit, so that the reply reflects the binding just written.
  return rec::to_json(tool_read(tool, binding_metadata_of(s, body.tenant_id, agent_id, tool.id)));
}

// Sends the described request once, without storing anything. A failure to build or send it is
// reported in the response with an error code and does not become an error of the endpoint itself.
ToolProbeResponse probe_http(const ToolProbeRequest& body, const tools::ToolExecutor& executor) {
  ToolProbeResponse response;
  http_client::Response answer;
  try {
    // The normalized URL goes into both the header step and the request, so the headers are worked
    // out for the address that is really called.
    const std::string url = executor.normalize_url(body.url);
    http_client::Headers headers = executor.request_headers(url, executor.resolve_headers(body.headers, body.auth));
    answer = http_client::send(executor.build_request(body.method, url, std::move(headers), body.sample_arguments));
  } catch (const http_client::HttpClientError& e) {
    if (e.kind() == http_client::ErrorKind::kTimeout) {
      response.error = tool_error("TIMEOUT", "工具探测超时。");
    } else {
      response.error = tool_error("PROBE_ERROR", e.what());
    }
    return response;
  } catch (const std::exception& e) {
    response.error = tool_error("PROBE_ERROR", e.what());
    return response;
  }
  response.status_code = answer.status;
  // JSON is kept as structure, because the schema is inferred from it. Other text is first made
  // valid UTF-8, which a JSON reply needs, and then cut to the preview limit.
  if (std::optional<Json> parsed = json::try_parse(answer.body)) {
    response.data_preview = *parsed;
  } else {
    response.data_preview = text::head(text::sanitize_utf8(answer.body), kProbePreviewChars);
  }
  // Statuses 200 to 299 count as success. A 200 whose body is the bare word ok, which is not JSON,
  // gets the preview "ok" and the schema of a string. A 404 keeps its status and preview but gets
  // an error and no schema, since an error page does not describe the tool's output.
  response.success = answer.status >= 200 && answer.status <= 299;
  if (response.success) {
    response.inferred_output_schema = infer_json_schema(response.data_preview);
  } else {
    response.error = tool_error("HTTP_ERROR", "工具探测返回异常状态码：" + std::to_string(answer.status));
  }
  return response;
}

// Tries out a definition taken from the request, so the tool need not exist yet; test_tool is the
// counterpart for saved tools.
Json probe_tool(http::RequestContext& ctx, ToolProbeRequest& body,
                const std::optional<tools::ToolExecutorOptions>& options) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  security::ensure_current_user_tenant(body.tenant_id, user);
  security::ensure_tenant(s, body.tenant_id);
  const tools::ToolExecutor executor(s, resolve_options(options));
  // Stands before the remote calls of both branches: they can last as long as the timeout, and a
  // write transaction must not stay open while the handler waits.
  db::check_no_write_transaction("tool probe");
  if (body.tool_type == "mcp") {
    // Stricter than the HTTP branch, which bars only placeholders. An MCP connection can name a
    // command with arguments and environment as well as an address.
    security::ensure_open_gallery_admin(body.tenant_id, user);
    ToolProbeResponse response;
    try {
      Json result = tools::execute_mcp_tool(body.mcp_config, body.sample_arguments, executor.options().timeout_seconds);
      response.success = true;
      // The status is set by hand, since execute_mcp_tool returns a result and no HTTP status: 200
      // for a result, 400 for a failure of the MCP client and 500 for anything else.
      response.status_code = 200;
      // The schema has to be inferred before the next line moves the result away; in the other
      // order it would describe a moved-from value.
      response.inferred_output_schema = infer_json_schema(result);
      response.data_preview = std::move(result);
    } catch (const tools::MCPClientError& e) {
      response.status_code = 400;
      response.error = tool_error("MCP_ERROR", e.what());
    } catch (const std::exception& e) {
      response.status_code = 500;
      response.error = tool_error("MCP_PROBE_ERROR", e.what());
    }
    return rec::to_json(response);
  }
  ensure_no_placeholder_unless_admin(user, body.headers, body.auth);
  return rec::to_json(probe_http(body, executor));
}

Json read_tool(http::RequestContext& ctx) {
  const ScopeQuery& q = ctx.query_record<ScopeQuery>();
  db::Session& s = ctx.session();
  const std::string agent_id = agent_id_text(q.agent_id);
  security::require_agent_scope_viewer(s, q.tenant_id, q.agent_id, ctx.user());
  const db::Tool tool = get_tool(s, q.tenant_id, ctx.path_param("tool_id"));
  ensure_tool_visible(s, q.tenant_id, tool, agent_id);
  return rec::to_json(tool_read(tool, binding_metadata_of(s, q.tenant_id, agent_id, tool.id)));
}

// A staff agent that edits a gallery tool gets a private copy under a new name, and the gallery
// row stays as it is. An agent's own tool, or a gallery tool edited in the gallery scope, is
// changed in place.
Json update_tool(http::RequestContext& ctx, ToolUpdateRequest& body) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  const std::optional<std::string>& agent_param = ctx.query_record<AgentOnlyQuery>().agent_id;
  const std::string agent_id = agent_id_text(agent_param);
  const db::Tool stored = get_tool(s, body.tenant_id, ctx.path_param("tool_id"));
  std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, body.tenant_id, agent_param, user);
  ensure_tool_visible(s, body.tenant_id, stored, agent_id);
  ensure_no_placeholder_unless_admin(user, body.headers, body.auth);
  const bool staff = is_staff_agent(agent);

  // Starting from the full row lets masked secrets be restored from it and carries over what the
  // request does not set, such as the origin and the server link.
  db::Tool target = stored;
  bool copied = false;
  if (staff && agents::is_open_gallery_resource(s, body.tenant_id, agents::kResourceTool, stored)) {
    target.id = new_id(db::Tool::kIdPrefix);
    // The requested name is not used for a copy. The gallery tool keeps its name and a name is
    // unique within the tenant, so the copy needs one of its own.
    target.name = unique_tool_name(s, body.tenant_id, stored.name, agent->id);
    target.created_at = utc_now();
    copied = true;
  } else {
    if (!staff) security::ensure_open_gallery_admin(body.tenant_id, user);
    // A name is fixed once the tool exists. The requested one is trimmed first, so " search " is
    // accepted for "search" while "search2" gives 400.
    if (text::trim(body.name) != stored.name) throw http::HttpError(400, "Tool name cannot be modified");
  }
  apply_tool_fields(target, body);
  target.updated_at = utc_now();
  const std::string status = binding_status(target.enabled);
  const Json creator = agents::user_creator_metadata(&user);
  // A copy's free name may be taken by a concurrent copy before it is written.
  http::with_conflicts({kToolNameClash}, [&] {
    if (copied) {
      s.insert(target);
      // The agent's binding to the gallery tool is marked deleted in the same commit that adds the
      // copy. Otherwise the agent would see both.
      std::optional<db::AgentResourceBinding> old =
          agents::find_binding(s, body.tenant_id, agent->id, agents::kResourceTool, stored.id);
      if (old && old->status != agents::kBindingDeleted) {
        old->status = std::string(agents::kBindingDeleted);
        old->updated_at = utc_now();
        s.update(*old);
      }
      agents::ensure_private_resource_binding(s, body.tenant_id, agent->id, agents::kResourceTool, target.id, status,
                                              creator);
    } else {
      s.update(target);
      if (staff) {
        // ensure_tool_visible has already required a live binding for a staff agent, so this call
        // only brings its status in line and names no creator.
        agents::ensure_private_resource_binding(s, body.tenant_id, agent->id, agents::kResourceTool, target.id, status);
      } else {
        agents::ensure_open_gallery_binding(s, body.tenant_id, agents::kResourceTool, target.id, status, creator);
      }
    }
    s.commit();
  });
  // After a copy this is the new row: the client gets a different id and name from the ones it
  // asked to update and has to use the new id from then on.
  return rec::to_json(tool_read(target, binding_metadata_of(s, body.tenant_id, agent_id, target.id)));
}

// There are three outcomes. A staff agent's delete hides the tool from that agent, unpublish hides
// it from the gallery, and only a plain gallery delete removes the row.
Json delete_tool(http::RequestContext& ctx) {
  const ToolDeleteQuery& q = ctx.query_record<ToolDeleteQuery>();
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  const db::Tool tool = get_tool(s, q.tenant_id, ctx.path_param("tool_id"));
  std::optional<db::AgentProfile> agent = security::ensure_agent_scope_manager(s, q.tenant_id, q.agent_id, user);
  if (is_staff_agent(agent)) {
    std::optional<db::AgentResourceBinding> binding =
        agents::find_binding(s, q.tenant_id, agent->id, agents::kResourceTool, tool.id);
    // Deleting twice lands here: the second request finds the binding already marked and gets 404.
    if (!binding || binding->status == agents::kBindingDeleted) {
      throw http::HttpError(404, "Tool not visible to this agent");
    }
    binding->status = std::string(agents::kBindingDeleted);
    binding->updated_at = utc_now();
    s.update(*binding);
    s.commit();
    return Json{{"status", "hidden"}};
  }
  // From here on the request concerns the whole gallery and not one agent, so the overall agent
  // and gallery administration rights are both required.
  agents::require_overall_agent(s, q.tenant_id, agent_id_text(q.agent_id));
  security::ensure_open_gallery_admin(q.tenant_id, user);
  if (q.unpublish) {
    if (!agents::is_open_gallery_resource(s, q.tenant_id, agents::kResourceTool, tool)) {
      throw http::HttpError(404, "Tool not visible in open gallery");
    }
    agents::hide_open_gallery_binding(s, q.tenant_id, agents::kResourceTool, tool.id);
    s.commit();
    return Json{{"status", "hidden"}};
  }
  // Bindings go before the tool they point to, and both within one commit, so no binding is left
  // that names a removed tool.
  agents::purge_resource_bindings(s, q.tenant_id, agents::kResourceTool, tool.id);
  s.remove(tool);
  s.commit();
  return Json{{"status", "deleted"}};
}

Json test_tool(http::RequestContext& ctx, ToolTestRequest& body,
               const std::optional<tools::ToolExecutorOptions>& options) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  const std::optional<std::string>& agent_param = ctx.query_record<AgentOnlyQuery>().agent_id;
  security::ensure_current_user_tenant(body.tenant_id, user);
  security::require_agent_scope_viewer(s, body.tenant_id, agent_param, user);
  const db::Tool tool = get_tool(s, body.tenant_id, ctx.path_param("tool_id"));
  ensure_tool_visible(s, body.tenant_id, tool, agent_id_text(agent_param));
  tools::ToolExecutor executor(s, resolve_options(options));
  std::optional<std::string> agent_id;
  // An empty query value is passed on as no agent at all, so the executor is not handed an empty
  // id.
  if (agent_param && !agent_param->empty()) agent_id = agent_param;
  // The executor receives the tool's name and not the row; the row was loaded for the tenant and
  // visibility checks and to supply that name.
  return executor.execute(body.tenant_id, tools::ToolCall{tool.name, body.arguments}, std::nullopt, agent_id).to_json();
}

// ---- handlers: MCP servers ----

Json list_servers(http::RequestContext& ctx) {
  const std::string tenant_id = ctx.query_or("tenant_id");
  db::Session& s = ctx.session();
  security::require_tenant_admin(tenant_id, ctx.user());
  security::ensure_tenant(s, tenant_id);
  Json out = Json::array();
  for (const db::MCPServer& server :
       s.query<db::MCPServer>().where("tenant_id", tenant_id).order_by("name").order_by("id").all()) {
    // Each record runs its own count of linked tools, so a list of 20 servers takes 20 further
    // queries.
    out.push_back(rec::to_json(mcp_server_read(s, server)));
  }
  return out;
}

Json create_server(http::RequestContext& ctx, MCPServerCreateRequest& body) {
  db::Session& s = ctx.session();
  security::ensure_tenant(s, body.tenant_id);
  security::ensure_open_gallery_admin(body.tenant_id, ctx.user());
  if (s.query<db::MCPServer>().where("tenant_id", body.tenant_id).where("name", body.name).exists()) {
    throw http::HttpError(409, kServerNameTaken);
  }
  db::MCPServer server;
  server.tenant_id = body.tenant_id;
  server.name = body.name;
  apply_server_fields(server, body);
  server.created_at = server.updated_at = utc_now();
  s.insert(server);
  // Here the insert and the name clash it may cause are settled at the commit, so wrapping that
  // one step is enough. create_tool needs the wider with_conflicts because its binding call
  // flushes earlier.
  http::commit_or_conflict(s, kServerNameClash);
  return rec::to_json(mcp_server_read(s, server));
}

Json read_server(http::RequestContext& ctx) {
  const std::string tenant_id = ctx.query_or("tenant_id");
  db::Session& s = ctx.session();
  security::require_tenant_admin(tenant_id, ctx.user());
  return rec::to_json(mcp_server_read(s, get_mcp_server(s, tenant_id, ctx.path_param("server_id"))));
}

Json update_server(http::RequestContext& ctx, MCPServerUpdateRequest& body) {
  db::Session& s = ctx.session();
  db::MCPServer server = get_mcp_server(s, body.tenant_id, ctx.path_param("server_id"));
  security::ensure_open_gallery_admin(body.tenant_id, ctx.user());
  std::optional<db::MCPServer> clash =
      s.query<db::MCPServer>().where("tenant_id", body.tenant_id).where("name", body.name).first();
  // The row found may be the server itself when its name is unchanged, so only a different id
  // counts as a clash.
  if (clash && clash->id != server.id) throw http::HttpError(409, kServerNameTaken);
  // Unlike a tool, a server can be renamed. Tools imported earlier keep names that begin with the
  // old server name, and a later sync still finds them, since it matches by server id and leaf
  // name.
  server.name = body.name;
  apply_server_fields(server, body);
  server.updated_at = utc_now();
  s.update(server);
  http::commit_or_conflict(s, kServerNameClash);
  return rec::to_json(mcp_server_read(s, server));
}

Json delete_server(http::RequestContext& ctx) {
  const ServerDeleteQuery& q = ctx.query_record<ServerDeleteQuery>();
  db::Session& s = ctx.session();
  agents::require_overall_agent(s, q.tenant_id, agent_id_text(q.agent_id));
  security::ensure_open_gallery_admin(q.tenant_id, ctx.user());
  const db::MCPServer server = get_mcp_server(s, q.tenant_id, ctx.path_param("server_id"));
  if (q.remove_tools) {
    // Removes from the leaves inward: a tool's bindings, then the tool, then the server. The
    // single commit at the end covers them all.
    for (const db::Tool& tool : linked_tools(s, server)) {
      agents::purge_resource_bindings(s, q.tenant_id, agents::kResourceTool, tool.id);
      s.remove(tool);
    }
  }
  s.remove(server);
  s.commit();
  return Json{{"status", "deleted"}};
}

Json discover_adhoc(http::RequestContext& ctx, MCPDiscoverRequest& body,
                    const std::optional<tools::ToolExecutorOptions>& options) {
  db::Session& s = ctx.session();
  security::ensure_current_user_tenant(body.tenant_id, ctx.user());
  security::ensure_tenant(s, body.tenant_id);
  security::ensure_open_gallery_admin(body.tenant_id, ctx.user());
  // A missing connection is reported in the same response form as a failed discovery, so the
  // client handles both in one place.
  if (!body.connection) {
    MCPDiscoverResponse response;
    response.error = tool_error("MISSING_CONNECTION", "缺少 MCP 连接配置。");
    return rec::to_json(response);
  }
  db::check_no_write_transaction("MCP discovery");
  // The connection is used as sent: without a saved server there are no stored secrets to put back
  // for masked values. Nothing is stored either.
  return rec::to_json(
      discover(connection_to_client_config(*body.connection), resolve_options(options).timeout_seconds));
}

Json discover_saved(http::RequestContext& ctx, MCPDiscoverRequest& body,
                    const std::optional<tools::ToolExecutorOptions>& options) {
  db::Session& s = ctx.session();
  db::MCPServer server = get_mcp_server(s, body.tenant_id, ctx.path_param("server_id"));
  security::ensure_open_gallery_admin(body.tenant_id, ctx.user());
  // A connection in the request takes the place of the saved one, so edited settings can be tried
  // before they are saved. The client saw only masked secrets, hence the restoring step.
  const Json config = body.connection ? connection_to_client_config(restore_connection(*body.connection, server))
                                      : server_connection_config(server);
  db::check_no_write_transaction("MCP discovery");
  MCPDiscoverResponse response = discover(config, resolve_options(options).timeout_seconds);
  // A failed discovery leaves the list stored by an earlier one in place.
  if (!response.success) return rec::to_json(response);
  server.discovered_tools_json = discovered_list(response.tools);
  server.updated_at = utc_now();
  // Naming the columns keeps the write to these two. The row was read before the remote call, and
  // writing all of it could undo a change made to the connection in the meantime.
  s.update(server, {"discovered_tools_json", "updated_at"});
  s.commit();
  // The marks are added after the list has been stored, for this reply only.
  const std::map<std::string, db::Tool> by_leaf = tools_by_leaf_name(s, server);
  for (MCPDiscoveredTool& tool : response.tools) {
    auto it = by_leaf.find(tool.name);
    if (it == by_leaf.end()) continue;
    tool.imported = true;
    tool.tool_id = it->second.id;
    tool.enabled = it->second.enabled;
  }
  return rec::to_json(response);
}

// Discovers the tools through the saved connection, updates those already linked, imports the rest
// and binds them all to the scope. There is one commit at the end, so a name conflict on a single
// tool stops the sync before anything is committed.
Json sync_server(http::RequestContext& ctx, MCPSyncRequest& body,
                 const std::optional<tools::ToolExecutorOptions>& options) {
  db::Session& s = ctx.session();
  const db::User& user = ctx.user();
  db::MCPServer server = get_mcp_server(s, body.tenant_id, ctx.path_param("server_id"));
  security::ensure_open_gallery_admin(body.tenant_id, user);
  db::check_no_write_transaction("MCP sync");
  MCPDiscoverResponse discovered = discover(server_connection_config(server), resolve_options(options).timeout_seconds);
  MCPSyncResponse response;
  if (!discovered.success) {
    response.error = discovered.error;
    return rec::to_json(response);
  }
  // Taken once, so the server and the tools handled in this sync carry the same time.
  const Timestamp now = utc_now();
  server.discovered_tools_json = discovered_list(discovered.tools);
  server.last_synced_at = now;
  server.updated_at = now;
  s.update(server, {"discovered_tools_json", "last_synced_at", "updated_at"});

  // An absent list and an empty one both select everything. The loop below walks the discovered
  // tools, so a requested name that the server does not offer is passed over without an error.
  const bool select_all = !body.tool_names || body.tool_names->empty();
  auto selected = [&](const std::string& name) {
    // The list is dereferenced only when select_all is false, which implies that it is present.
    return select_all || std::find(body.tool_names->begin(), body.tool_names->end(), name) != body.tool_names->end();
  };
  std::map<std::string, db::Tool> by_leaf = tools_by_leaf_name(s, server);
  // Ids of updated and imported tools alike, gathered so that the bindings can be made in one pass
  // after the rows.
  std::vector<std::string> touched;
  for (const MCPDiscoveredTool& found : discovered.tools) {
    if (!selected(found.name)) continue;
    auto it = by_leaf.find(found.name);
    if (it != by_leaf.end()) {
      db::Tool tool = it->second;
      // An empty description or schema from the server leaves the stored one alone. The name,
      // display name, bucket and enabled flag are not refreshed at all, so local changes to them
      // outlast a sync.
      if (!found.description.empty()) tool.description = found.description;
      if (!found.input_schema.empty()) tool.input_schema = found.input_schema;
      if (!found.output_schema.empty()) tool.output_schema = found.output_schema;
      tool.config_json = Json{{"tool", found.name}};
      tool.updated_at = now;
      s.update(tool);
      it->second = tool;
      touched.push_back(tool.id);
      response.updated.push_back(found.name);
      continue;
    }
    db::Tool tool;
    tool.tenant_id = server.tenant_id;
    tool.name = server.name + "." + found.name;
    // A name left behind by another tool (an earlier server of this name, say) is refused as on create.
    if (tool_name_taken(s, server.tenant_id, tool.name)) throw http::HttpError(409, kToolNameTaken);
    tool.display_name = found.name;
    tool.description = found.description;
    tool.bucket = server.bucket.empty() ? kMcpBucket : server.bucket;
    tool.tool_type = "mcp";
    tool.method = "POST";
    tool.url = "mcp://" + server.name + "/" + found.name;
    // Stores the leaf name without the server prefix; it is the key by which the next sync
    // recognizes this tool.
    tool.config_json = Json{{"tool", found.name}};
    tool.input_schema = found.input_schema;
    tool.output_schema = found.output_schema;
    tool.mcp_server_id = server.id;
    tool.origin = "user";
    tool.enabled = true;
    tool.created_at = tool.updated_at = now;
    s.insert(tool);
    // Makes a tool that the server lists twice take the update branch the second time. Without
    // this the loop would try to create the same name again.
    by_leaf.insert_or_assign(found.name, tool);
    touched.push_back(tool.id);
    response.imported.push_back(found.name);
  }

  const std::string agent_id = agent_id_text(ctx.query_record<AgentOnlyQuery>().agent_id);
  std::optional<db::AgentProfile> agent = agents::get_agent(s, body.tenant_id, agent_id);
  const Json creator = agents::user_creator_metadata(&user);
  // The queued tools are written from the first binding on: a name taken since its check clashes there.
  http::with_conflicts({kToolNameClash}, [&] {
    for (const std::string& tool_id : touched) {
      // Updated tools are bound as well as new ones, so a sync run for another scope makes tools
      // that were already linked available there.
      if (agent && !agent->is_overall) {
        agents::ensure_private_resource_binding(s, body.tenant_id, agent->id, agents::kResourceTool, tool_id,
                                                agents::kBindingActive, creator);
      } else {
        agents::ensure_open_gallery_binding(s, body.tenant_id, agents::kResourceTool, tool_id, agents::kBindingActive,
                                            creator);
      }
    }
    s.commit();
  });
  response.success = true;
  return rec::to_json(response);
}

}  // namespace

// Checks a request field: no value means it is valid, a text is the message to report. An empty
// object passes and null does not.
std::optional<std::string> require_object(const Json& value) {
  if (!value.is_object()) return "Input should be a valid dictionary";
  return std::nullopt;
}

// Stricter than require_object: each value must be text already. A number such as 5 is refused and
// not converted, and the first such entry ends the check.
std::optional<std::string> require_text_object(const Json& value) {
  if (!value.is_object()) return "Input should be a valid dictionary";
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return "Input should be a valid string";
  }
  return std::nullopt;
}

// Derives a JSON Schema from a single sample by recursion. One sample cannot show which keys are
// optional, so every key found is listed as required: {"id": 7, "tags": ["a"]} gives an object
// with an integer id and an array of strings, both required.
Json infer_json_schema(const Json& value) {
  if (value.is_object()) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& [key, item] : value.items()) {
      properties[key] = infer_json_schema(item);
      required.push_back(key);
    }
    return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
  }
  if (value.is_array()) {
    // The first element speaks for the whole array: [1, "a"] is described as an array of integers.
    // An empty array gets an empty items schema, which in JSON Schema accepts anything.
    return Json{{"type", "array"}, {"items", value.empty() ? Json::object() : infer_json_schema(value.front())}};
  }
  if (value.is_boolean()) return Json{{"type", "boolean"}};
  // Has to come before the general number test, which also holds for integers and would describe 7
  // as a plain number.
  if (value.is_number_integer()) return Json{{"type", "integer"}};
  if (value.is_number()) return Json{{"type", "number"}};
  if (value.is_null()) return Json{{"type", "null"}};
  return Json{{"type", "string"}};
}

// The form of a secret that clients see. A value that is only a placeholder is shown as it stands.
// The restore functions recompute this form from the stored value and compare it with what was
// sent, so the same input must give the same text each time.
std::string masked_secret_text(const Json& value) {
  const std::string text_value = tools::header_value_text(value);
  if (tools::is_placeholder_only(text_value)) return text_value;
  return security::mask_secret(text_value);
}

// Keys stay readable and values are masked. Anything that is not an object becomes an empty
// object.
Json mask_secret_map(const Json& values) {
  Json out = Json::object();
  if (!values.is_object()) return out;
  for (const auto& [key, value] : values.items()) out[key] = masked_secret_text(value);
  return out;
}

// A text equal to the masked form of the value stored under the same key means that the client
// left it untouched, and the stored value is put back. Other values are taken as new. The result
// has the keys of the request, so a header left out is removed.
Json restore_masked_map(const Json& incoming, const Json& stored) {
  if (!incoming.is_object()) return incoming;
  Json out = incoming;
  if (!stored.is_object()) return out;
  for (auto& [key, value] : out.items()) {
    auto old = stored.find(key);
    if (old == stored.end() || !value.is_string()) continue;
    if (value.get<std::string>() == masked_secret_text(*old)) value = *old;
  }
  return out;
}

// Masks a "token" that is text and passes the other entries on. restore_masked_auth handles the
// same entry, so the two have to change together.
Json mask_auth(const Json& auth) {
  if (!auth.is_object()) return Json::object();
  Json out = auth;
  auto token = out.find("token");
  if (token != out.end() && token->is_string()) *token = masked_secret_text(*token);
  return out;
}

// The counterpart of mask_auth: a token that comes back in masked form is replaced by the stored
// one. The other entries come from the request, so they can be edited without sending the token
// again.
Json restore_masked_auth(const Json& incoming, const Json& stored) {
  if (!incoming.is_object() || !stored.is_object()) return incoming;
  Json out = incoming;
  auto token = out.find("token");
  auto old = stored.find("token");
  if (token != out.end() && old != stored.end() && token->is_string() && old->is_string() &&
      token->get<std::string>() == masked_secret_text(*old)) {
    *token = *old;
  }
  return out;
}

// Builds the view of a row that clients get. Columns that do not hold the expected JSON type
// become an empty object or array, which gives the reply a fixed shape; the row itself is not
// changed.
ToolRead tool_read(const db::Tool& tool, const Json& metadata) {
  ToolRead read;
  read.id = tool.id;
  read.tenant_id = tool.tenant_id;
  read.name = tool.name;
  read.display_name = tool.display_name;
  read.description = tool.description;
  read.bucket = tool.bucket.empty() ? kUnbucketedName : tool.bucket;
  read.tool_type = tool.tool_type.empty() ? "http" : tool.tool_type;
  read.method = tool.method;
  read.url = tool.url;
  read.headers = mask_secret_map(tool.headers_json);
  read.auth = mask_auth(tool.auth_json);
  read.mcp_config = tool.config_json.is_object() ? tool.config_json : Json::object();
  read.input_schema = tool.input_schema.is_object() ? tool.input_schema : Json::object();
  read.output_schema = tool.output_schema.is_object() ? tool.output_schema : Json::object();
  read.allowed_skills = tool.allowed_skills_json.is_array() ? tool.allowed_skills_json : Json::array();
  read.mcp_server_id = tool.mcp_server_id;
  // Only these two origins are passed on; for any other value the field stays unset.
  if (tool.origin && (*tool.origin == "user" || *tool.origin == "demo_seed")) read.origin = tool.origin;
  read.enabled = tool.enabled;
  read.metadata = metadata.is_object() ? metadata : Json::object();
  read.created_at = tool.created_at;
  read.updated_at = tool.updated_at;
  return read;
}

MCPServerRead mcp_server_read(db::Session& session, const db::MCPServer& server) {
  MCPServerRead read;
  read.id = server.id;
  read.tenant_id = server.tenant_id;
  read.name = server.name;
  read.display_name = server.display_name;
  read.description = server.description;
  read.bucket = server.bucket.empty() ? kMcpBucket : server.bucket;
  // A server row with no transport is shown with this one, in the reply only.
  read.connection.transport = server.transport.empty() ? "streamable_http" : server.transport;
  read.connection.url = server.url;
  read.connection.headers = mask_secret_map(server.headers_json);
  read.connection.command = server.command;
  if (server.args_json.is_array()) {
    for (const Json& arg : server.args_json) read.connection.args.push_back(tools::header_value_text(arg));
  }
  read.connection.env = mask_secret_map(server.env_json);
  read.connection.cwd = server.cwd;
  read.enabled = server.enabled;
  if (server.last_synced_at) read.last_synced_at = timefmt::to_iso(*server.last_synced_at);
  // Counted on each read and not kept in the server row, so imports and deletions of tools show up
  // without a counter to maintain.
  read.tool_count = static_cast<int>(
      session.query<db::Tool>().where("tenant_id", server.tenant_id).where("mcp_server_id", server.id).count());
  read.created_at = server.created_at;
  read.updated_at = server.updated_at;
  return read;
}

// Uses the values exactly as given, so masked ones must be put back beforehand, as discover_saved
// does with restore_connection.
Json connection_to_client_config(const MCPServerConnection& c) {
  return tools::mcp_flat_config(c.transport, c.url, c.headers, c.command, string_list(c.args), c.env, c.cwd);
}

void register_tool_routes(http::Router& app, std::optional<tools::ToolExecutorOptions> options) {
  http::Router router("/api/enterprise/tools", http::RouteOptions().auth());
  // The record type declared for a route must be the one its handler asks query_record for; the
  // same holds for the other routes that declare one.
  router.get("", http::RouteOptions().query_as<ToolListQuery>(), list_tools);
  // The fixed path is registered ahead of "/{tool_id}", a pattern that would fit it too.
  router.get("/buckets", http::RouteOptions().query_as<ScopeQuery>(), list_buckets);
  router.post<ToolCreateRequest>("", http::RouteOptions().query_as<AgentOnlyQuery>(), create_tool);
  // The lambda holds its own copy of the options, which it needs because it runs long after this
  // function has returned.
  router.post<ToolProbeRequest>("/probe", {}, [options](http::RequestContext& ctx, ToolProbeRequest& body) {
    return probe_tool(ctx, body, options);
  });
  router.get("/{tool_id}", http::RouteOptions().query_as<ScopeQuery>(), read_tool);
  router.put<ToolUpdateRequest>("/{tool_id}", http::RouteOptions().query_as<AgentOnlyQuery>(), update_tool);
  router.del("/{tool_id}", http::RouteOptions().query_as<ToolDeleteQuery>(), delete_tool);
  router.post<ToolTestRequest>(
      "/{tool_id}/test", http::RouteOptions().query_as<AgentOnlyQuery>(),
      [options](http::RequestContext& ctx, ToolTestRequest& body) { return test_tool(ctx, body, options); });
  app.include(router);
}

void register_mcp_server_routes(http::Router& app, std::optional<tools::ToolExecutorOptions> options) {
  http::Router router("/api/enterprise/mcp-servers", http::RouteOptions().auth());
  // list_servers and read_server read tenant_id by name and not from a record, so it is declared
  // as required here.
  router.get("", http::RouteOptions().query("tenant_id", rec::required), list_servers);
  router.post<MCPServerCreateRequest>("", {}, create_server);
  // Serves connections that are not saved yet; the route with a server id further down serves
  // saved ones and stores what it finds.
  router.post<MCPDiscoverRequest>("/discover", {}, [options](http::RequestContext& ctx, MCPDiscoverRequest& body) {
    return discover_adhoc(ctx, body, options);
  });
  router.get("/{server_id}", http::RouteOptions().query("tenant_id", rec::required), read_server);
  router.put<MCPServerUpdateRequest>("/{server_id}", {}, update_server);
  router.del("/{server_id}", http::RouteOptions().query_as<ServerDeleteQuery>(), delete_server);
  router.post<MCPDiscoverRequest>(
      "/{server_id}/discover", {},
      [options](http::RequestContext& ctx, MCPDiscoverRequest& body) { return discover_saved(ctx, body, options); });
  // The agent query decides whether synced tools are bound to one staff agent or to the open
  // gallery.
  router.post<MCPSyncRequest>(
      "/{server_id}/sync", http::RouteOptions().query_as<AgentOnlyQuery>(),
      [options](http::RequestContext& ctx, MCPSyncRequest& body) { return sync_server(ctx, body, options); });
  app.include(router);
}

}  // namespace quorvia::api
