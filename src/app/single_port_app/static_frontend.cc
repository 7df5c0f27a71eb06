/*
 * Chooses one of two front-end builds and registers the routes that serve its index, assets, icons
 * and the licence texts. choose_frontend() settles the layout first, and
 * register_static_frontend() turns it into routes whose handlers share one read-only copy of the
 * configuration. Files are looked up on each request, so a change on disk shows without a restart,
 * but the choice of build stays fixed. Registration order matters: narrow routes come before the
 * wildcards that would otherwise take their paths.
 */
#include "app/single_port_app/static_frontend.h"

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/common/text.h"
#include "app/http/errors.h"
#include "app/http/router.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::single_port_app {
namespace fs = std::filesystem;
namespace {

const logging::Logger& static_log() {
  static const logging::Logger logger("tavrin.static");
  return logger;
}

// The index names the asset files of its build, so a cached copy could ask for assets that a newer
// build no longer has.
http::Headers spa_index_headers() {
  http::Headers h;
  h.add("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  h.add("Pragma", "no-cache");
  h.add("Expires", "0");
  return h;
}

bool has_index(const fs::path& dist) {
  // With an error code, an unreadable or absent folder counts as having no index and does not
  // throw.
  std::error_code ec;
  return fs::is_regular_file(dist / "index.html", ec);
}

// What a browser gets from an index route while no front-end build is in place: what is missing and where it
// belongs, and that the API is there all the same.
http::Response missing_frontend(const fs::path& dist) {
  std::string body = "Quorvia is running, but its web front end is not installed.\n\n";
  body += "Expected the front-end build (index.html and assets/) in:\n  " + dist.string() + "\n\n";
  body += "TAVRIN_FRONTEND chooses the front end: \"v2\" (frontend-v2/dist) or \"enterprise\" ";
  body += "(frontend-enterprise/dist); unset, the current one is used when its build is there.\n\n";
  body += "The API is served under /api (health: /api/health).\n";
  http::Response r = http::Response::text(std::move(body), 503);
  r.headers.add("Cache-Control", "no-store");
  return r;
}

http::Response send_index(const fs::path& dist) {
  // Checked on every request, so a build put in place later is served without a restart.
  if (!has_index(dist)) return missing_frontend(dist);
  http::Response r = http::Response::send_file(dist / "index.html");
  for (const auto& [name, value] : spa_index_headers()) r.headers.add(name, value);
  return r;
}

// The file `relative` (a decoded URL path) inside `folder`, or nullopt when it is not a file there. Segments
// "..", empty segments (which make absolute paths), backslashes and NUL never reach the file system, and a
// path that resolves outside the folder (through a link) is refused too.
std::optional<fs::path> confined_file(const fs::path& folder, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path candidate = folder;
  for (const std::string& segment : text::split(relative, "/")) {
    // For "a//b" the middle segment is empty, and for "/etc/passwd" the first one is. Appending an
    // absolute path with /= would replace the folder, so such input must stop here.
    if (segment.empty() || segment == "..") return std::nullopt;
    candidate /= segment;
  }
  std::error_code ec;
  // canonical() fails on a path that does not exist, so ordinary misses are sorted out first.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters, so "/d/assets-old/x" does not pass as lying
  // inside "/d/assets". The file is inside only if the folder's components are used up before the
  // first difference.
  auto [folder_end, file_it] =
      std::mismatch(real_folder.begin(), real_folder.end(), real_file.begin(), real_file.end());
  if (folder_end != real_folder.end()) return std::nullopt;
  // The unresolved path is returned, so the content type follows the requested name and not the
  // name of a link's target.
  return candidate;
}

std::string media_type_of(std::string_view content_type) {
  // "Text/CSS; charset=utf-8" becomes "text/css"; without a semicolon find() gives npos and the
  // whole text is kept.
  return text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
}

// The platform's guess, corrected by the forced table (with a warning when the guess disagreed).
http::Response send_asset(const StaticConfig& config, const fs::path& file) {
  const std::string guessed = config.guess_content_type(file);
  const std::string suffix = text::ascii_lower(file.extension().string());
  std::optional<std::string> forced = forced_frontend_content_type(suffix);
  // Suffixes outside the table, such as .png, keep the platform's guess.
  if (!forced) return http::Response::send_file(file, guessed);
  const std::string detected = media_type_of(guessed);
  const bool script = suffix == ".js" || suffix == ".mjs";
  // Only the media types are compared, so a missing charset alone causes no warning. For scripts
  // the older application/javascript counts as agreement, yet the forced type is still the one
  // sent.
  if (detected != media_type_of(*forced) && !(script && detected == "application/javascript")) {
    static_log().warning("Corrected frontend MIME suffix=" + suffix + " detected=" + guessed + " forced=" + *forced);
  }
  return http::Response::send_file(file, *forced);
}

using ConfigPtr = std::shared_ptr<const StaticConfig>;

void add_asset_folder(http::Router& router, const std::string& url_prefix, fs::path folder, const ConfigPtr& config) {
  // The handler owns its folder path and a share of the configuration, as it runs long after this
  // function has returned.
  router.get(url_prefix + "/{file:path}", [folder = std::move(folder), config](http::RequestContext& ctx) {
    std::optional<fs::path> file = confined_file(folder, ctx.path_param("file"));
    if (!file) throw http::HttpError(404, "Not Found");
    return send_asset(*config, *file);
  });
}

void add_icons(http::Router& router, const ConfigPtr& config) {
  for (const char* name : {"favicon.ico", "favicon.png", "quorvia-icon.png"}) {
    // Capturing the bare pointer is sound because the names are string literals, which live as
    // long as the program.
    router.get(std::string("/") + name, [name, config](http::RequestContext&) {
      const FrontendLayout& l = config->layout;
      // The chosen build comes first, then the enterprise one, and within each the exact name goes
      // before favicon.ico. With enterprise chosen, both pairs name the same files.
      for (const fs::path& candidate : {l.frontend_dist / name, l.frontend_dist / "favicon.ico",
                                        l.enterprise_dist / name, l.enterprise_dist / "favicon.ico"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
          return http::Response::send_file(candidate, config->guess_content_type(candidate));
        }
      }
      return http::Response::empty(404);
    });
  }
}

void add_licence_texts(http::Router& router, const fs::path& licence_dir) {
  for (auto [route, file] : {std::pair{"/legal/license", "LICENSE"}, std::pair{"/legal/notice", "NOTICE"}}) {
    router.get(route, [file, licence_dir](http::RequestContext&) {
      const fs::path path = licence_dir / file;
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return http::Response::text(std::string(file) + " not bundled", 404);
      return http::Response::send_file(path, "text/plain; charset=utf-8");
    });
  }
}

// The first segment of a path names areas that never get the index (unknown API paths, missing assets).
bool reserved_first_segment(std::string_view path) {
  // "/api/x" gives "api" and "/apis" gives "apis", so only a complete segment matches. A path
  // without a slash is its own first segment.
  std::string_view rest = path.substr(path.starts_with("/") ? 1 : 0);
  std::string_view first = rest.substr(0, rest.find('/'));
  static constexpr std::array<std::string_view, 6> kReserved = {"api",          "docs",   "redoc",
                                                                "openapi.json", "assets", "site-chat"};
  for (std::string_view r : kReserved) {
    if (first == r) return true;
  }
  return false;
}

void add_v2_routes(http::Router& router, const FrontendLayout& layout) {
  const fs::path dist = layout.v2_dist;
  router.get("/", [dist](http::RequestContext&) { return send_index(dist); });
  for (const char* area : {"/chat", "/workspace", "/enterprise"}) {
    auto to_root = [](http::RequestContext&) { return http::Response::redirect("/"); };
    // The wildcard route needs the slash after the area, so the bare path is registered
    // separately.
    router.get(area, to_root);
    router.get(std::string(area) + "/{rest:path}", to_root);
  }
  // Has to stay the last route, since it accepts any remaining GET path; the reserved areas are
  // refused here so that a mistyped API call does not get a page with status 200.
  router.get("/{rest:path}", [dist](http::RequestContext& ctx) {
    if (reserved_first_segment(ctx.path())) return http::Response::empty(404);
    return send_index(dist);
  });
}

void add_enterprise_routes(http::Router& router, const FrontendLayout& layout) {
  const fs::path dist = layout.enterprise_dist;
  // Redirects to "/chat/" with its slash, which the area's wildcard route below accepts with an
  // empty rest.
  router.get("/", [](http::RequestContext&) { return http::Response::redirect("/chat/"); });
  auto index = [dist](http::RequestContext&) { return send_index(dist); };
  router.get("/login", index);
  for (const char* area : {"/enterprise", "/chat", "/workspace"}) {
    router.get(area, index);
    router.get(std::string(area) + "/{rest:path}", index);
  }
}

}  // namespace

// Expects the suffix with its dot, in any case; nullopt means that no type is forced.
std::optional<std::string> forced_frontend_content_type(std::string_view suffix) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes = {{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
  }};
  const std::string lower = text::ascii_lower(suffix);
  for (const auto& [s, type] : kTypes) {
    if (lower == s) return std::string(type);
  }
  return std::nullopt;
}

