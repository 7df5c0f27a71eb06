#include "app/common/json.h"

#include <stdexcept>
#include <vector>

#include "app/common/text.h"

namespace quorvia::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Style {
  const char* item_sep;  // between members on one line
  const char* key_sep;
  int indent;  // < 0: one line
  bool ascii;
};

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// Python's escaping: quote, backslash and control characters always; everything outside printable ASCII in the
// ASCII styles. Invalid UTF-8 is written as U+FFFD.
void write_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (ascii && c == 0x7f)) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    // A whole run of non-ASCII bytes is decoded at once.
    std::size_t end = pos;
    while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
    const std::string_view run = s.substr(pos, end - pos);
    if (!ascii) {
      if (text::is_valid_utf8(run)) {
        out.append(run);
      } else {
        out += text::sanitize_utf8(run);
      }
    } else {
      for (char32_t cp : text::to_u32(run)) {
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_u_escape(out, static_cast<unsigned>(cp));
        }
      }
    }
    pos = end;
  }
  out += '"';
}

void newline(std::string& out, const Style& style, std::size_t depth) {
  if (style.indent < 0) return;
  out += '\n';
  out.append(depth * static_cast<std::size_t>(style.indent), ' ');
}

void write_scalar(std::string& out, const Json& v, const Style& style) {
  switch (v.type()) {
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), style.ascii);
      break;
    case Json::value_t::binary:
      out += v.dump();  // never produced by our own parsing; nlohmann's own form
      break;
    case Json::value_t::discarded:
      out += "null";
      break;
    default:  // numbers, booleans, null: nlohmann's forms (shortest round-trip floats)
      out += v.dump();
  }
}

// Iterative so that deeply nested input cannot exhaust the stack.
std::string serialize(const Json& root, const Style& style) {
  struct Frame {
    Json::const_iterator it, end;
    bool object;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (!v.is_object() && !v.is_array()) {
      write_scalar(out, v, style);
      return;
    }
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    out += v.is_object() ? '{' : '[';
    stack.push_back(Frame{v.cbegin(), v.cend(), v.is_object(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.end) {
      const bool object = top.object;
      stack.pop_back();
      newline(out, style, stack.size());
      out += object ? '}' : ']';
      continue;
    }
    if (!top.first) out += style.item_sep;
    top.first = false;
    newline(out, style, stack.size());
    if (top.object) {
      write_string(out, top.it.key(), style.ascii);
      out += style.key_sep;
    }
    const Json& child = *top.it;
    ++top.it;
    open(child);  // may push: `top` is not used after this
  }
  return out;
}

}  // namespace

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dump_compact(value);
}

std::string dump_compact(const Json& value) { return serialize(value, Style{",", ":", -1, false}); }
std::string dump_display(const Json& value) { return serialize(value, Style{", ", ": ", -1, false}); }
std::string dump_pretty(const Json& value, int indent) {
  return serialize(value, Style{",", ": ", indent < 0 ? 0 : indent, false});
}
std::string dump_display_ascii(const Json& value) { return serialize(value, Style{", ", ": ", -1, true}); }
std::string dump_compact_ascii(const Json& value) { return serialize(value, Style{",", ":", -1, true}); }

std::optional<Json> try_parse(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

std::string get_string(const Json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

bool is_true(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace quorvia::json
