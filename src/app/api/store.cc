/*
 * Links this installation to a store account and answers for that link over the local API. There
 * are two ways in: a pairing code redeemed in one request, or a browser login that runs over
 * several. The login's start records a pending login in options.logins, the browser comes back to
 * the callback with its state, and the login status route reports the result the callback left.
 * Both ways end in the credentials file of the data folder, which handlers reach through
 * account_of(). The callback must save the credentials before it marks the login done, since the
 * status route reports that mark.
 */
#include "app/api/store.h"

#include <exception>
#include <map>
#include <mutex>

#include "app/application_config.h"
#include "app/common/oauth_pkce.h"
#include "app/common/text.h"
#include "app/http/router.h"
#include "app/runtime_logging/logger.h"
#include "app/store/credentials.h"

namespace quorvia::api {

namespace {

// Built on the first call; C++ constructs a local static once even when several threads arrive
// together.
const logging::Logger& store_log() {
  static const logging::Logger logger("tavrin.store");
  return logger;
}

// Builds a new client and a new file object on each call, so a handler keeps no account from an
// earlier request and sees the link as it stands on disk.
store::StoreAccount account_of(const StoreApiOptions& options) {
  store::StoreClient client(options.store_base_url, options.timeout);
  store::CredentialsFile file(options.secrets.data_dir, options.secrets);
  // An empty std::function throws when called, so the clock is handed over only when one is set;
  // otherwise StoreAccount is left to its own.
  if (options.epoch_clock) return store::StoreAccount(std::move(client), std::move(file), options.epoch_clock);
  return store::StoreAccount(std::move(client), std::move(file));
}

http::Response pass_through(const store::StoreResponse& answer) {
  return http::Response::json(answer.payload, answer.status);
}

// Goes through the input once, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b". Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The address bar may still hold the authorisation code: the page is never cached and names no referrer, and it
// loads nothing from outside, which would tell a third party that this person is logging in.
http::Response no_store(http::Response response) {
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Referrer-Policy", "no-referrer");
  return response;
}

// The title is used twice, in the tab and as the heading, and so is escaped once up front. Styles
// stand inline because the page may not fetch a style sheet.
http::Response done_page(std::string_view title, std::string_view body, int status) {
  const std::string t = html_escape(title);
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"zh-Hant\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>" +
      t +
      "</title>\n"
      "</head>\n"
      "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#faf9f6;color:#141a17;font-family:-apple-system,BlinkMacSystemFont,'PingFang TC',"
      "'Noto Sans TC','Microsoft JhengHei','Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif;\">\n"
      "<main style=\"text-align:center;padding:24px;max-width:480px;\">\n"
      "<h1 style=\"font-size:22px;font-weight:650;margin:0 0 12px;\">" +
      t +
      "</h1>\n"
      "<p style=\"color:#6d7a75;margin:0;line-height:1.6;\">" +
      html_escape(body) +
      "</p>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n";
  return no_store(http::Response::bytes(std::move(html), "text/html; charset=utf-8", status));
}

// An absent value becomes JSON null, so the key stays in the answer.
Json nullable_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A member that is not an array becomes [], so the caller's answer holds a list whatever the store
// sent.
Json list_or_empty(const Json& payload, const char* key) {
  const Json& value = json::member(payload, key);
  return value.is_array() ? value : Json::array();
}

// The host and explicit port this request was addressed to, from its Host field: "[::1]:5173", "127.0.0.1:80".
struct RequestAddress {
  // Keeps the brackets of an IPv6 literal, so that host and port can be joined into a URL again.
  std::string host;
  // Empty when the field names no port or an unusable one; no default such as 80 is filled in.
  std::optional<int> port;
};

RequestAddress request_address(const http::RequestContext& ctx) {
  const std::string value = text::trim(ctx.header("Host").value_or(""));
  RequestAddress address;
  // A view into value, which must outlive it; the host is copied out into a string of its own.
  std::string_view rest = value;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return address;
    address.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (rest.empty()) return address;
    // Text other than a port after the bracket, as in "[::1]x", discards the host as well.
    if (rest.front() != ':') return RequestAddress{};
    rest = rest.substr(1);
  } else {
    // Without a colon, rfind gives npos and substr then takes the whole text as host. For "::1"
    // the last colon leaves the host ":", which the check below rejects.
    const std::size_t colon = rest.rfind(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon == std::string_view::npos) return address;
    if (address.host.find(':') != std::string::npos) return RequestAddress{};  // an unbracketed IPv6 literal
    rest = rest.substr(colon + 1);
  }
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return address;
  }
  const int port = std::stoi(std::string(rest));
  // Five digits still allow 70000, and 0 is no port to come back to; both leave the port empty.
  if (port > 0 && port <= 65535) address.port = port;
  return address;
}

