// Reading addresses and building request URLs from configured base URLs (a model provider's, the tools' origin).
// Every address check and comparison reads the address with libcurl's own URL parser, the one that makes the
// requests, so the host a check sees is the host a request goes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::url {

// An absolute address as libcurl reads it: parts as libcurl requests them.
struct Address {
  std::string scheme;       // lower case
  std::string host;         // lower case, as connected to: IPv4 forms normalised, an IPv6 literal in brackets
  std::optional<int> port;  // the port written, if any
  std::string path;         // "/" at least; dot segments resolved, percent escapes kept
  std::string query;        // without "?"; empty when none
  std::string text;         // the whole address in libcurl's form (scheme and host normalised, fragment kept)

  // The host without the brackets of an IPv6 literal.
  std::string host_name() const;
  // host, and ":" with the port when one is written: the authority without user information.
  std::string host_port() const;
  // The port written, else 443 for https and 80 for http; none for another scheme without a written port.
  std::optional<int> effective_port() const;
};

// The address `text` names, or none when libcurl would not read it as an absolute address with a scheme and a
// host (relative references, "http:h", "http://", a port past 65535, blanks). No scheme is guessed: a text
// without one is none, although libcurl alone would guess http for it.
std::optional<Address> parse_address(std::string_view text);

// `reference` (absolute, "//host/x", "/x", "x", "../x", "?q") resolved against the absolute `base`, as libcurl
// resolves a redirect; none when either does not read.
std::optional<Address> resolve_address(std::string_view base, std::string_view reference);

// The scheme written before the first ":" (letters, digits, "+", "-", "." after a first letter), in lower case;
// empty when the text names none. For messages about addresses that do not read.
std::string written_scheme(std::string_view text);

// Whether two addresses share scheme, host and effective port.
bool same_origin(const Address& a, const Address& b);

// The address with its query replaced by `query` (already encoded; empty removes it), in libcurl's form.
std::string with_query(const Address& address, std::string_view query);

// `base_url` with `addition` ("/chat/completions", "/api/x?b=2") joined to its path: the base's trailing slashes
// are dropped, its query is kept after the joined path (before a query that `addition` brings, joined by "&"),
// and its fragment, which is never sent to a server, is dropped. A base without query or fragment simply gets
// `addition` after its trimmed text.
std::string append_path(std::string_view base_url, std::string_view addition);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form encoding of a query or body: "a=1&b=x+y", reserved characters percent-encoded, pairs in the given order.
std::string form_encode(const QueryParams& params);

}  // namespace quorvia::url
