// Building request URLs from configured base URLs (a model provider's, the tools' origin).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::url {

// `base_url` with `addition` ("/chat/completions", "/api/x?b=2") joined to its path: the base's trailing slashes
// are dropped, its query is kept after the joined path (before a query that `addition` brings, joined by "&"),
// and its fragment, which is never sent to a server, is dropped. A base without query or fragment simply gets
// `addition` after its trimmed text.
std::string append_path(std::string_view base_url, std::string_view addition);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form encoding of a query or body: "a=1&b=x+y", reserved characters percent-encoded, pairs in the given order.
std::string form_encode(const QueryParams& params);

}  // namespace quorvia::url
