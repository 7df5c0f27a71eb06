// The whole single-port application: the HTTP application with, after all API routes, the site-chat proxy and the
// static front end. The front-end folders, the licence folder and the proxy's upstream are fixed when it is built.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/http/router.h"
#include "app/main.h"

namespace quorvia::single_port_app {

struct CompositionConfig {
  std::filesystem::path dist_base;             // holds frontend-v2/dist and frontend-enterprise/dist
  std::filesystem::path licence_dir;           // holds LICENSE and NOTICE
  std::string site_chat_upstream;              // an origin; trailing "/" ignored
  std::optional<std::string> frontend_choice;  // TAVRIN_FRONTEND
  // The platform's content-type guess for a file name (default: http::guess_content_type).
  std::function<std::string(const std::filesystem::path&)> guess_content_type;

  // Dist base and licence folder: the resource folder of the installed application, else the parent of the
  // application root; TAVRIN_SITE_CHAT_UPSTREAM and TAVRIN_FRONTEND from the environment.
  static CompositionConfig production();
};

// Adds the proxy, the asset folders, the icons, the licence texts and the front-end routes to `app`, in that
// order; call it after every API router is registered.
void compose(http::Router& app, const CompositionConfig& config);

// build_application(app_config) composed with `config`.
http::Router build_single_port_app(const ApplicationConfig& app_config, const CompositionConfig& config);
// Both from the process's settings and environment.
http::Router build_single_port_app();

}  // namespace quorvia::single_port_app
