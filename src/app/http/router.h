// The application's routes: path templates, what each route needs (bearer user, query parameters, a body
// record), middleware around routing, start-up and shut-down hooks, and the database the requests use.
//
//   http::Router router("/api/enterprise/ui-config", http::RouteOptions().auth());   // every route needs a user
//   router.get("", http::RouteOptions().query("tenant_id", rec::required), [](http::RequestContext& ctx) {
//     db::Session& s = ctx.session();                      // opened on first use, closed after the answer
//     return Json{{"tenant_id", *ctx.query("tenant_id")}}; // a Json value is a 200 JSON answer
//   });
//   router.put<UIConfigUpdateRequest>("", {}, [](http::RequestContext& ctx, UIConfigUpdateRequest& body) {
//     if (ctx.user().role != "admin") throw http::HttpError(403, "Only administrator can manage tenant settings");
//     return http::Response::json(rec::to_json(body), 200);
//   });
//   router.get("/files/{name:path}", {}, [](http::RequestContext& ctx) {
//     return http::Response::text(ctx.path_param("name"));  // "{x:path}" takes the rest of the path, "/" too
//   });
//   app.include(router);                                    // app: the application's own Router
//   app.set_authenticator([](db::Session& s, const std::optional<std::string>& h) {
//     return security::get_current_user(s, h);
//   });
//
// Order of every request: middleware (outermost first), route matching (registration order, first match wins;
// only another method matched: 405; nothing: 404), the bearer user (401 before any validation), the guards, query and
// body validation (one 422 {"detail": [issues]} with query issues first), the handler. HttpError becomes
// {"detail": ...} with its status, rec::ValidationError a 422, any other exception a 500
// {"detail": "Internal Server Error"} (logged with its type name only).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/db/database.h"
#include "app/db/models/accounts.h"
#include "app/db/session.h"
#include "app/http/errors.h"
#include "app/http/message.h"

namespace quorvia::http {

class RequestContext;

using Handler = std::function<Response(RequestContext&)>;
using Next = std::function<Response()>;
// Runs around routing; returns an answer of its own or what next() gives (possibly with changes).
using Middleware = std::function<Response(RequestContext&, const Next&)>;
// Turns the Authorization header (absent: nullopt) into the caller, using the request's session; throws
// HttpError 401 (or another HttpError) to refuse.
using Authenticator = std::function<db::User(db::Session&, const std::optional<std::string>& authorization)>;
// The same, given a call that opens the request's session (once; later calls return it): a caller known without
// reading the database costs no session.
using LazyAuthenticator = std::function<db::User(const std::function<db::Session&()>& session,
                                                 const std::optional<std::string>& authorization)>;
using Hook = std::function<void()>;

// A route's own cap on its request body, and whether the handler reads that body as it arrives.
struct BodyLimit {
  std::size_t max_bytes = 0;
  bool streamed = false;
};

// The buffered cap of the JSON routes that carry whole files as base64 text (documents, bundles, skill files),
// above the server's cap for every other route.
inline constexpr std::size_t kFileCarryingBodyLimit = 64 * 1024 * 1024;

// What a route needs before its handler runs.
class RouteOptions {
 public:
  // The bearer user is required (resolved by the router's authenticator).
  RouteOptions& auth(bool required = true) {
    auth_ = required;
    return *this;
  }

  // A text query parameter with record constraints (rec::required, rec::max_length, rec::one_of, rec::check);
  // its issues have loc ["query", name]. The handler reads the raw value with ctx.query(name).
  template <class... C>
  RouteOptions& query(std::string name, const C&... constraints) {
    query_checks_.push_back(
        [name = std::move(name), constraints...](const Json& query_obj, std::vector<rec::ValidationIssue>& issues) {
          std::optional<std::string> value;
          const Json loc = Json::array({"query"});
          rec::detail::JsonReader reader{&query_obj, &loc, &issues, rec::detail::Mode::kQuery};
          reader(name, value, constraints...);
        });
    return *this;
  }

  // Every query parameter read into a record Q (texts converted to the member types); ctx.query_record<Q>().
  template <class Q>
  RouteOptions& query_as() {
    query_type_ = std::type_index(typeid(Q));
    query_parser_ = [](const std::vector<std::pair<std::string, std::string>>& params,
                       std::vector<rec::ValidationIssue>& issues) -> std::shared_ptr<void> {
      auto record = std::make_shared<Q>();
      rec::from_query(params, *record, issues);
      return record;
    };
    return *this;
  }

