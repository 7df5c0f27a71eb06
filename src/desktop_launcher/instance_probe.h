// Finding an instance that already serves, and a port nobody serves on. A port counts as taken when a connection
// to it is accepted within 0.5 s; an instance is recognised only by a health answer naming this application.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "desktop_launcher/launcher.h"

namespace quorvia::desktop_launcher {

// True when a TCP connection to host:port is accepted within `timeout`; refused, timed-out and failed connections
// (also a host that does not resolve) count as free.
bool port_in_use(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// The first candidate port not in use; throws LauncherError "Quorvia 可用端口耗尽：{first}-{last} 都已被占用"
// naming the first and last candidate when every one is taken.
int find_available_port(const std::string& host, const Environment& env);

// True when GET "{url}/api/health" answers within 1 s with a success status and a JSON object whose status is
// "ok" and whose app is "Quorvia". Every failure gives false.
bool health_ok(const std::string& url);

// "http://{host}:{port}" of the first candidate port that is in use and passes health_ok.
std::optional<std::string> find_existing_app_url(const std::string& host, const Environment& env);

// Up to `attempts` passes of find_existing_app_url, pausing `delay` after each pass that found nothing.
std::optional<std::string> wait_for_existing_app_url(const std::string& host, const Environment& env, int attempts = 20,
                                                     std::chrono::milliseconds delay = std::chrono::milliseconds(300));

}  // namespace quorvia::desktop_launcher
