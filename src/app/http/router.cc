/*
 * Keeps the route table and turns each request into one response. add() merges the router's
 * defaults into a route and compiles its path; for a request, respond() runs the middleware chain
 * down to route_request(), which picks the route and leaves the user, guards, validation and
 * handler to run_route(). These steps share one RequestContext, whose session opens on first use
 * and whose session mode says whether it may open at all. WouldBlock is the one exception that
 * never becomes an answer here. Registration changes lists that requests walk without a lock, so
 * it has to be finished before requests are served.
 */
#include "app/http/router.h"

#include <algorithm>
#include <stdexcept>

#include "app/common/encoding.h"
#include "app/db/errors.h"
#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::http {

namespace {

Response detail_response(int status, std::string_view detail) {
  return Response::json(Json{{"detail", std::string(detail)}}, status);
}

Response validation_response(const std::vector<rec::ValidationIssue>& issues) {
  return Response::json(Json{{"detail", rec::issues_to_json(issues)}}, 422);
}

// The answer to an exception escaping a handler or a middleware; inside a catch block.
Response current_exception_response() {
  // Throws the exception in flight once more so that one list of catch clauses sorts it for both
  // route_request() and respond(). With no exception in flight, a bare throw would end the
  // process.
  try {
    throw;
  } catch (const WouldBlock&) {
    throw;  // not an answer: the request is handed to a worker
  } catch (const HttpError& e) {
    return error_response(e);
  } catch (const rec::ValidationError& e) {
    return validation_response(e.issues());
  } catch (const db::DatabaseError& e) {
    // As below, with SQLite's result code: it tells a full disk from a read-only file or a damaged one.
    logging::runtime_log().error("Exception in request handler type=" + logging::current_exception_type_name() +
                                 " code=" + db::result_code_name(e.code()));
    return detail_response(500, "Internal Server Error");
  } catch (...) {
    // The message may carry user data or secrets: only the type is logged.
    logging::runtime_log().error("Exception in request handler type=" + logging::current_exception_type_name());
    return detail_response(500, "Internal Server Error");
  }
}

// A body left in its blocks, read for its one large member: the other members parsed (the member as "" among
// them) and the member's characters left where they lie. nullopt when the body is not of the shape the scan
// takes or its other members do not parse: the whole body is then parsed as on any route, for the same answer.
std::optional<Json> scanned_body(const std::shared_ptr<json::PieceSource>& pieces, const std::string& member,
                                 std::optional<json::BulkText>& bulk) {
  std::optional<json::ScannedObject> scanned = json::scan_object_member(*pieces, member);
  if (!scanned) return std::nullopt;
  std::optional<Json> rest = json::try_parse(scanned->rest);
  if (!rest) return std::nullopt;
  // Filled only after the other members have parsed, so a nullopt result leaves bulk empty and the
  // caller can start over with the whole text. A body that lacks the member still succeeds, with
  // bulk empty.
  if (scanned->member) bulk.emplace(pieces, *scanned->member);
  return rest;
}

// An exact comparison: method names are case-sensitive, so "get" does not match "GET".
bool method_listed(const std::vector<std::string>& methods, const std::string& method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

Response error_response(const HttpError& error) {
  // A structured detail, when the error carries one, takes the place of its plain text.
  Json detail = error.json_detail() ? *error.json_detail() : Json(error.detail());
  Response r = Response::json(Json{{"detail", std::move(detail)}}, error.status());
  for (const auto& [name, value] : error.headers()) r.headers.add(name, value);
  return r;
}

// ---- RequestContext ----------------------------------------------------------------------------------------

RequestContext::RequestContext(Request request, std::function<db::Session()> open_session)
    : request_(std::move(request)), open_session_(std::move(open_session)) {}

const std::string& RequestContext::path_param(std::string_view name) const {
  // Parameters stand in template order, so a name used twice in a template gives its first value.
  // The reference points into the context and lives no longer than it.
  for (const auto& [k, v] : path_params_) {
    if (k == name) return v;
  }
  throw std::out_of_range("no path parameter " + std::string(name));
}

BodyReader& RequestContext::body_reader() const {
  if (!request_.body_reader) throw std::logic_error("the route does not stream its body");
  return *request_.body_reader;
}

std::optional<std::string> RequestContext::query(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : request_.query_params) {
    // No early exit, so a later value overwrites an earlier one: "a=1&a=2" gives "2".
    if (k == name) out = v;
  }
  return out;
}

std::string RequestContext::query_or(std::string_view name, std::string_view fallback) const {
  std::optional<std::string> v = query(name);
  // The fallback stands in only for an absent parameter; one sent with an empty value gives "".
  return v ? *v : std::string(fallback);
}

std::vector<std::string> RequestContext::query_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : request_.query_params) {
    if (k == name) out.push_back(v);
  }
  return out;
}

