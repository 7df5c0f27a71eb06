/*
 * Implements the operations on a tenant's model configurations and binds them to HTTP routes. Each
 * operation checks the caller's access and the tenant first, then works on the session it is
 * given. Those that write open the write transaction before they read the rows they decide from,
 * and commit once at the end, so a thrown refusal comes before any commit. Rows leave through
 * model_config_read, which replaces the stored key with a mask. The route handlers only unpack the
 * request, fetch the keys and turn the result into JSON.
 */
#include "app/api/model_configs.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/common/time.h"
#include "app/db/models/agents.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/llm/client.h"
#include "app/llm/errors.h"
#include "app/security/auth.h"
#include "app/security/encryption.h"
#include "app/security/permissions.h"
#include "app/security/tenant.h"

namespace quorvia::api {
namespace {

constexpr const char* kModelConfigNotFound = "Model config not found";

// Finds a configuration of this tenant or throws a 404. A row of another tenant gets the same
// answer as a missing one, so a caller can't learn that the id exists elsewhere. The result is a
// copy: changes to it reach the database only through session.update.
db::ModelConfig require_config(db::Session& session, std::string_view tenant_id, std::string_view config_id) {
  std::optional<db::ModelConfig> row = session.find<db::ModelConfig>(config_id);
  if (!row || row->tenant_id != tenant_id) throw http::HttpError(404, kModelConfigNotFound);
  return *std::move(row);
}

// The one-default rule reads the tenant's configurations and writes from what it read, so it runs inside the
// write transaction: concurrent requests take turns and each sees what the one before committed.
void open_default_transaction(db::Session& session) { session.flush(); }

// Builds a new value from the current settings and secret context at each call, with its own copy
// of the settings.
ModelConfigKeys production_keys() {
  const config::Settings& settings = config::get_settings();
  return ModelConfigKeys{settings, security::production_secret_context()};
}

}  // namespace

void clear_defaults(db::Session& session, std::string_view tenant_id, std::string_view keep) {
  for (db::ModelConfig row : session.query<db::ModelConfig>().where("tenant_id", std::string(tenant_id)).all()) {
    // Rows that are not default are skipped, so their updated_at doesn't change merely because
    // another row became the default.
    if (row.id == keep || !row.is_default) continue;
    row.is_default = false;
    row.updated_at = utc_now();
    // Names the two changed columns, so the rest of the row is not written back.
    session.update(row, {"is_default", "updated_at"});
  }
}

// Returns the reason for a refusal, or nullopt when the URL is accepted. A missing and an empty
// URL both pass; an update relies on the empty one to clear the stored URL.
std::optional<std::string> validate_base_url(const std::optional<std::string>& base_url) {
  if (!base_url || base_url->empty()) return std::nullopt;
  if (std::optional<std::string> reason = config::reject_plaintext_remote_http(*base_url)) return "base_url " + *reason;
  return std::nullopt;
}

// Follows the same convention: nullopt means accepted. An array, a string or a JSON null is
// refused.
std::optional<std::string> validate_extra_body(const Json& extra_body) {
  if (extra_body.is_object()) return std::nullopt;
  return "Input should be a valid dictionary";
}

// Builds the answer for one row. The key is decrypted only to compute its mask, and neither the
// plain nor the encrypted key is put into the result.
ModelConfigRead model_config_read(const db::ModelConfig& row, const security::SecretContext& secrets) {
  ModelConfigRead out;
  out.id = row.id;
  out.tenant_id = row.tenant_id;
  out.name = row.name;
  out.provider = row.provider;
  out.base_url = row.base_url;
  out.model = row.model;
  out.temperature = row.temperature;
  out.max_output_tokens = row.max_output_tokens;
  // A stored value that is not an object is answered as {}, so clients can count on an object.
  out.extra_body = row.extra_body_json.is_object() ? row.extra_body_json : Json::object();
  out.is_default = row.is_default;
  out.enabled = row.enabled;
  try {
    out.api_key_masked = security::mask_secret(security::decrypt_secret(row.api_key_encrypted, secrets));
  } catch (const security::SecretDecryptError&) {
    out.api_key_masked = kDecryptFailedMask;
  }
  out.created_at = timefmt::to_iso(row.created_at);
  out.updated_at = timefmt::to_iso(row.updated_at);
  return out;
}

// Checks with require_current_tenant where the writing operations ask for a tenant administrator.
// Sorting by rowid gives the list a stable order.
std::vector<ModelConfigRead> list_model_configs(db::Session& session, const db::User& caller,
                                                std::string_view tenant_id, const ModelConfigKeys& keys) {
  security::require_current_tenant(tenant_id, caller);
  security::ensure_tenant(session, tenant_id);
  std::vector<ModelConfigRead> out;
  for (const db::ModelConfig& row :
       session.query<db::ModelConfig>().where("tenant_id", std::string(tenant_id)).order_by_rowid().all()) {
    out.push_back(model_config_read(row, keys.secrets));
  }
  return out;
}

// Stores a new configuration. The tenant's first one becomes the default even if the request says
// is_default false, so that a tenant with a single new configuration has one to use.
ModelConfigRead create_model_config(db::Session& session, const db::User& caller,
                                    const ModelConfigCreateRequest& request, const ModelConfigKeys& keys) {
  security::ensure_tenant_admin(request.tenant_id, caller);
  security::ensure_tenant(session, request.tenant_id);
  db::ModelConfig row;
  row.tenant_id = request.tenant_id;
  row.name = request.name;
  row.provider = request.provider;
  row.base_url = request.base_url;
  // Encrypted before the write transaction opens, so other writers don't wait for it.
  row.api_key_encrypted = security::encrypt_secret(request.api_key, keys.secrets);
  row.model = request.model;
  row.temperature = request.temperature;
  row.max_output_tokens = request.max_output_tokens;
  row.extra_body_json = request.extra_body;
  row.enabled = request.enabled;
  open_default_transaction(session);
  // Counted before the insert, so zero means that this row will be the first. Inside the
  // transaction two concurrent creates can't both find zero.
  const bool first = session.query<db::ModelConfig>().where("tenant_id", request.tenant_id).count() == 0;
  row.is_default = request.is_default || first;
  // The new row is not inserted yet, so there is nothing to keep and every old default is cleared.
  // The single commit below makes the old flag's removal and the new row visible together.
  if (row.is_default) clear_defaults(session, request.tenant_id);
  session.insert(row);
  session.commit();
  return model_config_read(row, keys.secrets);
}

// Changes only the fields the request carries; an absent one leaves the stored value as it is.
ModelConfigRead update_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                                    const ModelConfigUpdateRequest& request, const ModelConfigKeys& keys) {
  security::ensure_tenant_admin(request.tenant_id, caller);
  security::ensure_tenant(session, request.tenant_id);
  // A given key replaces the stored one, even an empty one: a client that keeps the key leaves the field out.
  std::optional<std::string> new_key;
  if (request.api_key) new_key = security::encrypt_secret(*request.api_key, keys.secrets);
  // Every column is written back: the row is read inside the transaction, so a concurrent change of the default
  // is not undone with a stale flag.
  open_default_transaction(session);
  db::ModelConfig row = require_config(session, request.tenant_id, config_id);
  // The row itself is passed as the one to keep, because its flag is set on the local copy below
  // and written with the other columns.
  if (request.is_default.value_or(false)) clear_defaults(session, request.tenant_id, row.id);
  if (request.name) row.name = *request.name;
  if (request.provider) row.provider = *request.provider;
  // An empty string clears the stored URL to null, whereas leaving the field out keeps it.
  if (request.base_url) row.base_url = request.base_url->empty() ? std::nullopt : request.base_url;
  if (request.model) row.model = *request.model;
  if (request.temperature) row.temperature = *request.temperature;
  if (request.max_output_tokens) row.max_output_tokens = *request.max_output_tokens;
  if (request.enabled) row.enabled = *request.enabled;
  if (new_key) row.api_key_encrypted = *std::move(new_key);
  if (request.extra_body) row.extra_body_json = *request.extra_body;
  if (request.is_default) row.is_default = *request.is_default;
  row.updated_at = utc_now();
  session.update(row);
  session.commit();
  return model_config_read(row, keys.secrets);
}