  // The JSON body read into a record B (issues with loc ["body", ...]); ctx.body<B>(). A missing or empty body is
  // one "missing" issue at ["body"], invalid JSON one "json_invalid" issue.
  //
  // A record with a json::BulkText member (a file carried as base64) has a large body read where it was received:
  // the router finds that member's string in the body's blocks without joining them or building a JSON tree of
  // it, reads the other members as usual, and hands the record the member as a view of the blocks. A body of any
  // other shape is parsed whole, with the same answers as on any route.
  template <class B>
  RouteOptions& body() {
    body_type_ = std::type_index(typeid(B));
    bulk_member_ = rec::bulk_member_name<B>();
    body_parser_ = [](Json&& input, std::optional<json::BulkText> bulk,
                      std::vector<rec::ValidationIssue>& issues) -> std::shared_ptr<void> {
      auto record = std::make_shared<B>();
      rec::from_json(std::move(input), *record, issues, Json::array({"body"}));
      if (bulk) rec::set_bulk_member(*record, std::move(*bulk));
      return record;
    };
    return *this;
  }

  // The handler reads the body itself as it arrives (ctx.body_reader()), up to max_bytes, instead of the
  // server holding it whole first: for uploads larger than a buffered body may be.
  RouteOptions& stream_body(std::size_t max_bytes) {
    body_limit_ = BodyLimit{.max_bytes = max_bytes, .streamed = true};
    return *this;
  }

  // The body is read whole, as usual, but up to max_bytes in place of the server's cap for every other route
  // (ServerOptions::payload_max_length): for a route whose JSON bodies are larger by nature. Above it the server
  // answers 413 before the handler runs.
  RouteOptions& max_body(std::size_t max_bytes) {
    body_limit_ = BodyLimit{.max_bytes = max_bytes, .streamed = false};
    return *this;
  }

  // The handler answers without blocking (no database, no file, no outside call, no waiting): the server may run
  // the request on the thread that read it instead of handing it to a worker. The steps before the handler may
  // still need the database (the authenticator reading the bearer user's row, a guard): when one of them asks for
  // the request's session there, the request is handed to a worker and runs there from its start, as every
  // request of a route without this option does. The handler itself never gets a session: ctx.session() throws
  // std::logic_error in it (a 500).
  RouteOptions& non_blocking() {
    non_blocking_ = true;
    return *this;
  }

  // A check that runs before query and body validation (after the bearer user), e.g. a service header that
  // every route of a router requires; it refuses by throwing HttpError.
  RouteOptions& guard(std::function<void(RequestContext&)> check) {
    guards_.push_back(std::move(check));
    return *this;
  }

 private:
  friend class Router;
  using QueryCheck = std::function<void(const Json&, std::vector<rec::ValidationIssue>&)>;
  using QueryParser = std::function<std::shared_ptr<void>(const std::vector<std::pair<std::string, std::string>>&,
                                                          std::vector<rec::ValidationIssue>&)>;
  using BodyParser =
      std::function<std::shared_ptr<void>(Json&&, std::optional<json::BulkText>, std::vector<rec::ValidationIssue>&)>;

  bool auth_ = false;
  bool non_blocking_ = false;
  std::vector<std::function<void(RequestContext&)>> guards_;
  std::optional<BodyLimit> body_limit_;
  std::vector<QueryCheck> query_checks_;
  std::optional<std::type_index> query_type_;
  QueryParser query_parser_;
  std::optional<std::type_index> body_type_;
  BodyParser body_parser_;
  std::optional<std::string> bulk_member_;  // the body record's json::BulkText member
};

// Thrown by RequestContext::session() while a request is tried on the thread that read it
// (Router::handle_without_blocking) and a step before the handler needs the database. Middleware and guards let
// it pass (they catch nothing, or rethrow it); the router gives up the try and the request goes to a worker.
struct WouldBlock {};

// Everything a handler (and a middleware) sees of one request. Lives until the answer is sent; for a streaming
// answer until the producer returns.
class RequestContext {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  RequestContext(Request request, std::function<db::Session()> open_session);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const Request& request() const { return request_; }
  const std::string& method() const { return request_.method; }
  const std::string& path() const { return request_.path; }

  // The value of "{name}" in the route's template; std::out_of_range when the template has no such parameter.
  const std::string& path_param(std::string_view name) const;

  // The last value of a query parameter, as with the usual frameworks; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  std::string query_or(std::string_view name, std::string_view fallback = "") const;
  std::vector<std::string> query_all(std::string_view name) const;
  const Pairs& query_params() const { return request_.query_params; }
  const std::string& raw_query() const { return request_.raw_query; }