db::Session& RequestContext::session() {
  // The mode is looked at only while no session is open; one that is already there is returned
  // whatever the mode. WouldBlock leaves before anything is opened, so giving up the try costs no
  // connection.
  if (!session_) {
    if (session_use_ == SessionUse::kDefer) throw WouldBlock{};
    if (session_use_ == SessionUse::kRefuse) throw std::logic_error("a non-blocking route asked for a session");
    if (!open_session_) throw std::logic_error("request has no database");
    session_.emplace(open_session_());
  }
  return *session_;
}

void RequestContext::release_idle_session() {
  // A session with pending work or an open write transaction is left alone, because closing it
  // would lose what has not been committed.
  if (session_ && session_->pending_count() == 0 && !session_->in_write_transaction()) session_.reset();
}

const db::User& RequestContext::user() const {
  if (!user_) throw std::logic_error("route has no authenticated user");
  return *user_;
}

void* RequestContext::typed(const std::shared_ptr<void>& value, const std::optional<std::type_index>& have,
                            std::type_index want, const char* what) {
  // The record is kept as shared_ptr<void>, so this comparison is all that makes the static_cast
  // in body<T>() and query_record<Q>() valid. The type must be exactly the declared one; a base
  // class of it is refused.
  if (!value || !have || *have != want) {
    throw std::logic_error(std::string("route declared no ") + what + " record of type " + want.name());
  }
  return value.get();
}

// ---- Router ------------------------------------------------------------------------------------------------

Router::Router(std::string prefix, RouteOptions defaults)
    : prefix_(std::move(prefix)), defaults_(std::move(defaults)) {}

void Router::add(std::vector<std::string> methods, std::string path, RouteOptions options, Handler handler) {
  // HEAD is added only when it is not listed already. The addition also shows in the Allow header
  // of a 405, as "GET, HEAD".
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
      std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
    methods.push_back("HEAD");
  }
  RouteOptions merged = options;
  // A route can add the need for a user but not lift it: auth(false) on a route has no effect when
  // the router's defaults ask for auth.
  merged.auth_ = options.auth_ || defaults_.auth_;
  // The defaults' guards go before the route's own, so a check shared by the whole router refuses
  // first. The query checks below are joined in the same order, which is also the order of their
  // issues.
  merged.guards_ = defaults_.guards_;
  merged.guards_.insert(merged.guards_.end(), options.guards_.begin(), options.guards_.end());
  merged.query_checks_ = defaults_.query_checks_;
  merged.query_checks_.insert(merged.query_checks_.end(), options.query_checks_.begin(), options.query_checks_.end());
  // A record declared by the route replaces the default one instead of joining it. Parser and type
  // are copied together because run_route() dereferences the type whenever a parser is set.
  if (!merged.query_parser_) {
    merged.query_parser_ = defaults_.query_parser_;
    merged.query_type_ = defaults_.query_type_;
  }
  if (!merged.body_parser_) {
    merged.body_parser_ = defaults_.body_parser_;
    merged.body_type_ = defaults_.body_type_;
    // Goes with the body parser, since it names a member of that parser's record.
    merged.bulk_member_ = defaults_.bulk_member_;
  }
  Route route;
  route.methods = std::move(methods);
  route.path = prefix_ + path;
  // Compiled from the full path, so a prefix may hold placeholders too.
  route.segments = compile(route.path);
  route.options = std::move(merged);
  route.handler = std::move(handler);
  // Once true it stays true, and route_traits() then scans the routes for each request. An option
  // that adds a new trait has to be counted here, or the server would not hear of it when no other
  // trait is set.
  has_route_traits_ = has_route_traits_ || route.options.body_limit_.has_value() || route.options.non_blocking_ ||
                      route.options.bulk_member_.has_value();
  routes_.push_back(std::move(route));
}

void Router::set_authenticator(Authenticator authenticator) {
  // Both kinds of authenticator are stored in one form. This one opens the session before the
  // call, so on the reading thread it always sends the request to a worker.
  authenticator_ = [authenticator = std::move(authenticator)](RequestContext& ctx) {
    return authenticator(ctx.session(), ctx.header("authorization"));
  };
}

