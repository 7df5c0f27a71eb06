#include "app/common/url.h"

#include "app/common/encoding.h"
#include "app/common/text.h"

namespace quorvia::url {

namespace {

// "?" and "#" cannot stand unescaped in the scheme, host or path, so the first of them ends the path.
struct Split {
  std::string_view head;  // scheme, host and path
  std::string_view query;
  std::string_view fragment;
  bool has_fragment = false;
};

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
  const auto quote = [](std::string_view s) { return text::replace_all(enc::percent_encode(s, "-._~ "), " ", "+"); };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += quote(k) + "=" + quote(v);
  }
  return out;
}

}  // namespace quorvia::url
