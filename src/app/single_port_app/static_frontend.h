// The static front end on the application's port: asset folders, icons, licence texts and the routes of the
// chosen single-page front end (the current one, or the older workbench one). Every file served lies inside its
// folder: a path with a ".." segment, an absolute path or one that resolves outside is not found.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::http {
class Router;
}

namespace quorvia::single_port_app {

// The content type forced on front-end files by suffix (lower-case), or nullopt for other suffixes.
std::optional<std::string> forced_frontend_content_type(std::string_view suffix);

// The folders of both front ends under a dist base, and the one chosen.
struct FrontendLayout {
  std::filesystem::path enterprise_dist;  // the older workbench front end
  std::filesystem::path v2_dist;          // the current front end
  std::filesystem::path frontend_dist;    // the chosen one
  bool v2 = true;
};

// TAVRIN_FRONTEND (trimmed, lower-cased) "enterprise" or "v2" chooses; otherwise the current front end when its
// index.html exists, else the older one. Logs the choice on tavrin.static.
FrontendLayout choose_frontend(const std::filesystem::path& dist_base, const std::optional<std::string>& choice);

struct StaticConfig {
  FrontendLayout layout;
  std::filesystem::path licence_dir;
  // The content type the platform guesses for a file name; forced types correct it for front-end files.
  std::function<std::string(const std::filesystem::path&)> guess_content_type;
};

// Assets, icons, licence texts and front-end routes, in that order.
void register_static_frontend(http::Router& router, const StaticConfig& config);

}  // namespace quorvia::single_port_app