// Rebuilds the whole URL because the sanitiser works on one. The query can carry the state and the
// code, so log this result and not the raw query.
std::string callback_url_for_log(const http::RequestContext& ctx) {
  std::string url = "http://" + ctx.header("Host").value_or("") + ctx.path();
  if (!ctx.raw_query().empty()) url += "?" + ctx.raw_query();
  return oauth::sanitize_url_for_logging(url);
}

// fallback names the way the front end can go on, reason says why the browser login did not start,
// as in "manual" with "no_browser".
Json login_start_refused(const char* fallback, const char* reason) {
  return Json{{"started", false}, {"fallback", fallback}, {"reason", reason}};
}

}  // namespace

// The lock covers both the lookup and the creation, so two threads asking for one folder get the
// same record. The key is normalised as text, without a look at the disk: "data/./x" and "data/x"
// share a record, while symbolic links are not resolved.
std::shared_ptr<store::StoreLogins> installation_logins(const std::filesystem::path& data_dir) {
  static std::mutex lock;
  static std::map<std::filesystem::path, std::shared_ptr<store::StoreLogins>> logins;
  std::lock_guard<std::mutex> hold(lock);
  std::shared_ptr<store::StoreLogins>& entry = logins[data_dir.lexically_normal()];
  if (!entry) entry = std::make_shared<store::StoreLogins>();
  return entry;
}

StoreApiOptions StoreApiOptions::from_application(const ApplicationConfig& config) {
  // The values are matched to the fields by position, so this list must follow the order of the
  // struct. The timeout and the clock keep their defaults.
  StoreApiOptions options{store::store_base_url(config.store_url, config.settings), config.secrets, config.opener,
                          installation_logins(config.secrets.data_dir)};
  return options;
}

// The handlers capture options by value, so the caller's object may go away after registration;
// the copies still share one login record through its shared_ptr.
void register_store_routes(http::Router& app, const StoreApiOptions& options) {
  http::Router router("/api/store", http::RouteOptions().auth());

  // Reads the file and does not ask the store: "paired" means that readable credentials exist
  // here, not that the store still accepts them.
  router.get("/status", {}, [options](http::RequestContext&) {
    const std::optional<store::DeviceCredentials> credentials = account_of(options).file().load();
    return Json{{"paired", credentials.has_value()},
                {"device_id", credentials ? nullable_text(credentials->device_id) : Json(nullptr)},
                {"store_url", options.store_base_url},
                {"paired_at", credentials ? nullable_text(credentials->paired_at) : Json(nullptr)}};
  });

  // The code is trimmed and upper-cased first, so "  ab-12cd " is redeemed as "AB-12CD". Nothing
  // is written until the store has accepted it and a usable token is in hand.
  router.post<PairRequest>("/pair", {}, [options](http::RequestContext&, PairRequest& body) {
    const store::StoreAccount account = account_of(options);
    const std::string code = text::ascii_upper(text::trim(body.code));
    const store::StoreResponse answer = account.client().redeem_pairing_code(code, body.label, body.replace_existing);
    if (!answer.ok()) return pass_through(answer);
    const Json& token = json::member(answer.payload, "deviceToken");
    // The store reported success but sent no token, so the fault lies upstream: 502, and existing
    // credentials stay as they were.
    if (!token.is_string() || token.get<std::string>().empty()) {
      store_log().error("商店回應缺少 deviceToken:" + json::dump_compact(answer.payload));
      return http::Response::json(Json{{"error", "商店回應格式不符(缺少裝置權杖),請聯絡支援"}}, 502);
    }
    const Json& device_id = json::member(answer.payload, "deviceId");
    store::DeviceCredentials credentials;
    credentials.token = token.get<std::string>();
    // An id of another type is left out of the file, though the answer below still hands it on.
    if (device_id.is_string()) credentials.device_id = device_id.get<std::string>();
    credentials.store_url = options.store_base_url;
    credentials.paired_at = store::utc_now_iso_with_offset();
    account.file().save(credentials);  // a failure answers 500; the previous file stays
    return http::Response::json(Json{{"paired", true},
                                     {"deviceId", device_id.is_null() ? Json(nullptr) : device_id},
                                     {"replacedDevices", list_or_empty(answer.payload, "replacedDevices")},
                                     {"owned", list_or_empty(answer.payload, "owned")}});
  });

  router.post("/unpair", {}, [options](http::RequestContext&) {
    const store::StoreAccount account = account_of(options);
    // Stays null when there was no refresh token to revoke; true or false tells how an attempt
    // went.
    Json revoked = nullptr;
    if (std::optional<store::DeviceCredentials> credentials = account.file().load();
        credentials && credentials->is_oauth()) {
      // Must run before clear(), because the refresh token is held in the file. The dereference
      // relies on is_oauth() being true only when that token is present.
      const store::StoreResponse answer = account.client().revoke_token(*credentials->refresh_token, "refresh_token");
      revoked = answer.ok();
      if (!answer.ok()) {
        store_log().warning("伺服器端撤銷失敗(仍會刪除本機憑證):status=" + std::to_string(answer.status));
      }
    }
    // Runs whatever the store answered, so an unreachable store cannot keep the installation
    // linked.
    const bool removed = account.file().clear();
    return Json{{"unpaired", removed}, {"revokedOnServer", revoked}};
  });

  router.get("/entitlements", {}, [options](http::RequestContext&) {
    const store::StoreAccount account = account_of(options);
    // The token comes in as a parameter and not as a capture, so the account can run the call
    // again with a renewed one.
    const store::StoreResponse answer = account.request_with_auth(
        [&account](const std::string& token) { return account.client().fetch_entitlements(token); });
    // Turned into 409 because a 401 from here would look like this server refusing the caller's
    // own login. A 401 without needsLogin is passed through as it is.
    if (answer.status == 401 && json::is_true(answer.payload, "needsLogin")) {
      return http::Response::json(Json{{"error", "尚未配對裝置"}, {"paired", false}}, 409);
    }
    if (!answer.ok()) return pass_through(answer);
    return http::Response::json(answer.payload, 200);
  });

  app.include(router);
}

