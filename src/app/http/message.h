// The request and response values of the HTTP layer, independent of the server library: what a handler reads and
// what it returns (JSON, raw bytes, a redirect, an empty answer, a file or a stream).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/bulk_text.h"
#include "app/common/json.h"

namespace quorvia::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of this name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of the name.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

// One part of a multipart/form-data body (text fields have an empty filename).
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// The body of a route that reads it as it arrives (RouteOptions::stream_body), on the handler's thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes of the body, at most max_bytes (at least one unless the body is complete); "" once it is
  // complete. Throws HttpError: 413 past the route's limit, 400 when the body is malformed, breaks off or
  // stalls.
  virtual std::string read(std::size_t max_bytes = 64 * 1024) = 0;
  virtual bool complete() const = 0;
};

struct Request {
  std::string method;                                             // upper case: GET, POST, ...
  std::string path;                                               // percent-decoded, without the query
  std::string raw_query;                                          // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in order
  Headers headers;
  std::string body;                         // raw bytes (empty for multipart bodies: see form)
  std::vector<FormPart> form;               // multipart parts in order
  std::shared_ptr<BodyReader> body_reader;  // set instead of body on a route that streams its body
  // Set instead of body for a large body to a route whose body record has a json::BulkText member: the blocks
  // it was received in, read by the router where they lie.
  std::shared_ptr<json::PieceSource> body_pieces;
  std::string remote_addr;  // client address, empty when unknown
  int remote_port = 0;
  std::string scheme = "http";
};

// Decodes %XX escapes; with plus_as_space also "+" (form and query encoding).
std::string url_decode(std::string_view s, bool plus_as_space);
// Splits a raw query string into decoded pairs ("a=1&b" gives {a,1},{b,""}); empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);
// Percent-encodes everything except unreserved characters (for building URLs and queries).
std::string url_encode(std::string_view s);

// Whether a Content-Type field names a multipart/form-data body.
bool is_multipart_form(std::string_view content_type);
// The parts of a multipart/form-data body, in order; false when the boundary is missing or the body is not
// well formed (every part needs its Content-Disposition name and the closing delimiter must be there).
bool parse_multipart(std::string_view body, std::string_view content_type, std::vector<FormPart>& parts);

// The sink of a streaming response. write() sends the bytes to the client at once (one chunk) and returns false
// once the client is gone or the server is stopping; after that nothing more is sent.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool is_open() const = 0;
};

// Runs on the server's worker thread after the handler returned, for as long as the stream lasts. The request
// context (with its database session) stays alive until it returns. Exceptions are caught and end the stream.
using StreamProducer = std::function<void(StreamWriter&)>;

struct Response {
  int status = 200;
  Headers headers;           // extra header fields
  std::string content_type;  // empty: no Content-Type field
  std::string body;
  StreamProducer stream;                      // set: the body is produced by this callback (chunked)
  std::optional<std::filesystem::path> file;  // set: the body is this file's content

  Response() = default;
  // A JSON answer with status 200, so that handlers can return a Json value directly.
  Response(const Json& value);  // NOLINT(google-explicit-constructor)

  // Compact JSON, non-ASCII written as itself, "application/json".
  static Response json(const Json& value, int status = 200);
  static Response bytes(std::string body, std::string content_type, int status = 200);
  // "text/plain; charset=utf-8".
  static Response text(std::string body, int status = 200);
  // Location header, empty body; 307 keeps the method, as the usual temporary redirect.
  static Response redirect(std::string location, int status = 307);
  // No body and no content type (e.g. the empty 404 of unknown front-end paths).
  static Response empty(int status);
  // The file's bytes with the content type given, or guessed from its name when empty. A file missing when the
  // answer is sent makes it a 500.
  static Response send_file(std::filesystem::path path, std::string content_type = "");
  static Response streaming(StreamProducer producer, std::string content_type, int status = 200);

  Response& with_header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  bool is_stream() const { return static_cast<bool>(stream); }
  bool is_file() const { return file.has_value(); }
};

// The plain content type for a file name by its suffix (case-insensitive), as the usual mimetypes table gives it;
// nullopt for a suffix the table does not know.
std::optional<std::string> known_content_type(const std::filesystem::path& path);

// The content type for a file name by its suffix, as the usual mimetypes table gives it; text types get
// "; charset=utf-8"; an unknown suffix gives "text/plain; charset=utf-8" (as file responses usually fall back).
std::string guess_content_type(const std::filesystem::path& path);

}  // namespace quorvia::http