  std::optional<std::string> header(std::string_view name) const { return request_.headers.get(name); }
  const Headers& headers() const { return request_.headers; }
  // The raw body; empty on a route with a typed body once the record is parsed (ctx.body<T>() holds it).
  const std::string& body_bytes() const { return request_.body; }
  // The body as it arrives, on a route declared with stream_body(); std::logic_error elsewhere.
  BodyReader& body_reader() const;
  const std::vector<FormPart>& form() const { return request_.form; }
  const std::string& remote_addr() const { return request_.remote_addr; }
  int remote_port() const { return request_.remote_port; }

  // The parsed body / query record of the route; std::logic_error when the route declared another type or none.
  template <class T>
  T& body() const {
    return *static_cast<T*>(typed(body_, body_type_, std::type_index(typeid(T)), "body"));
  }
  template <class Q>
  Q& query_record() const {
    return *static_cast<Q*>(typed(query_record_, query_type_, std::type_index(typeid(Q)), "query"));
  }

  // The request's database session, opened on first use and closed (never committed by the router) when the
  // context goes away. Handlers commit what they mean to keep. While the request is tried on the thread that read
  // it: WouldBlock before the handler, std::logic_error in it.
  db::Session& session();
  bool has_session() const { return session_.has_value(); }
  // Gives the session's connection back to the pool when the session holds nothing uncommitted; a later
  // session() opens a new one. References to the old session must be gone.
  void release_idle_session();

  // The authenticated caller; std::logic_error on a route that did not ask for auth.
  const db::User& user() const;

  // Used by the router while it prepares the request.
  void set_path_params(Pairs params) { path_params_ = std::move(params); }
  void set_user(db::User user) { user_ = std::move(user); }
  void set_body(std::shared_ptr<void> record, std::type_index type) {
    body_ = std::move(record);
    body_type_ = type;
  }
  void set_query_record(std::shared_ptr<void> record, std::type_index type) {
    query_record_ = std::move(record);
    query_type_ = type;
  }

 private:
  friend class Router;
  // Whether the session may be opened: on a worker always; on the reading thread not before the handler (the try
  // is given up) and not in it (the route broke its promise).
  enum class SessionUse { kOpen, kDefer, kRefuse };

  static void* typed(const std::shared_ptr<void>& value, const std::optional<std::type_index>& have,
                     std::type_index want, const char* what);

  SessionUse session_use_ = SessionUse::kOpen;
  Request request_;
  std::function<db::Session()> open_session_;
  std::optional<db::Session> session_;
  Pairs path_params_;
  std::optional<db::User> user_;
  std::shared_ptr<void> body_;
  std::optional<std::type_index> body_type_;
  std::shared_ptr<void> query_record_;
  std::optional<std::type_index> query_type_;
};

class Router {
 public:
  Router() = default;
  // Every route added through this router gets `prefix` before its path and the defaults' needs (auth, query
  // parameters) besides its own.
  explicit Router(std::string prefix, RouteOptions defaults = {});

  void get(std::string path, Handler handler) { add({"GET"}, std::move(path), {}, std::move(handler)); }
  void get(std::string path, RouteOptions options, Handler handler) {
    add({"GET"}, std::move(path), std::move(options), std::move(handler));
  }
  void post(std::string path, RouteOptions options, Handler handler) {
    add({"POST"}, std::move(path), std::move(options), std::move(handler));
  }
  void put(std::string path, RouteOptions options, Handler handler) {
    add({"PUT"}, std::move(path), std::move(options), std::move(handler));
  }
  void patch(std::string path, RouteOptions options, Handler handler) {
    add({"PATCH"}, std::move(path), std::move(options), std::move(handler));
  }
  void del(std::string path, RouteOptions options, Handler handler) {
    add({"DELETE"}, std::move(path), std::move(options), std::move(handler));
  }
  // Several methods on one handler (e.g. {"GET", "POST", "OPTIONS"}). A GET route also answers HEAD.
  void route(std::vector<std::string> methods, std::string path, RouteOptions options, Handler handler) {
    add(std::move(methods), std::move(path), std::move(options), std::move(handler));
  }