// These routes share the pending login with the callback: start creates or reuses it, status reads
// it, cancel drops it.
void register_store_login_routes(http::Router& app, const StoreApiOptions& options) {
  http::Router router("/api/store/login", http::RouteOptions().auth());

  router.post("/start", {}, [options](http::RequestContext& ctx) -> http::Response {
    if (account_of(options).file().load()) return login_start_refused("already_paired", "already_paired");
    // The browser must return to the address that this request reached, so the redirect is built
    // from its Host field. Without an explicit port there is nothing to build from.
    const RequestAddress address = request_address(ctx);
    if (!oauth::is_loopback_host(address.host) || !address.port) {
      store_log().warning("非 loopback 位址,拒絕開啟瀏覽器登入");
      return login_start_refused("manual", "not_loopback");
    }
    const std::string redirect_uri = oauth::build_redirect_uri(address.host, *address.port);
    // created is false when a login was already running; its page and verification code are then
    // used again.
    const auto [login, created] = options.logins->start_login(options.store_base_url, redirect_uri);
    bool opened = false;
    if (options.opener.headless && options.opener.headless()) {
      store_log().info("TAVRIN_HEADLESS=1,不開瀏覽器,降級到手動配對碼");
    } else {
      try {
        if (!options.opener.open) throw std::runtime_error("no opener");
        options.opener.open(login.authorize_url);
        opened = true;
      } catch (const std::exception& e) {
        // The opener's text may repeat its argument, which carries the state.
        const std::string error =
            text::replace_all(e.what(), login.authorize_url, oauth::sanitize_url_for_logging(login.authorize_url));
        store_log().warning("開啟瀏覽器失敗:" + error);
      } catch (...) {
        store_log().warning("開啟瀏覽器失敗:unknown error");
      }
    }
    // Without this, status would go on reporting a pending login whose page did not open. A login
    // reused from an earlier press is dropped too.
    if (!opened) {
      options.logins->clear();
      return login_start_refused("manual", "no_browser");
    }
    if (!created) store_log().info("重用進行中的登入流程(冪等)");
    return Json{
        {"started", true}, {"verification_code", login.verification_code}, {"expires_in", oauth::kLoginTtlSeconds}};
  });

  router.get("/status", {}, [options](http::RequestContext&) {
    const std::optional<store::PendingLogin> login = options.logins->peek_pending();
    if (!login) return Json{{"state", "idle"}};
    if (!login->result) return Json{{"state", "pending"}, {"verification_code", login->verification_code}};
    if (*login->result == "done") return Json{{"state", "done"}};
    // The callback stores "failed:" and a reason. The cut is at the first colon, so "failed:a:b"
    // yields "a:b".
    const std::size_t colon = login->result->find(':');
    return Json{{"state", "failed"},
                {"reason", colon == std::string::npos ? std::string() : login->result->substr(colon + 1)}};
  });

  router.post("/cancel", {}, [options](http::RequestContext&) {
    options.logins->clear();
    return Json{{"cancelled", true}};
  });

  app.include(router);
}