void Router::set_authenticator(LazyAuthenticator authenticator) {
  authenticator_ = [authenticator = std::move(authenticator)](RequestContext& ctx) {
    // The session opens only if the authenticator calls the function it is given, so a caller
    // recognised from the header alone can be served on the reading thread. The function refers to
    // ctx and must not be kept after the call.
    return authenticator([&ctx]() -> db::Session& { return ctx.session(); }, ctx.header("authorization"));
  };
}

void Router::include(const Router& other) {
  // Routes are copied as they stand: this router's prefix and defaults are not applied to them,
  // and routes added to the other router later do not appear here.
  routes_.insert(routes_.end(), other.routes_.begin(), other.routes_.end());
  has_route_traits_ = has_route_traits_ || other.has_route_traits_;
  startup_hooks_.insert(startup_hooks_.end(), other.startup_hooks_.begin(), other.startup_hooks_.end());
  shutdown_hooks_.insert(shutdown_hooks_.end(), other.shutdown_hooks_.begin(), other.shutdown_hooks_.end());
}

void Router::run_startup_hooks() const {
  for (const Hook& hook : startup_hooks_) hook();
}

void Router::run_shutdown_hooks() const {
  for (const Hook& hook : shutdown_hooks_) hook();
}

std::vector<Router::Segment> Router::compile(std::string_view path) {
  std::vector<Segment> out;
  std::size_t pos = 0;
  // Cuts a template into literals and parameters: "/files/{name:path}/raw" becomes the literal
  // "/files/", the path parameter "name" and the literal "/raw".
  while (pos < path.size()) {
    const std::size_t open = path.find('{', pos);
    const std::size_t close = open == std::string_view::npos ? open : path.find('}', open);
    // Without a complete pair of braces ahead, the rest of the template is literal text, a lone
    // "{" included.
    if (open == std::string_view::npos || close == std::string_view::npos) {
      out.push_back({Segment::Kind::kLiteral, std::string(path.substr(pos))});
      break;
    }
    if (open > pos) out.push_back({Segment::Kind::kLiteral, std::string(path.substr(pos, open - pos))});
    std::string_view placeholder = path.substr(open + 1, close - open - 1);
    Segment::Kind kind = Segment::Kind::kParam;
    const std::size_t colon = placeholder.find(':');
    if (colon != std::string_view::npos) {
      // Only the suffix "path" changes the kind; any other one is dropped, so "{id:int}" is a
      // plain parameter "id" that accepts any text without a slash.
      if (placeholder.substr(colon + 1) == "path") kind = Segment::Kind::kPathParam;
      placeholder = placeholder.substr(0, colon);
    }
    out.push_back({kind, std::string(placeholder)});
    pos = close + 1;
  }
  return out;
}

bool Router::match_path(const std::vector<Segment>& segments, std::string_view path, RequestContext::Pairs& params) {
  return match_from(segments, 0, path, 0, params);
}

// Backtracking over the segments, each parameter as long as it can be (as a greedy pattern would match).
bool Router::match_from(const std::vector<Segment>& segments, std::size_t si, std::string_view path, std::size_t pi,
                        RequestContext::Pairs& params) {
  // Success needs the whole path to be used up, so a template does not match a longer path that
  // merely begins like it.
  if (si == segments.size()) return pi == path.size();
  const Segment& seg = segments[si];
  if (seg.kind == Segment::Kind::kLiteral) {
    // pi never passes the end of the path, since it moves only over text that matched; at the end,
    // substr() gives an empty view instead of throwing.
    if (path.substr(pi, seg.text.size()) != seg.text) return false;
    return match_from(segments, si + 1, path, pi + seg.text.size(), params);
  }
  std::size_t max_end = path.size();
  std::size_t min_len = 0;
  // A plain parameter takes at least one character and stops before the next slash. A path
  // parameter crosses slashes and may be empty.
  if (seg.kind == Segment::Kind::kParam) {
    const std::size_t slash = path.find('/', pi);
    if (slash != std::string_view::npos) max_end = slash;
    min_len = 1;
  }
  if (pi > path.size() || max_end < pi + min_len) return false;
  // Tries the longest value first: "{a}-{b}" on "x-y-z" gives a = "x-y" and b = "z". The exit test
  // stands at the bottom, before the decrement, because end is unsigned and would wrap below 0
  // when the shortest length is 0 at position 0.
  for (std::size_t end = max_end;; --end) {
    params.emplace_back(seg.text, std::string(path.substr(pi, end - pi)));
    if (match_from(segments, si + 1, path, end, params)) return true;
    // Takes back the value that failed, so that params holds only the parameters of the attempt
    // under way.
    params.pop_back();
    if (end == pi + min_len) break;
  }
  return false;
}