  // Typed body: the handler receives the parsed record, fn(RequestContext&, B&) -> Response (or Json).
  template <class B, class F>
  void post(std::string path, RouteOptions options, F fn) {
    add_typed<B>("POST", std::move(path), std::move(options), std::move(fn));
  }
  template <class B, class F>
  void put(std::string path, RouteOptions options, F fn) {
    add_typed<B>("PUT", std::move(path), std::move(options), std::move(fn));
  }
  template <class B, class F>
  void patch(std::string path, RouteOptions options, F fn) {
    add_typed<B>("PATCH", std::move(path), std::move(options), std::move(fn));
  }
  template <class B, class F>
  void del(std::string path, RouteOptions options, F fn) {
    add_typed<B>("DELETE", std::move(path), std::move(options), std::move(fn));
  }

  // Appends the other router's routes (after the ones already here) and its hooks; its middleware, authenticator
  // and database are not taken (the including application's apply).
  void include(const Router& other);

  // Middleware in the order added, the first added outermost. They never block: they also run around the
  // non-blocking routes, on the thread that read the request; an exception from next() passes through them (a
  // WouldBlock above all).
  void use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  void set_authenticator(Authenticator authenticator);
  void set_authenticator(LazyAuthenticator authenticator);
  // Requests open their sessions on this database (it shares its connections with the caller's copy);
  // without one, on db::engine().
  void set_database(db::Database database) { database_ = std::make_shared<db::Database>(std::move(database)); }

  void on_startup(Hook hook) { startup_hooks_.push_back(std::move(hook)); }
  void on_shutdown(Hook hook) { shutdown_hooks_.push_back(std::move(hook)); }
  // In the order added; an exception passes to the caller (and stops the rest).
  void run_startup_hooks() const;
  void run_shutdown_hooks() const;

  // The whole pipeline for one request. Never throws. A streaming answer keeps the request context alive
  // inside its producer.
  Response handle(Request request) const;

  // The same on a thread that must not block (the server's I/O thread), for a request whose route answers
  // without blocking: its answer, or nullopt when a step before the handler needs the database (or the route
  // does not answer without blocking), and then `request` is given back as it came, for handle() on a worker.
  // Every step up to that point only read the request, so running them again there changes nothing.
  std::optional<Response> handle_without_blocking(Request& request) const;

  // The body limit of the route a request goes to when that route sets one of its own (stream_body or
  // max_body); nullopt otherwise (the server's cap, the body read whole before handle()).
  std::optional<BodyLimit> body_limit(const std::string& method, std::string_view path) const;

  // What the server needs to know of a request's route once its header is read: the body limit above, and
  // whether the route answers without blocking (RouteOptions::non_blocking).
  struct RouteTraits {
    std::optional<BodyLimit> body_limit;
    bool non_blocking = false;
    bool body_pieces = false;  // a large body is handed over as the blocks it came in (Request::body_pieces)
  };
  RouteTraits route_traits(const std::string& method, std::string_view path) const;

 private:
  struct Segment {
    enum class Kind { kLiteral, kParam, kPathParam } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::vector<std::string> methods;
    std::string path;
    std::vector<Segment> segments;
    RouteOptions options;
    Handler handler;
  };
  enum class MatchKind { kNone, kPartial, kFull };

  void add(std::vector<std::string> methods, std::string path, RouteOptions options, Handler handler);
  template <class B, class F>
  void add_typed(const char* method, std::string path, RouteOptions options, F fn) {
    options.body<B>();
    add({method}, std::move(path), std::move(options),
        [fn = std::move(fn)](RequestContext& ctx) -> Response { return fn(ctx, ctx.body<B>()); });
  }

  static std::vector<Segment> compile(std::string_view path);
  static bool match_path(const std::vector<Segment>& segments, std::string_view path, RequestContext::Pairs& params);
  static bool match_from(const std::vector<Segment>& segments, std::size_t si, std::string_view path, std::size_t pi,
                         RequestContext::Pairs& params);
  MatchKind match(const Route& route, const std::string& method, std::string_view path,
                  RequestContext::Pairs& params) const;
  // The pipeline; WouldBlock passes out of it (from a context that defers its session).
  Response respond(const std::shared_ptr<RequestContext>& ctx) const;
  Response route_request(RequestContext& ctx) const;
  Response run_route(const Route& route, RequestContext& ctx) const;
  db::Session open_session() const;

  std::string prefix_;
  RouteOptions defaults_;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  std::function<db::User(RequestContext&)> authenticator_;
  std::shared_ptr<db::Database> database_;
  std::vector<Hook> startup_hooks_;
  std::vector<Hook> shutdown_hooks_;
  bool has_route_traits_ = false;  // some route sets a body limit of its own or answers without blocking
};

// The answer of an error: {"detail": ...} with the error's status and headers.
Response error_response(const HttpError& error);

}  // namespace quorvia::http