void register_store_callback_routes(http::Router& app, const StoreApiOptions& options) {
  http::Router router("/api/store/oauth");

  // Only state, code and error are read: a peer may add others (such as iss), which are ignored.
  router.get("/callback", {}, [options](http::RequestContext& ctx) -> http::Response {
    // The state is checked before error or code is looked at, so a stray request cannot end a
    // running login.
    const std::optional<store::PendingLogin> login = options.logins->take_for_callback(ctx.query_or("state"));
    if (!login) {
      store_log().warning("callback 的 state 不符、流程已逾時、或流程已有結果:" + callback_url_for_log(ctx));
      return done_page("這個連結已失效", "請回到桌面 App 重新按一次登入。", 400);
    }
    if (const std::optional<std::string> error = ctx.query("error")) {
      options.logins->finish("failed:" + *error);
      return done_page("已取消授權", "你可以關閉這個分頁,回到桌面 App。", 200);
    }
    const std::optional<std::string> code = ctx.query("code");
    if (!code) {
      options.logins->finish("failed:missing_code");
      return done_page("授權沒有完成", "請回到桌面 App 重新按一次登入。", 400);
    }
    const store::StoreAccount account = account_of(options);
    // The verifier and redirect URI come from the stored login: OAuth wants the same redirect URI
    // here as in the authorize request.
    const store::StoreResponse answer =
        account.client().exchange_authorization_code(*code, login->code_verifier, login->redirect_uri);
    if (!answer.ok()) {
      const Json& error = json::member(answer.payload, "error");
      store_log().warning("授權碼交換失敗:" + (error.is_string() && !error.get<std::string>().empty()
                                                   ? error.get<std::string>()
                                                   : std::to_string(answer.status)));
      options.logins->finish("failed:exchange_failed");
      return done_page("授權沒有完成", "請回到桌面 App 重新按一次登入。", 400);
    }
    // One reading of the clock serves both the expiry and last_refresh, so the two agree.
    const double now = options.epoch_clock ? options.epoch_clock() : store::epoch_seconds_now();
    const std::optional<store::TokenPayload> tokens = store::parse_token_payload(answer.payload, now);
    if (!tokens) {
      store_log().error("商店回應缺少 access_token");
      options.logins->finish("failed:bad_response");
      return done_page("授權沒有完成", "商店回應格式不符,請聯絡支援。", 502);
    }
    const Json& refresh = json::member(answer.payload, "refresh_token");
    // An access token alone could not be renewed, so nothing is saved and the login ends as
    // failed.
    if (!refresh.is_string() || refresh.get<std::string>().empty()) {
      store_log().error("商店回應缺少 refresh_token —— 檢查 authorize 的 scope 是否含 offline_access");
      options.logins->finish("failed:missing_refresh_token");
      return done_page("授權沒有完成", "這次授權沒有取得續期權限,一小時後就會失效。請聯絡支援。", 502);
    }
    store::DeviceCredentials credentials;
    credentials.token = tokens->access_token;
    credentials.store_url = options.store_base_url;
    credentials.paired_at = store::utc_now_iso_with_offset();
    credentials.refresh_token = refresh.get<std::string>();
    credentials.access_expires_at = tokens->expires_at;
    credentials.last_refresh = now;
    account.file().save(credentials);  // a failure answers 500 and the login stays pending
    // Comes after the save, so status says "done" only once the credentials are on disk.
    options.logins->finish("done");
    // The redirect takes the address bar off the URL that holds the code and the state.
    return no_store(http::Response::redirect("/api/store/oauth/done", 302));
  });

  // Fixed text that reads no login, so reloading the page repeats nothing.
  router.get("/done", {},
             [](http::RequestContext&) { return done_page("登入完成", "可以關閉這個分頁,回到桌面 App。", 200); });

  app.include(router);
}

}  // namespace quorvia::api