FrontendLayout choose_frontend(const fs::path& dist_base, const std::optional<std::string>& choice) {
  FrontendLayout l;
  l.enterprise_dist = dist_base / "frontend-enterprise" / "dist";
  l.v2_dist = dist_base / "frontend-v2" / "dist";
  // An unset choice becomes an empty string and takes the same path as an unknown word.
  const std::string wanted = choice ? text::ascii_lower(text::trim(*choice)) : std::string();
  if (wanted == "enterprise") {
    l.v2 = false;
  } else if (wanted == "v2") {
    l.v2 = true;
  } else {
    std::error_code ec;
    // Only here does the disk decide; an error while checking counts as no v2 build.
    l.v2 = fs::exists(l.v2_dist / "index.html", ec);
  }
  l.frontend_dist = l.v2 ? l.v2_dist : l.enterprise_dist;
  static_log().info(std::string("前端来源=") + (l.v2 ? "frontend-v2" : "frontend-enterprise") + " [" +
                    l.frontend_dist.string() + "]");
  return l;
}

void register_static_frontend(http::Router& router, const StaticConfig& static_config) {
  // Handlers share this copy, so the caller's configuration may go away after registration.
  auto config = std::make_shared<const StaticConfig>(static_config);
  // Reported once at registration; the index handlers answer 503 without logging again.
  if (!has_index(config->layout.frontend_dist)) {
    static_log().warning("Front-end build missing: no index.html in " + config->layout.frontend_dist.string() +
                         "; the index routes answer 503 and the API is served under /api");
  }
  add_asset_folder(router, "/assets", config->layout.frontend_dist / "assets", config);
  if (!config->layout.v2) {
    // These must precede the area wildcards added below, or "/chat/assets/old.js" would be
    // answered with the index page.
    for (const char* prefix : {"/enterprise/assets", "/chat/assets", "/workspace/assets"}) {
      add_asset_folder(router, prefix, config->layout.enterprise_dist / "assets", config);
    }
  }
  add_icons(router, config);
  add_licence_texts(router, config->licence_dir);
  if (config->layout.v2) {
    add_v2_routes(router, config->layout);
  } else {
    add_enterprise_routes(router, config->layout);
  }
}

}  // namespace quorvia::single_port_app
