/*
 * Reads a document in a child process, so that a crash, a hang or runaway memory there reaches the
 * caller as ReaderFailed. run() is the parent's end: it spawns the program, feeds it the bytes,
 * gathers its output under limits on time, memory and size, then checks the exit status and the
 * reply. serve() is the child's end: it reads all its input before it runs the named task and
 * writes one reply. Both ends share the format: a JSON header on one line, then text of exactly
 * the header's text_bytes. read_pdf_pages() builds on run() and cuts that text back into pages.
 */
#include "app/common/doc_reader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <new>

#include "app/common/process.h"

namespace quorvia::docreader {

namespace {

using process::Clock;

// The child's resident memory from /proc/<pid>/statm (its second field, in pages); none once it is gone.
std::optional<std::size_t> resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return resident_pages * page;
}

std::string_view reason_name(ReaderFailed::Reason reason) {
  switch (reason) {
    case ReaderFailed::Reason::kMemory: return "memory cap";
    case ReaderFailed::Reason::kTimeout: return "time-out";
    case ReaderFailed::Reason::kCrashed: return "crashed";
    case ReaderFailed::Reason::kTooLong: return "reply too long";
    case ReaderFailed::Reason::kBadReply: return "bad reply";
    case ReaderFailed::Reason::kNotStarted: return "not started";
  }
  return "failed";
}

// The reason, what the child's end was and the head of its error output, on one line for the log.
std::string failure_detail(ReaderFailed::Reason reason, std::string_view what, const process::Child& child) {
  // For example kCrashed with "signal 9" and the error output "oops" gives "crashed: signal 9;
  // stderr: oops".
  std::string detail(reason_name(reason));
  if (!what.empty()) detail += ": " + std::string(what);
  std::string err = child.stderr_text().substr(0, 512);
  std::replace(err.begin(), err.end(), '\n', ' ');
  if (!err.empty()) detail += "; stderr: " + err;
  return detail;
}

// Stops the child first, then throws with its error output in the detail. run() relies on this
// never returning: the code after a failed check goes on to dereference the status.
[[noreturn]] void fail(process::Child& child, ReaderFailed::Reason reason, std::string_view what = {}) {
  child.stop(std::chrono::milliseconds(0));
  throw ReaderFailed(reason, std::string(kDocumentTooComplex), failure_detail(reason, what, child));
}

// Written by run() and parsed by serve(), so both ends must keep the same spelling.
constexpr std::string_view kMemoryCapFlag = "--memory-cap=";

}  // namespace

// Prefers the program beside the running executable; the fallback paths are returned without a
// check that they exist.
std::filesystem::path reader_program() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    std::filesystem::path beside = exe.parent_path() / kReaderProgramFile;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
#ifdef QUORVIA_DOC_READER_DIR
  return std::filesystem::path(QUORVIA_DOC_READER_DIR) / kReaderProgramFile;
#else
  return exe.parent_path() / kReaderProgramFile;
#endif
}

Reply run(std::string_view task, const std::vector<std::string>& args, std::string_view bytes,
          const ReaderOptions& options) {
  process::SpawnOptions spawn;
  spawn.argv = {(options.program ? *options.program : reader_program()).string(), std::string(task),
                std::string(kMemoryCapFlag) + std::to_string(options.memory_cap)};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = process::base_child_environment();
  spawn.stderr_cap = 16 * 1024;
  std::optional<process::Child> started;
  try {
    started.emplace(process::Child::spawn(spawn));
  } catch (const process::SpawnError& e) {
    throw ReaderFailed(ReaderFailed::Reason::kNotStarted, std::string("document reader not started: ") + e.what());
  }
  process::Child& child = *started;
  // One deadline covers feeding the input, reading the reply and waiting for the exit.
  const Clock::time_point deadline = Clock::now() + options.timeout;
  std::string_view pending = bytes;
  bool input_closed = false;
  std::string out;
  for (;;) {
    // Each wait ends after one sampling interval at the latest, so memory is measured even while
    // the pipes are quiet, and it never runs past the deadline.
    const Clock::time_point tick = std::min(Clock::now() + kSampleInterval, deadline);
    if (!input_closed && !pending.empty()) {
      pending.remove_prefix(child.write_some(pending, tick));
    } else {
      // Reached at once for an empty document: the input is closed without a write.
      if (!input_closed) {
        child.close_stdin();
        input_closed = true;
      }
      child.pump(tick);
    }
    // The child's read_all() returns at end of input, so the pipe must be closed once everything
    // is written. A child that closed its input early gets no more, and the loop goes on to
    // collect its output.
    if (!input_closed && (pending.empty() || !child.stdin_open())) {
      child.close_stdin();
      input_closed = true;
    }
    out += child.take_stdout_buffer();
    if (out.size() > options.max_reply_bytes) fail(child, ReaderFailed::Reason::kTooLong);
    // Tested before memory and time, so a reply that ended in this round is not failed by a late
    // sample.
    if (child.stdout_ended()) break;
    if (const std::optional<std::size_t> resident = resident_bytes(child.pid());
        resident && *resident > options.memory_cap) {
      fail(child, ReaderFailed::Reason::kMemory, std::to_string(*resident >> 20) + " MiB resident");
    }
    if (Clock::now() >= deadline) fail(child, ReaderFailed::Reason::kTimeout);
  }
  // The end of the output is not yet success: a dying child closes its pipe too, and only the exit
  // status tells the two apart.
  const std::optional<process::ExitStatus> status = child.wait_until(deadline);
  if (!status) fail(child, ReaderFailed::Reason::kTimeout);
  if (status->signal || status->exit_code.value_or(1) != 0) {
    fail(child, ReaderFailed::Reason::kCrashed,
         status->signal ? "signal " + std::to_string(*status->signal)
                        : "exit code " + std::to_string(status->exit_code.value_or(-1)));
  }

  Reply reply;
  const std::size_t line_end = out.find('\n');
  std::optional<Json> header =
      line_end == std::string::npos ? std::nullopt : json::try_parse(std::string_view(out).substr(0, line_end));
  // Without a newline the header is empty and the test stops before line_end is used in the sum.
  // With the newline at index 20 of 24 bytes, text_bytes must be 24 - 20 - 1 = 3; a reply cut
  // short fails here.
  if (!header || !header->is_object() || !header->contains("text_bytes") ||
      !(*header)["text_bytes"].is_number_unsigned() ||
      (*header)["text_bytes"].get<std::size_t>() != out.size() - line_end - 1) {
    throw ReaderFailed(ReaderFailed::Reason::kBadReply, std::string(kDocumentTooComplex),
                       "bad reply: no header that names the text's length");
  }
  // The child caught its own failed allocation and exited with 0, so this is reported like the
  // parent's memory cap. Other refusals go back to the caller in the header.
  if (json::get_string(*header, "kind") == "too_complex") {
    throw ReaderFailed(ReaderFailed::Reason::kMemory, std::string(kDocumentTooComplex),
                       "memory cap: the reader ran out of its address space");
  }
  out.erase(0, line_end + 1);
  reply.header = std::move(*header);
  reply.text = std::move(out);
  return reply;
}

