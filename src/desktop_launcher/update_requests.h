// The menu's two update requests to the local update API, turned into the texts the shell shows. Both block for
// at most their 15 s time-out and never throw.
#pragma once

#include <chrono>
#include <string>

namespace quorvia::desktop_launcher {

inline constexpr std::chrono::milliseconds kUpdateRequestTimeout{15000};

// POST "{url}/api/update/apply" with an empty body: the message for the plain alert.
std::string apply_update_message(const std::string& url);

struct UpdateCheckOutcome {
  std::string message;
  bool update_available = false;  // shown in the update alert (with the button that opens the page)
};

// POST "{url}/api/update/check" with an empty body, read as UTF-8 JSON.
UpdateCheckOutcome check_update_outcome(const std::string& url);

}  // namespace quorvia::desktop_launcher