// Moves the default to the given configuration. With A as default and B requested, clear_defaults
// unsets A, then B is set, and one commit covers both. If B is already the default, only its
// updated_at changes.
ModelConfigRead set_default_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                                         std::string_view tenant_id, const ModelConfigKeys& keys) {
  security::require_tenant_admin(tenant_id, caller);
  security::ensure_tenant(session, tenant_id);
  open_default_transaction(session);
  // Looked up before any flag is cleared, so an unknown id ends in a 404 with the old default
  // untouched.
  db::ModelConfig row = require_config(session, tenant_id, config_id);
  clear_defaults(session, tenant_id, row.id);
  row.is_default = true;
  row.updated_at = utc_now();
  session.update(row, {"is_default", "updated_at"});
  session.commit();
  return model_config_read(row, keys.secrets);
}

// Removes a configuration unless it is the tenant's only one, its default, or still bound to an
// agent; each of these is refused with a 409 of its own.
void delete_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                         std::string_view tenant_id) {
  security::require_tenant_admin(tenant_id, caller);
  security::ensure_tenant(session, tenant_id);
  // The refusals below hold against concurrent deletes and default changes only when checked in the transaction.
  open_default_transaction(session);
  const db::ModelConfig row = require_config(session, tenant_id, config_id);
  // Checked before the default flag because a sole configuration is often the default too. The
  // other message would then tell the caller to choose another default where there is none.
  if (session.query<db::ModelConfig>().where("tenant_id", std::string(tenant_id)).count() <= 1) {
    throw http::HttpError(409, "Cannot delete the only model config for this tenant; it would leave no usable model");
  }
  if (row.is_default) {
    throw http::HttpError(409, "Cannot delete the default model config; set another config as default first");
  }
  // Only the existence of a binding matters, so no binding rows are loaded.
  const bool bound = session.query<db::AgentModelBinding>()
                         .where("tenant_id", std::string(tenant_id))
                         .where("model_config_id", row.id)
                         .exists();
  if (bound) {
    throw http::HttpError(409, "Cannot delete a model config that is still bound to an agent; unbind it first");
  }
  session.remove(row);
  session.commit();
}

