// Outside documents are parsed in a child process of their own: the helper program quorvia-doc-reader (beside the
// running executable), started through common/process with an argument vector, no descriptor but its pipes and no
// variable of the server's environment beyond the base one. It reads the document's bytes from its standard input
// and writes back one bounded message: a line of compact JSON (the header) and then the text it names the length of
// (`text_bytes`). The parent samples the child's resident memory every 10 ms and kills it over its cap, kills it at
// its time-out, and takes a crash, a kill or a message past its bound as one clear failure (ReaderFailed), so that
// whatever the parsing libraries do with hostile bytes, the server stays up and bounded. In release builds the
// child also limits its own address space as a backstop (not under the address sanitizer, which reserves far more).
//
// A task is named by the caller: the child runs the in-process reader of that name and reports a refusal in its
// header ({"ok": false, "kind": ..., "message": ..., "status": ...}); the caller turns it back into its own error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/document_text.h"
#include "app/common/json.h"

namespace quorvia::docreader {

inline constexpr const char* kReaderProgramFile = "quorvia-doc-reader";
inline constexpr std::string_view kDocumentTooComplex = "文档过大或结构过于复杂，无法解析。";
inline constexpr std::size_t kDefaultMemoryCap = 256ull << 20;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kSampleInterval{10};

struct ReaderOptions {
  std::size_t memory_cap = kDefaultMemoryCap;      // resident bytes
  std::chrono::milliseconds timeout = kDefaultTimeout;  // from the start to the end of the message
  std::size_t max_reply_bytes = 160ull << 20;       // header and text together
  std::optional<std::filesystem::path> program;     // the reader found beside the executable when unset
};

// The child ended without its whole message. what() is kDocumentTooComplex, or the reason it could not be started;
// detail() says for the log what happened ("memory cap: 270 MB resident", "crashed: signal 11", the head of the
// child's error output), which the user is not shown.
class ReaderFailed : public std::runtime_error {
 public:
  enum class Reason { kMemory, kTimeout, kCrashed, kTooLong, kBadReply, kNotStarted };
  ReaderFailed(Reason reason, const std::string& message, std::string detail = {})
      : std::runtime_error(message), reason_(reason), detail_(std::move(detail)) {}
  Reason reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  Reason reason_;
  std::string detail_;
};

struct Reply {
  Json header = Json::object();  // "ok" true, or false with the child's refusal
  std::string text;
};

// The reader program: beside the running executable, else (unpackaged builds) in the build folder.
std::filesystem::path reader_program();

// Runs `task` with its arguments in a new child on `bytes` and returns its message. Throws ReaderFailed. Asserts
// (test builds) that the calling thread holds no write transaction.
Reply run(std::string_view task, const std::vector<std::string>& args, std::string_view bytes,
          const ReaderOptions& options = {});

// A refusal the child reported, thrown again by the caller as its own error type.
inline bool refused(const Reply& reply) { return !json::is_true(reply.header, "ok"); }
inline std::string refusal_kind(const Reply& reply) { return json::get_string(reply.header, "kind"); }
inline std::string refusal_message(const Reply& reply) { return json::get_string(reply.header, "message"); }

// doctext::pdf_page_texts in the child: its doctext::PdfError thrown again here; ReaderFailed past the bounds.
doctext::PdfText read_pdf_pages(std::string_view bytes, const doctext::PdfReadLimits& limits = {});

// ---- The child's side ----

// A task of the reader: the bytes read, the task's arguments; it fills the reply (header members and text) or
// throws.
using Task = std::function<void(std::string& bytes, const std::vector<std::string>& args, Reply& reply)>;
// Says how an exception of a task is reported: fills "kind", "message" (and "status" when it has one) and returns
// true, or false to leave it to the next one ("error" with what() at the end).
using Refusal = std::function<bool(const std::exception& error, Json& header)>;

// The reader's main: argv[1] names the task, the rest are its arguments; reads standard input whole, runs the task
// and writes the message to standard output. 0 when a message was written (a refusal too), 2 for an unknown task.
int serve(int argc, char** argv, const std::map<std::string, Task>& tasks, const std::vector<Refusal>& refusals);

}  // namespace quorvia::docreader
