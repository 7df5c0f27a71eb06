// quorvia-doc-reader: the child process in which the server parses outside documents (see app/common/doc_reader.h).
// Each task runs the in-process reader of its kind on the bytes of standard input and writes one message back.
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/common/doc_reader.h"
#include "app/common/document_text.h"
#include "app/http/errors.h"
#include "app/knowledge/text_extraction.h"
#include "app/skills/skill_file_text.h"

#if defined(__SANITIZE_ADDRESS__)
// A small quarantine, so that what the child frees counts little against its cap; its leaks end with it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:detect_leaks=0:malloc_context_size=8"; }
#endif

namespace {

using namespace quorvia;

// "pdf" max_pages|- max_chars skip_heavy(0|1): the page texts, joined in the text; their lengths in "page_bytes".
void pdf_pages(std::string& bytes, const std::vector<std::string>& args, docreader::Reply& reply) {
  doctext::PdfReadLimits limits;
  if (args.size() >= 1 && args[0] != "-") limits.max_pages = std::strtoull(args[0].c_str(), nullptr, 10);
  if (args.size() >= 2 && args[1] != "-") limits.max_chars = std::strtoull(args[1].c_str(), nullptr, 10);
  limits.skip_heavy_pages = args.size() >= 3 && args[2] == "1";
  const doctext::PdfText pdf = doctext::pdf_page_texts(bytes, limits);
  Json lengths = Json::array();
  for (const std::string& page : pdf.pages) {
    lengths.push_back(page.size());
    reply.text += page;
  }
  reply.header["page_count"] = pdf.page_count;
  reply.header["page_bytes"] = std::move(lengths);
  reply.header["skipped"] = pdf.skipped;
  reply.header["cut"] = pdf.cut;
}

// "knowledge" filename: a knowledge file's text as the ingest keeps it.
void knowledge_text(std::string& bytes, const std::vector<std::string>& args, docreader::Reply& reply) {
  knowledge::ExtractedText extracted =
      knowledge::extract_text_in_process(args.empty() ? std::string() : args[0], std::move(bytes));
  reply.header["file_type"] = extracted.file_type;
  reply.header["skipped_pages"] = extracted.skipped_pages;
  reply.text = std::move(extracted.text);
}

// "skill-docx": the text of a Word file uploaded as a skill's source.
void skill_docx(std::string& bytes, const std::vector<std::string>&, docreader::Reply& reply) {
  reply.text = skills::extract_docx_text(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, docreader::Task> tasks = {
      {"pdf", pdf_pages},
      {"knowledge", knowledge_text},
      {"skill-docx", skill_docx},
  };
#ifdef QUORVIA_TEST_BUILD
  // Children that misbehave, for the tests of the parent's bounds.
  tasks["test-allocate"] = [](std::string&, const std::vector<std::string>&, docreader::Reply&) {
    std::vector<std::vector<char>> held;
    for (;;) held.emplace_back(16u << 20, 'x');  // touched: resident at once
  };
  tasks["test-crash"] = [](std::string&, const std::vector<std::string>&, docreader::Reply&) { std::raise(SIGSEGV); };
  tasks["test-sleep"] = [](std::string&, const std::vector<std::string>&, docreader::Reply&) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  };
  tasks["test-echo"] = [](std::string& bytes, const std::vector<std::string>& args, docreader::Reply& reply) {
    reply.header["args"] = args;
    reply.text = std::move(bytes);
  };
  // The file names of the shared libraries the reader has mapped (its start maps them all).
  tasks["test-libraries"] = [](std::string&, const std::vector<std::string>&, docreader::Reply& reply) {
    Json names = Json::array();
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
          const std::string_view path = info->dlpi_name == nullptr ? "" : info->dlpi_name;
          if (!path.empty()) static_cast<Json*>(out)->push_back(path.substr(path.rfind('/') + 1));
          return 0;
        },
        &names);
    reply.header["libraries"] = std::move(names);
  };
#endif
  const std::vector<docreader::Refusal> refusals = {
      [](const std::exception& e, Json& header) {
        if (!dynamic_cast<const knowledge::KnowledgeParseError*>(&e)) return false;
        header["kind"] = "parse";
        header["message"] = e.what();
        return true;
      },
      [](const std::exception& e, Json& header) {
        if (!dynamic_cast<const doctext::PdfError*>(&e)) return false;
        header["kind"] = "pdf";
        header["message"] = e.what();
        return true;
      },
      [](const std::exception& e, Json& header) {
        const auto* http_error = dynamic_cast<const http::HttpError*>(&e);
        if (http_error == nullptr) return false;
        header["kind"] = "http";
        header["status"] = http_error->status();
        header["message"] = http_error->detail();
        return true;
      },
  };
  return docreader::serve(argc, argv, tasks, refusals);
}
