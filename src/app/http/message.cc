/*
 * Turns the text of a request into the values handlers read, and builds the answers they return. A
 * form body is cut at its boundary, and one parameter reader serves both the boundary in the
 * content type and the names in each part's header. Query strings are split first and decoded
 * afterwards, so escaped separators stay data. The answer builders only fill in fields: a file is
 * kept as its path and a stream as its callback, and neither is opened or run here. Nothing is
 * kept between calls.
 */
#include "app/http/message.h"

#include <algorithm>
#include <array>

#include "app/common/encoding.h"
#include "app/common/text.h"

namespace quorvia::http {

// The new field goes to the end, whatever place the old one had. The name is taken by value, so it
// stays valid while fields are erased, and it is moved only after remove() has used it.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

// The name must not be a view into these items: erasing shifts them while the comparison still
// reads it.
void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& item) { return text::iequals_ascii(item.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const Item& item : items_) {
    if (text::iequals_ascii(item.first, name)) return item.second;
  }
  return std::nullopt;
}

// With plus_as_space "a+b%2Bc" gives "a b+c"; without it the first plus stays a plus, as a path
// needs.
std::string url_decode(std::string_view s, bool plus_as_space) {
  if (!plus_as_space) return enc::percent_decode(s);
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');  // before decoding, so "%2B" stays a plus
  return enc::percent_decode(spaced);
}

namespace {

// The value of one parameter of a header field ("form-data; name=\"a\"; filename=b"), unquoted; parameter
// names compare without case. Inside quotes a backslash is a character of the value (browsers send a Windows path
// such as C:\dir\x.txt as it is and write a quotation mark as %22); only a backslash before a quotation mark
// escapes it, as other clients write one.
std::optional<std::string> field_parameter(std::string_view field, std::string_view name) {
  // Starting at the first semicolon skips the field's main value, such as "form-data". A field
  // without a semicolon has no parameters.
  std::size_t pos = field.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < field.size() && (field[pos] == ' ' || field[pos] == '\t')) ++pos;
    const std::size_t eq = field.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = text::trim(field.substr(pos, eq - pos));
    std::size_t at = eq + 1;
    std::string value;
    if (at < field.size() && field[at] == '"') {
      for (++at; at < field.size() && field[at] != '"'; ++at) {
        if (field[at] == '\\' && at + 1 < field.size() && field[at + 1] == '"') ++at;
        value += field[at];
      }
      // The search starts at the closing quote, so a semicolon inside the quotes does not end the
      // value: filename="a;b" gives a;b. If the quote is never closed, the value runs to the end
      // of the field and this is its last parameter.
      pos = field.find(';', at);
    } else {
      pos = field.find(';', at);
      value = text::trim(field.substr(at, pos == std::string_view::npos ? std::string_view::npos : pos - at));
    }
    // The value is read before the name is compared, since it must be passed over in any case to
    // reach the next parameter. The first match wins.
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

bool is_multipart_form(std::string_view content_type) {
  const std::string type = text::trim(content_type.substr(0, content_type.find(';')));
  return text::iequals_ascii(type, "multipart/form-data");
}

// One pass over the body, with pos just behind a delimiter at the top of each round. Parts are
// appended as they are completed, so after a false return the vector may hold the parts before the
// bad one; use it only on true.
bool parse_multipart(std::string_view body, std::string_view content_type, std::vector<FormPart>& parts) {
  const std::optional<std::string> boundary = field_parameter(content_type, "boundary");
  // An empty boundary would turn each line that starts with "--" into a delimiter.
  if (!boundary || boundary->empty() || boundary->size() > 200) return false;
  const std::string delimiter = "--" + *boundary;
  // The first delimiter may stand at the very start; every later one follows a line break.
  const std::string next = "\r\n" + delimiter;
  std::size_t pos = 0;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else if (const std::size_t first = body.find(next); first != std::string_view::npos) {
    // Text before the first delimiter is skipped.
    pos = first + next.size();
  } else {
    return false;
  }
  for (;;) {
    // pos is at most the body's size here, as it follows a match, so substr cannot throw; at the
    // very end it gives an empty view. Anything after the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return true;         // the closing delimiter
    const std::size_t line_end = body.find("\r\n", pos);  // the rest of the delimiter line (blanks allowed)
    if (line_end == std::string_view::npos) return false;
    const std::size_t head_end = body.find("\r\n\r\n", line_end);
    if (head_end == std::string_view::npos) return false;
    FormPart part;
    // Kept apart from the name itself: name="" is accepted, a missing name parameter is not.
    bool named = false;
    for (const std::string& line : text::split(body.substr(line_end + 2, head_end - line_end - 2), "\r\n")) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = text::trim(std::string_view(line).substr(0, colon));
      const std::string value = text::trim(std::string_view(line).substr(colon + 1));
      if (text::iequals_ascii(name, "content-disposition")) {
        if (auto n = field_parameter(value, "name")) {
          part.name = *n;
          named = true;
        }
        part.filename = field_parameter(value, "filename").value_or("");
      } else if (text::iequals_ascii(name, "content-type")) {
        part.content_type = value;
      }
    }
    if (!named) return false;
    const std::size_t content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content: "hi\r\n"
    // followed by "\r\n--b" keeps "hi\r\n". Content is copied as raw bytes, with no decoding.
    const std::size_t content_end = body.find(next, content_start);
    if (content_end == std::string_view::npos) return false;
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    pos = content_end + next.size();
  }
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // The end itself is still a valid start, where substr gives an empty piece that is skipped. The
  // step to end + 1 then passes the size and ends the loop, also for an empty query.
  while (pos <= raw_query.size()) {
    std::size_t end = raw_query.find('&', pos);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view piece = raw_query.substr(pos, end - pos);
    if (!piece.empty()) {
      // Only the first "=" separates: "a=b=c" gives {a, b=c}. Decoding comes after the cut, so
      // "%26" and "%3D" end up inside a name or value.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(piece, true), "");
      } else {
        out.emplace_back(url_decode(piece.substr(0, eq), true), url_decode(piece.substr(eq + 1), true));
      }
    }
    pos = end + 1;
  }
  return out;
}

