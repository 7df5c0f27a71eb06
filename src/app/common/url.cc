/*
 * Reads, resolves, compares and rebuilds addresses. Reading goes through a libcurl URL handle: a
 * call makes its own handle, loads text with set_url, and address_of copies the parts into an
 * Address that no longer needs the handle. Resolving loads the same handle twice, base first.
 * Joining paths, finding a written scheme and form encoding work on the text alone, so they also
 * accept input that libcurl would not read.
 */
#include "app/common/url.h"

#include <curl/curl.h>

#include <memory>

#include "app/common/encoding.h"
#include "app/common/text.h"

namespace quorvia::url {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Other schemes are read too, so that a check can name them; the requests themselves allow http and https only.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> part_of(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool set_url(CURLU* u, std::string_view text) {
  // libcurl reads a C string: a NUL inside the text would cut it short unseen.
  if (text.find('\0') != std::string_view::npos) return false;
  // The copy supplies the closing NUL that a string_view need not have. On a handle that already
  // holds an address, libcurl resolves a relative text against it.
  return curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), kParseFlags) == CURLUE_OK;
}

std::optional<Address> address_of(CURLU* u) {
  std::optional<std::string> scheme = part_of(u, CURLUPART_SCHEME);
  std::optional<std::string> host = part_of(u, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  Address a;
  a.scheme = text::ascii_lower(*scheme);
  a.host = text::ascii_lower(*host);
  if (std::optional<std::string> port = part_of(u, CURLUPART_PORT)) {
    int value = 0;
    // "443" builds up as 4, 44, 443.
    for (char c : *port) value = value * 10 + (c - '0');  // libcurl hands out only 0..65535
    a.port = value;
  }
  a.path = part_of(u, CURLUPART_PATH).value_or("/");
  a.query = part_of(u, CURLUPART_QUERY).value_or("");
  a.text = part_of(u, CURLUPART_URL).value_or("");
  return a;
}

// "?" and "#" cannot stand unescaped in the scheme, host or path, so the first of them ends the path.
struct Split {
  std::string_view head;  // scheme, host and path
  std::string_view query;
  std::string_view fragment;
  bool has_fragment = false;
};

// The fragment is cut off first, so a "?" behind the "#" stays in it: "/v1#f?x" has the head "/v1"
// and no query.
Split split(std::string_view text) {
  Split out;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    out.fragment = text.substr(hash + 1);
    out.has_fragment = true;
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    out.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  out.head = text;
  return out;
}

}  // namespace

std::string Address::host_name() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string Address::host_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::optional<int> Address::effective_port() const {
  if (port) return port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::optional<Address> parse_address(std::string_view text) {
  CurlUrl u(curl_url());
  if (!u || !set_url(u.get(), text)) return std::nullopt;
  return address_of(u.get());
}

std::optional<Address> resolve_address(std::string_view base, std::string_view reference) {
  CurlUrl u(curl_url());
  // address_of is called only as a check here: a base without a host must fail before the
  // reference can replace it.
  if (!u || !set_url(u.get(), base) || !address_of(u.get())) return std::nullopt;
  if (!set_url(u.get(), reference)) return std::nullopt;
  return address_of(u.get());
}

std::string written_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return "";
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return text::ascii_lower(text.substr(0, colon));
}

// Plain string comparison is enough because address_of has lower-cased scheme and host. For a
// scheme without a known port, two unwritten ports count as equal.
bool same_origin(const Address& a, const Address& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

std::string with_query(const Address& address, std::string_view query) {
  CurlUrl u(curl_url());
  if (!u || !set_url(u.get(), address.text)) return address.text;
  const std::string q(query);
  // A null pointer clears the part in libcurl.
  curl_url_set(u.get(), CURLUPART_QUERY, q.empty() ? nullptr : q.c_str(), 0);
  return part_of(u.get(), CURLUPART_URL).value_or(address.text);
}

std::string append_path(std::string_view base_url, std::string_view addition) {
  const Split base = split(base_url);
  const Split added = split(addition);
  std::string_view head = base.head;
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  std::string out(head);
  out += added.head;
  std::string query(base.query);
  if (!added.query.empty()) query += (query.empty() ? "" : "&") + std::string(added.query);
  if (!query.empty()) out += "?" + query;
  if (added.has_fragment) out += "#" + std::string(added.fragment);
  return out;
}

std::string form_encode(const QueryParams& params) {
  // Spaces become "+" only after the encoding; a "+" put in earlier would be percent-encoded
  // itself, as it is not in the list passed.
  const auto quote = [](std::string_view s) { return text::replace_all(enc::percent_encode(s, "-._~ "), " ", "+"); };
  std::string out;
  for (const auto& [k, v] : params) {
    // Even a pair of empty strings leaves "=" in `out`, so the next pair still gets its "&".
    if (!out.empty()) out += '&';
    out += quote(k) + "=" + quote(v);
  }
  return out;
}

}  // namespace quorvia::url