// Sends one short prompt through the stored configuration and reports the outcome. It writes
// nothing, so it opens no write transaction and has no commit.
ModelConfigTestResponse test_model_config(db::Session& session, const db::User& caller, std::string_view config_id,
                                          std::string_view tenant_id, const ModelConfigKeys& keys) {
  security::require_tenant_admin(tenant_id, caller);
  security::ensure_tenant(session, tenant_id);
  const db::ModelConfig row = require_config(session, tenant_id, config_id);
  ModelConfigTestResponse out;
  try {
    // Built inside the try, so an LLMError thrown while setting up the client is reported like one
    // from the call itself. Other exception types pass through to the caller.
    llm::LLMClient client(row, keys.settings, keys.secrets);
    out.output = client.generate_text(kModelConfigTestSystemPrompt, llm::Payload(Json{{"message", "ping"}}));
    out.success = true;
    out.message = "Model connection succeeded";
  } catch (const llm::LLMError& e) {
    out.success = false;
    out.message = e.what();
    out.output.reset();
  }
  return out;
}

void register_model_config_routes(http::Router& router, std::optional<ModelConfigKeys> keys) {
  // Given keys are moved into one shared constant object, which the handlers share and which lives
  // as long as they do. A null pointer means that production keys are fetched for each request.
  auto fixed = keys ? std::make_shared<const ModelConfigKeys>(*std::move(keys)) : nullptr;
  auto keys_now = [fixed]() { return fixed ? *fixed : production_keys(); };

  // The auth option is set on the whole group, so each handler can rely on ctx.user().
  http::Router r("/api/enterprise/model-configs", http::RouteOptions().auth());
  // Routes without a request body take the tenant from the query. Create and update carry it as a
  // required field of their body instead, and so pass empty options.
  const auto tenant_query = [] { return http::RouteOptions().query("tenant_id", rec::required); };

  r.get("", tenant_query(), [keys_now](http::RequestContext& ctx) {
    Json out = Json::array();
    for (const ModelConfigRead& read :
         list_model_configs(ctx.session(), ctx.user(), ctx.query_or("tenant_id"), keys_now())) {
      out.push_back(rec::to_json(read));
    }
    return out;
  });
  r.post<ModelConfigCreateRequest>("", {}, [keys_now](http::RequestContext& ctx, ModelConfigCreateRequest& body) {
    return rec::to_json(create_model_config(ctx.session(), ctx.user(), body, keys_now()));
  });
  r.put<ModelConfigUpdateRequest>(
      "/{config_id}", {}, [keys_now](http::RequestContext& ctx, ModelConfigUpdateRequest& body) {
        return rec::to_json(
            update_model_config(ctx.session(), ctx.user(), ctx.path_param("config_id"), body, keys_now()));
      });
  r.post("/{config_id}/set-default", tenant_query(), [keys_now](http::RequestContext& ctx) {
    return rec::to_json(set_default_model_config(ctx.session(), ctx.user(), ctx.path_param("config_id"),
                                                 ctx.query_or("tenant_id"), keys_now()));
  });
  // The only handler that captures no keys: a delete neither decrypts nor shows a row.
  r.del("/{config_id}", tenant_query(), [](http::RequestContext& ctx) {
    delete_model_config(ctx.session(), ctx.user(), ctx.path_param("config_id"), ctx.query_or("tenant_id"));
    return Json{{"status", "deleted"}};
  });
  r.post("/{config_id}/test", tenant_query(), [keys_now](http::RequestContext& ctx) {
    return rec::to_json(test_model_config(ctx.session(), ctx.user(), ctx.path_param("config_id"),
                                          ctx.query_or("tenant_id"), keys_now()));
  });
  router.include(r);
}

}  // namespace quorvia::api