std::string url_encode(std::string_view s) { return enc::percent_encode(s); }

Response::Response(const Json& value) : content_type("application/json"), body(quorvia::json::dump_compact(value)) {}

Response Response::json(const Json& value, int status) {
  Response r(value);
  r.status = status;
  return r;
}

Response Response::bytes(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

// The location is sent as given, so the caller must have encoded it.
Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.add("location", std::move(location));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::send_file(std::filesystem::path path, std::string content_type) {
  Response r;
  // The type has to be guessed before the next line moves the path away.
  r.content_type = content_type.empty() ? guess_content_type(path) : std::move(content_type);
  r.file = std::move(path);
  return r;
}

Response Response::streaming(StreamProducer producer, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.stream = std::move(producer);
  return r;
}

std::optional<std::string> known_content_type(const std::filesystem::path& path) {
  // The array's size must match its number of entries: one too many does not compile, and one too
  // few leaves a null suffix that the search would compare with.
  struct Entry {
    const char* suffix;
    const char* type;
  };
  // The common part of the usual mimetypes table.
  static constexpr std::array<Entry, 40> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".xml", "text/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".py", "text/x-python"},
      {".sh", "application/x-sh"},
      {".webmanifest", "application/manifest+json"},
  }};
  // Only the last suffix counts: "A.TAR.GZ" is looked up as ".gz". A name without a suffix, or one
  // like ".json" that is all suffix to std::filesystem, gives an empty string and matches nothing.
  const std::string suffix = text::ascii_lower(path.extension().string());
  for (const Entry& e : kTypes) {
    if (suffix == e.suffix) return std::string(e.type);
  }
  return std::nullopt;
}

std::string guess_content_type(const std::filesystem::path& path) {
  std::string type = known_content_type(path).value_or("text/plain");
  // The charset goes by the type's prefix: ".js" gives "text/javascript; charset=utf-8", while
  // ".json" stays "application/json".
  if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
  return type;
}

}  // namespace quorvia::http