Router::MatchKind Router::match(const Route& route, const std::string& method, std::string_view path,
                                RequestContext::Pairs& params) const {
  // Callers reuse one list over many routes, so values left by an earlier route must go first.
  params.clear();
  if (!match_path(route.segments, path, params)) return MatchKind::kNone;
  return method_listed(route.methods, method) ? MatchKind::kFull : MatchKind::kPartial;
}

std::optional<BodyLimit> Router::body_limit(const std::string& method, std::string_view path) const {
  return route_traits(method, path).body_limit;
}

Router::RouteTraits Router::route_traits(const std::string& method, std::string_view path) const {
  if (!has_route_traits_) return {};  // every request asks: no second route scan when no route has any
  RequestContext::Pairs params;
  for (const Route& route : routes_) {
    // The same order and the same full match as in route_request(), so the traits belong to the
    // route that will run. A path that matches only for another method gets the default traits.
    if (match(route, method, path, params) == MatchKind::kFull) {
      return {.body_limit = route.options.body_limit_,
              .non_blocking = route.options.non_blocking_,
              .body_pieces = route.options.bulk_member_.has_value()};
    }
  }
  return {};
}

db::Session Router::open_session() const {
  // No process-wide default: a router that serves database routes is given its database.
  if (!database_) throw std::logic_error("router has no database");
  return database_->session();
}

Response Router::handle(Request request) const {
  // The context is shared because a streaming answer holds on to it after this call returns. The
  // session opener captures this router, which must therefore outlive such streams too.
  return respond(std::make_shared<RequestContext>(std::move(request), [this] { return open_session(); }));
}

std::optional<Response> Router::handle_without_blocking(Request& request) const {
  auto ctx = std::make_shared<RequestContext>(std::move(request), [this] { return open_session(); });
  // Must be set before the pipeline starts, so that the first step asking for a session throws
  // WouldBlock instead of opening one here.
  ctx->session_use_ = RequestContext::SessionUse::kDefer;
  try {
    return respond(ctx);
  } catch (const WouldBlock&) {
    // The request was moved into the context and is moved back only on this path; when an answer
    // is returned, the caller's object stays moved-from.
    request = std::move(ctx->request_);
    return std::nullopt;
  }
}

Response Router::respond(const std::shared_ptr<RequestContext>& ctx) const {
  Response response;
  try {
    // at(i) runs middleware i with a next that calls at(i + 1), and past the last one it routes
    // the request: with two middleware, at(2) is route_request(). The next functions refer to this
    // local variable, so a middleware must not keep one beyond its own call.
    std::function<Response(std::size_t)> at = [&](std::size_t i) -> Response {
      if (i == middleware_.size()) return route_request(*ctx);
      return middleware_[i](*ctx, [&at, i] { return at(i + 1); });
    };
    response = at(0);
  } catch (...) {
    // Reached by what a middleware throws; a handler's exceptions have already become answers in
    // route_request(). An answer made here no longer passes through the outer middleware.
    response = current_exception_response();
  }
  if (response.is_file()) {
    std::error_code ec;
    // The form with an error code reports a failure as false instead of throwing, which matters
    // because this stands outside the try block above.
    if (!std::filesystem::is_regular_file(*response.file, ec)) {
      logging::runtime_log().error("File response for a missing file");
      response = detail_response(500, "Internal Server Error");
    }
  }
  if (response.is_stream()) {
    // The context lives as long as the stream; its session, which only the handler used, goes back to the pool
    // now: a chat turn's answer streams for seconds, and every stream holding a connection it no longer reads
    // made a burst of streams open (and later close) a connection each.
    ctx->release_idle_session();
    ctx->session_use_ = RequestContext::SessionUse::kOpen;  // the producer runs on a worker
    // Holding ctx in the new producer keeps the request, its parameters and its parsed records
    // alive until the stream ends.
    response.stream = [ctx, producer = std::move(response.stream)](StreamWriter& writer) { producer(writer); };
  }
  return response;
}