doctext::PdfText read_pdf_pages(std::string_view bytes, const doctext::PdfReadLimits& limits) {
  // Positional arguments, where "-" stands for no limit.
  const std::vector<std::string> args = {limits.max_pages ? std::to_string(*limits.max_pages) : "-",
                                         limits.max_chars == SIZE_MAX ? "-" : std::to_string(limits.max_chars),
                                         limits.skip_heavy_pages ? "1" : "0"};
  Reply reply = run("pdf", args, bytes);
  if (refused(reply)) {
    if (refusal_kind(reply) == "pdf") throw doctext::PdfError(refusal_message(reply));
    throw std::runtime_error(refusal_message(reply));
  }
  doctext::PdfText pdf;
  const Json& count = json::member(reply.header, "page_count");
  pdf.page_count = count.is_number_integer() ? count.get<int>() : 0;
  std::size_t at = 0;
  for (const Json& length : json::member(reply.header, "page_bytes")) {
    const std::size_t n = length.is_number_unsigned() ? length.get<std::size_t>() : 0;
    // `at` never passes the text's size, so the subtraction cannot wrap. With 10 bytes of text,
    // lengths 4 and 6 fit; after 4, a length of 7 exceeds the 6 left and is refused.
    if (n > reply.text.size() - at) {
      throw ReaderFailed(ReaderFailed::Reason::kBadReply, std::string(kDocumentTooComplex),
                         "bad reply: page lengths past the text");
    }
    pdf.pages.push_back(reply.text.substr(at, n));
    at += n;
  }
  for (const Json& page : json::member(reply.header, "skipped")) {
    if (page.is_number_unsigned()) pdf.skipped.push_back(page.get<std::size_t>());
  }
  pdf.cut = json::is_true(reply.header, "cut");
  return pdf;
}

namespace {

// Loops because a pipe may take only part of the data. An error ends it silently; the parent then
// finds fewer bytes than text_bytes names.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int serve(int argc, char** argv, const std::map<std::string, Task>& tasks, const std::vector<Refusal>& refusals) {
  // A non-zero exit reaches the parent as kCrashed, here with "exit code 2".
  if (argc < 2) return 2;
  const auto task = tasks.find(argv[1]);
  if (task == tasks.end()) return 2;
  std::vector<std::string> args;
  std::optional<std::size_t> memory_cap;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kMemoryCapFlag)) {
      memory_cap = std::strtoull(argv[i] + kMemoryCapFlag.size(), nullptr, 10);
    } else {
      args.emplace_back(arg);
    }
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The backstop of the parent's sampling: an allocation past it fails here at once. Address space runs well
  // above resident memory (libraries, thread stacks), hence the margin.
  if (memory_cap && *memory_cap > 0) {
    // The cap plus 1 GiB: a cap of 512 MiB allows 1.5 GiB of address space. It is set before the
    // input is read, so the document's own bytes count too.
    const rlim_t limit = static_cast<rlim_t>(*memory_cap) + (rlim_t{1} << 30);
    const rlimit space{limit, limit};
    ::setrlimit(RLIMIT_AS, &space);
  }
#endif
  std::string bytes = read_all(STDIN_FILENO);
  Reply reply;
  try {
    task->second(bytes, args, reply);
    reply.header["ok"] = true;
  } catch (const std::bad_alloc&) {
    reply = Reply{Json{{"ok", false}, {"kind", "too_complex"}}, {}};
  } catch (const std::exception& error) {
    Json header{{"ok", false}};
    bool told = false;
    for (const Refusal& refusal : refusals) {
      // The first refusal that recognises the error fills in the header, and later ones are not
      // asked.
      if ((told = refusal(error, header))) break;
    }
    if (!told) {
      header["kind"] = "error";
      header["message"] = error.what();
    }
    reply = Reply{std::move(header), {}};
  }
  // Set after every outcome, since the parent checks it for refusals too; their text is empty, so
  // it is 0.
  reply.header["text_bytes"] = reply.text.size();
  write_all(STDOUT_FILENO, json::dump_compact(reply.header) + "\n");
  write_all(STDOUT_FILENO, reply.text);
  // Refusals exit with 0 as well: the parent reads the header only after a clean exit.
  return 0;
}

}  // namespace quorvia::docreader
