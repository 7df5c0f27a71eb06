/*
 * Puts the whole application behind one router: build_application makes it, then compose adds the
 * site chat proxy and the static frontend to it in place. The overload without arguments takes
 * both configurations from their production() functions. Callers with their own paths or upstream
 * pass the configurations instead.
 */
#include "app/single_port_app/single_port_app.h"

#include <cstdlib>

#include "app/http/message.h"
#include "app/paths/paths.h"
#include "app/single_port_app/site_chat_proxy.h"
#include "app/single_port_app/static_frontend.h"

namespace quorvia::single_port_app {

CompositionConfig CompositionConfig::production() {
  CompositionConfig c;
  c.dist_base = paths::is_frozen() ? paths::resource_dir() : paths::app_root().parent_path();
  // Copies dist_base, so it has to follow the assignment above.
  c.licence_dir = c.dist_base;
  c.site_chat_upstream = site_chat_upstream_from_env();
  // With the variable unset, getenv gives null and frontend_choice keeps its initial value.
  if (const char* choice = std::getenv("TAVRIN_FRONTEND")) c.frontend_choice = choice;
  return c;
}

void compose(http::Router& app, const CompositionConfig& config) {
  register_site_chat_proxy(app, config.site_chat_upstream);
  StaticConfig static_config;
  static_config.layout = choose_frontend(config.dist_base, config.frontend_choice);
  static_config.licence_dir = config.licence_dir;
  // An unset guess_content_type falls back to http::guess_content_type, so a caller supplies one
  // only to replace that.
  static_config.guess_content_type = config.guess_content_type
                                         ? config.guess_content_type
                                         : [](const std::filesystem::path& p) { return http::guess_content_type(p); };
  register_static_frontend(app, static_config);
}

http::Router build_single_port_app(const ApplicationConfig& app_config, const CompositionConfig& config) {
  http::Router app = build_application(app_config);
  compose(app, config);
  return app;
}

http::Router build_single_port_app() {
  return build_single_port_app(ApplicationConfig::production(), CompositionConfig::production());
}

}  // namespace quorvia::single_port_app