Response Router::route_request(RequestContext& ctx) const {
  RequestContext::Pairs params;
  const Route* partial = nullptr;
  for (const Route& route : routes_) {
    const MatchKind m = match(route, ctx.method(), ctx.path(), params);
    if (m == MatchKind::kFull) {
      ctx.set_path_params(std::move(params));
      // Caught here, inside the middleware chain, so that middleware sees an error as an ordinary
      // response and can still add its headers to it. WouldBlock is thrown on through it.
      try {
        return run_route(route, ctx);
      } catch (...) {
        return current_exception_response();
      }
    }
    // The scan goes on after a match by path alone, since a later route may take the method: with
    // GET and POST on one path registered separately, a POST passes the GET route first.
    if (m == MatchKind::kPartial && partial == nullptr) partial = &route;
  }
  if (partial != nullptr) {
    std::string allow;
    for (const std::string& m : partial->methods) allow += (allow.empty() ? "" : ", ") + m;
    return detail_response(405, "Method Not Allowed").with_header("allow", allow);
  }
  // The same path with the trailing slash toggled, as a redirect, when some route takes it.
  const std::string& path = ctx.path();
  // The root is left out because taking its slash away would leave an empty path.
  if (path != "/" && !path.empty()) {
    const std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    for (const Route& route : routes_) {
      // A route that takes the other path under a different method counts as well; the redirected
      // request then gets the 405.
      if (match(route, ctx.method(), other, params) != MatchKind::kNone) {
        // The path is decoded: encode it again, keeping its slashes.
        std::string location = enc::percent_encode(other, "-._~/");
        if (!ctx.raw_query().empty()) location += "?" + ctx.raw_query();
        // Without a Host header the location stays a bare path, which the client resolves against
        // the address it asked.
        if (std::optional<std::string> host = ctx.header("host")) {
          location = ctx.request().scheme + "://" + *host + location;
        }
        // 307 makes the client repeat the same method and body, so a POST stays a POST.
        return Response::redirect(location, 307);
      }
    }
  }
  return detail_response(404, "Not Found");
}

Response Router::run_route(const Route& route, RequestContext& ctx) const {
  const RouteOptions& o = route.options;
  // The user comes before the guards so that a guard can read ctx.user().
  if (o.auth_) {
    if (!authenticator_) throw std::logic_error("route needs a user but the router has no authenticator");
    ctx.set_user(authenticator_(ctx));
  }
  for (const auto& check : o.guards_) check(ctx);
  // Query and body issues gather in one list, query first, so the client learns of all of them in
  // a single 422.
  std::vector<rec::ValidationIssue> issues;
  if (!o.query_checks_.empty()) {
    const Json query_obj = rec::detail::query_object(ctx.query_params());
    for (const auto& check : o.query_checks_) check(query_obj, issues);
  }
  if (o.query_parser_) ctx.set_query_record(o.query_parser_(ctx.query_params(), issues), *o.query_type_);
  if (o.body_parser_) {
    std::optional<Json> input;
    std::optional<json::BulkText> bulk;
    // Takes the blocks out of the request, so from here the local pointer, and a bulk member made
    // from it, hold them. If the route has no such member or the scan declines, they are joined
    // into the ordinary body text.
    if (std::shared_ptr<json::PieceSource> pieces = std::exchange(ctx.request_.body_pieces, nullptr)) {
      if (o.bulk_member_) input = scanned_body(pieces, *o.bulk_member_, bulk);
      if (!input) ctx.request_.body = json::take_all(*pieces);
    }
    const std::string& raw = ctx.body_bytes();
    if (!input && raw.empty()) {
      issues.push_back({Json::array({"body"}), "Field required", "missing"});
    } else if (!input) {
      // A syntax error becomes an issue with its offset instead of leaving at once, so query
      // issues found earlier are still reported beside it.
      try {
        input = json::parse(raw);
      } catch (const json::ParseError& e) {
        issues.push_back({Json::array({"body", e.offset()}), "JSON decode error", "json_invalid"});
      }
    }
    // With an empty or unreadable body no record is set, but an issue has been added by then, so
    // the handler is not reached without its record.
    if (input) {
      ctx.set_body(o.body_parser_(std::move(*input), std::move(bulk), issues), *o.body_type_);
      // The record holds what the handler reads: the raw text (a file-carrying body is tens of megabytes) is
      // given back now instead of living beside it to the end of the request.
      std::string().swap(ctx.request_.body);
    }
  }
  // Must come before the handler: the parsers set a record even when they report issues, and such
  // a record may be only partly filled.
  if (!issues.empty()) return validation_response(issues);
  if (ctx.session_use_ == RequestContext::SessionUse::kDefer) {
    if (!o.non_blocking_) throw WouldBlock{};
    // From here a request for a session throws std::logic_error instead of WouldBlock, so it
    // cannot make a handler that has already started run a second time on a worker.
    ctx.session_use_ = RequestContext::SessionUse::kRefuse;
  }
  return route.handler(ctx);
}

}  // namespace quorvia::http
