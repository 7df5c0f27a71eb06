// Relevance of the knowledge search over real documents: the corpus of bench/knowledge_corpus.py (Debian's
// documentation: PDF, HTML, Word, Markdown and text, English and Chinese) ingested through the knowledge API in
// process, without a model, once into one base holding every document and once into bases of at most 40; then
// every question of bench/knowledge_questions.tsv searched in the base that holds its answer document, with the
// default request (evidence pack on):
//   - without a model (lexical routing),
//   - with a model that trusts the candidates' order: it answers the document route with the first 5 candidates
//     it was given and the bucket route with the first `max_buckets` (a model in a child process of its own),
//   - and, as a baseline, SQLite FTS5 bm25 over the same extracted text cut into chunks of about 900 characters.
// Measures: document hit@5 (the answer document owns one of the first five evidence items) and passage hit@5 (one
// of the first five items' content holds the question's passage; compared lower-cased with all white space
// removed, so that a line break a PDF or an HTML element put inside a phrase does not hide it), and the search's
// latency. Prints figures only; never fails a build.
//
//   knowledge_relevance_bench [CORPUS [QUESTIONS]]   the bench (CORPUS default build/bench-corpus)
//   knowledge_relevance_bench check [CORPUS [QUESTIONS]]  the questions whose passage is not in the text the
//                                                    product extracts from their document (no ingest)
//   knowledge_relevance_bench text CORPUS OUT         writes that extracted text of each document to OUT/<path>.txt
//
// KNOWLEDGE_BENCH_MISSES=1 lists every missed question with what was found instead; KNOWLEDGE_BENCH_ONLY=all or
// =parts runs one of the two layouts.
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/knowledge.h"
#include "app/api/knowledge_bases.h"
#include "app/common/document_text.h"
#include "app/common/encoding.h"
#include "app/common/json.h"
#include "app/common/pdf_content_scan.h"
#include "app/common/text.h"
#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/db/models/agents.h"
#include "app/db/models/model_configs.h"
#include "app/db/search_index.h"
#include "app/knowledge/knowledge_search.h"
#include "app/knowledge/section_tree.h"
#include "app/knowledge/text_extraction.h"
#include "app/migration/migration.h"
#include "app/runtime_logging/logger.h"
#include "app/security/encryption.h"
#include "app/testing/test_server.h"
#include "bench_support.h"

namespace {

using namespace quorvia;
using Clock = std::chrono::steady_clock;

// Both the rows main inserts and every API call and search use this tenant id; they have to agree
// for the search to see the ingested documents.
constexpr const char* kTenant = "tenant_bench";
// Caps both the items judge looks at and the rows the baseline fetches, so all systems are scored
// at the same depth.
constexpr std::size_t kTopK = 5;
constexpr std::size_t kPartSize = 40;             // the search loads the 40 most recently updated documents
constexpr std::size_t kBaselineChunkChars = 900;  // about the product's chunk length
// The seed fixes the sequence std::mt19937 gives, but how std::shuffle uses it is up to the
// standard library, so another library may yield another order.
constexpr unsigned kShuffleSeed = 20240517;       // the ingest order, the same on every run

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- Corpus and questions ----

struct Document {
  std::string path;  // corpus-relative
  std::string kind;  // pdf, html, docx, md, txt
  std::string lang;  // en, zh
};

struct Question {
  // 1-based line in the questions file, counting skipped lines as well, so that a message leads
  // straight to the row.
  int line = 0;
  std::string kind;  // exact, paraphrase
  std::string lang;
  std::string document;
  std::string passage;
  std::string question;
};

// Keeps empty fields: "a\t\tb" gives "a", "" and "b", and a trailing tab gives a last empty
// column. The result holds at least one element even for an empty line, so cols[0] exists for
// every caller.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    out.push_back(line.substr(start, tab - start));
  }
  out.push_back(line.substr(start));
  return out;
}

// nullopt means the manifest could not be opened; an empty vector means it was read but named no
// usable document. The callers print the first case as a missing manifest or corpus and still exit
// with 0.
std::optional<std::vector<Document>> read_manifest(const std::filesystem::path& corpus) {
  std::ifstream in(corpus / "manifest.tsv");
  if (!in) return std::nullopt;
  std::vector<Document> docs;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.starts_with("path\t")) continue;
    const std::vector<std::string> cols = split_tabs(line);
    // A row whose file is not on disk is dropped without a message. Later steps take the size of
    // each listed document and read it, and so rely on this test. Columns after the third are
    // ignored.
    if (cols.size() >= 3 && std::filesystem::is_regular_file(corpus / cols[0])) {
      docs.push_back({cols[0], cols[1], cols[2]});
    }
  }
  return docs;
}

// A file that cannot be opened gives an empty list, the same as one without questions. Rows with
// too few columns are reported and left out; extra columns are ignored.
std::vector<Question> read_questions(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<Question> out;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before any row is skipped, otherwise comment and header rows would shift the
    // reported line numbers.
    ++number;
    if (line.empty() || line[0] == '#' || line.starts_with("kind\t")) continue;
    const std::vector<std::string> cols = split_tabs(line);
    if (cols.size() < 5) {
      std::printf("questions line %d: %zu columns, 5 expected\n", number, cols.size());
      continue;
    }
    out.push_back({number, cols[0], cols[1], cols[2], cols[3], cols[4]});
  }
  return out;
}

// Binary mode matters because PDF and Word files pass through here and go on to extraction or
// base64 byte for byte. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string basename_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Lower-cased, every white space character removed.
std::string match_form(std::string_view s) {
  // Works on code points, not bytes, so that white space outside ASCII is recognised as one
  // character. "Foo\n Bar" and "foo bar" both become "foobar". Passage and searched text must both
  // go through this function before they are compared.
  std::u32string out;
  for (char32_t c : text::to_u32(text::to_lower(s))) {
    if (!text::is_space(c)) out.push_back(c);
  }
  return text::from_u32(out);
}

// The text the ingest pipeline works on (extracted and normalised); nullopt with the reason when it refuses.
std::optional<std::string> product_text(const std::filesystem::path& corpus, const Document& doc,
                                        std::string* why = nullptr) {
  try {
    // Extraction gets the bare file name, the same name ingest uploads, so both paths present the
    // document alike. Any standard exception from extraction or normalisation counts as a refusal,
    // and its message is the reason handed back through `why`.
    knowledge::ExtractedText extracted = knowledge::extract_text(basename_of(doc.path), read_file(corpus / doc.path));
    return knowledge::normalize_text(extracted.text);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

// The pages the PDF's scan finds over their budget, for a refused PDF: "" when none is.
std::string pdf_scan_note(const std::string& bytes) {
  try {
    // One page is enough here: this first read only serves to learn the page count, which the scan
    // below needs as its limit.
    const doctext::PdfText first = doctext::pdf_page_texts(bytes, {.max_pages = 1});
    const std::vector<std::size_t> heavy =
        doctext::pdf_pages_past_budget(bytes, static_cast<std::size_t>(first.page_count));
    // Each note begins with a blank because main appends it directly to the job's error. The
    // scan's page indexes start at 0, so the first page is printed with 1 added.
    if (heavy.empty()) return " (the page scan passes every page)";
    return " (the page scan finds " + std::to_string(heavy.size()) + " of " + std::to_string(first.page_count) +
           " pages over their budget, the first page " + std::to_string(heavy.front() + 1) + ")";
  } catch (const std::exception& e) {
    return std::string(" (") + e.what() + ")";
  }
}

// ---- The trusting model, in a child process ----

// A model provider that routes by the order of the candidates it is shown: the first 5 documents, the first
// `max_buckets` buckets. Forked before this process starts a thread; serves until the parent's end of its pipe
// closes.
class TrustingModelProcess {
 public:
  // Two pipes join the processes: the child reports its port through the first, and the second
  // carries no bytes at all, only the fact that the parent still holds its end open. The
  // constructor returns once the port is known, so base_url is valid from then on.
  TrustingModelProcess() {
    int port_pipe[2];
    int stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::abort();
    // A fork copies only the calling thread. A lock held by some other thread at that moment would
    // stay locked in the child for good, which is why main creates this object before anything
    // that starts threads.
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    // The child has to close its own copy of the stop pipe's writing end. If it kept that copy,
    // the pipe would never count as hung up and the child would outlive the parent's close.
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      // Does not return, so the child never runs on into the parent's half of the constructor or
      // into the rest of main.
      serve(port_pipe[1], stop_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_fd_ = stop_pipe[1];
    // Blocks until the child has written its port. Since the parent has already closed its own
    // writing end, a child that dies early makes the read return 0 bytes, and the abort follows
    // instead of an endless wait.
    if (::read(port_pipe[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) std::abort();
    ::close(port_pipe[0]);
  }
  // The order is essential: closing the pipe is what tells the child to finish, so waiting first
  // would hang forever. The wait then reaps the child, leaving no zombie.
  ~TrustingModelProcess() {
    ::close(stop_fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  TrustingModelProcess(const TrustingModelProcess&) = delete;
  TrustingModelProcess& operator=(const TrustingModelProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // The ids of the candidates in the order given: from the parsed input, else (an input cut to the model's
  // budget is no JSON) every "id" key of the text.
  static std::vector<std::string> candidate_ids(const std::string& input, const char* list_key) {
    std::vector<std::string> ids;
    // A parsed input with the wanted list is final even when that list is empty. The text scan
    // below runs only when the input is not a JSON object or has no such array.
    if (const std::optional<Json> parsed = json::try_parse(input); parsed && parsed->is_object()) {
      const auto list = parsed->find(list_key);
      if (list != parsed->end() && list->is_array()) {
        for (const Json& item : *list) ids.push_back(json::get_string(item, "id"));
        return ids;
      }
    }
    // The scan takes the next quoted string after each "id" key, at whatever depth the key stands.
    // An id cut off by the end of the input is dropped: from "id":"d1"},{"id":"d only d1 is
    // returned, because the second value has no closing quote.
    const std::string key = "\"id\":";
    for (std::size_t at = input.find(key); at != std::string::npos; at = input.find(key, at + key.size())) {
      const std::size_t open = input.find('"', at + key.size());
      const std::size_t close = open == std::string::npos ? open : input.find('"', open + 1);
      if (close == std::string::npos) break;
      ids.push_back(input.substr(open + 1, close - open - 1));
    }
    return ids;
  }

  // Only the last message is read. Which route is asking is told by the option name found in the
  // raw text, so a cut input that no longer parses still gets an answer of the right shape, as
  // long as the option survived the cut.
  static std::string answer_for(const Json& request) {
    std::string input;
    if (request.contains("messages") && request["messages"].is_array() && !request["messages"].empty()) {
      const Json& content = request["messages"].back()["content"];
      input = content.is_string() ? content.get<std::string>() : content.dump();
    }
    const bool documents = input.find("\"max_documents\"") != std::string::npos;
    std::size_t limit = 5;
    if (!documents) {
      // The 14 added below is the length of the key searched for here, quotes and colon included.
      // strtoul skips blanks and stops at the first character that is no digit, so "max_buckets":
      // 6, gives 6. Without the key the limit is 4.
      const std::size_t at = input.find("\"max_buckets\":");
      limit = at == std::string::npos ? 4 : std::strtoul(input.c_str() + at + 14, nullptr, 10);
    }
    std::vector<std::string> ids = candidate_ids(input, documents ? "documents" : "buckets");
    // Only ever shortens: with fewer candidates than the limit, all of them are selected in the
    // order given.
    if (ids.size() > limit) ids.resize(limit);
    return json::dump_compact(Json{{documents ? "selected_document_ids" : "selected_bucket_ids", ids}});
  }

 private:
  // The inner block ends the server and the router before the process exits. The exit itself is
  // ::_exit, which skips exit handlers and does not flush stdio, so output buffers inherited from
  // the parent at the fork are not written twice.
  [[noreturn]] static void serve(int report_fd, int stop_fd) {
    {
      http::Router router;
      // The pattern takes a POST to any path, so the answer does not depend on which endpoint the
      // model client appends to the base URL.
      router.route({"POST"}, "/{rest:path}", {}, [](http::RequestContext& ctx) {
        // A body that is not JSON becomes an empty object, which answer_for turns into an empty
        // bucket selection instead of an error.
        const Json request = json::try_parse(ctx.request().body).value_or(Json::object());
        const Json completion{
            {"id", "chatcmpl-bench"},
            {"object", "chat.completion"},
            {"choices", Json::array({Json{{"index", 0},
                                          {"message", Json{{"role", "assistant"}, {"content", answer_for(request)}}},
                                          {"finish_reason", "stop"}}})},
            {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
        return http::Response::bytes(json::dump_compact(completion), "application/json");
      });
      testing::TestServer server(router);
      const int port = server.port();
      // The port travels as the raw bytes of an int, which works because both ends are the same
      // program. It is sent after the server has been constructed, so the parent cannot learn of a
      // port before there is one.
      if (::write(report_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
      pollfd stop{stop_fd, POLLIN, 0};
      // poll returns 0 on each one-second timeout and the loop goes on. When the parent's end
      // closes, poll reports the hang-up even though only POLLIN was asked for, and the loop ends.
      // The kernel closes that end too if the parent dies, so the child is not left behind.
      while (::poll(&stop, 1, 1000) == 0) {
      }
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
};

// ---- Ingest through the API, in process ----

class Api {
 public:
  Api(db::Database& database, const security::SecretContext& secrets)
      : app_(bench::bearer_router(database, secrets)), token_(bench::bench_user_token(database, secrets)) {
    api::register_knowledge_routes(app_,
                                   api::KnowledgeApiOptions{config::Settings{}, secrets, database,
                                                            std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources"});
    api::register_knowledge_base_routes(app_);
    // Run after both sets of routes are registered, so that hooks added by either registration are
    // included. The destructor runs the matching shutdown hooks.
    app_.run_startup_hooks();
  }
  ~Api() { app_.run_shutdown_hooks(); }

  // The answer's status and JSON body (null when it is none).
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& raw_query = "",
                            const std::string& body = "") {
    // The request is put together by hand and given straight to the router, with no socket
    // involved. The query is therefore set twice, raw and parsed, and the bearer token is added to
    // each request.
    http::Request request;
    request.method = method;
    request.path = path;
    request.raw_query = raw_query;
    request.query_params = http::parse_query(raw_query);
    request.headers.add("Authorization", "Bearer " + token_);
    // A GET passes no body and so gets no content type either.
    if (!body.empty()) {
      request.headers.add("Content-Type", "application/json");
      request.body = body;
    }
    http::Response response = app_.handle(std::move(request));
    return {response.status, json::try_parse(response.body).value_or(Json())};
  }

 private:
  http::Router app_;
  std::string token_;
};

struct Ingested {
  // main takes an empty id as the sign of a refusal, whether the upload, a job read or the job
  // itself failed.
  std::string document_id;  // empty when the job did not succeed
  std::string status;
  std::string error;
  double ms = 0;
};

// Returns the new base's id, or an empty string after printing what the API answered. The printed
// body is cut to 200 characters to keep the report readable.
std::string make_base(Api& api, const std::string& name) {
  const auto [status, body] = api.call("POST", "/api/enterprise/knowledge-bases", "",
                                       json::dump_compact(Json{{"tenant_id", kTenant}, {"name", name}}));
  if (status != 200) {
    std::printf("making the base %s: %d %s\n", name.c_str(), status, json::dump_compact(body).substr(0, 200).c_str());
    return "";
  }
  return json::get_string(body, "id");
}

Ingested ingest(Api& api, const std::string& base, const std::filesystem::path& corpus, const Document& doc) {
  Ingested out;
  // The clock starts before the file is read and base64-encoded, so the time covers the whole way
  // in, not only the job.
  const Clock::time_point start = Clock::now();
  const Json upload{{"tenant_id", kTenant},
                    {"knowledge_base_id", base},
                    {"filename", basename_of(doc.path)},
                    {"content_base64", enc::base64_encode(read_file(corpus / doc.path))}};
  auto [status, job] = api.call("POST", "/api/enterprise/knowledge/documents", "", json::dump_compact(upload));
  if (status != 200) {
    out.status = "upload " + std::to_string(status);
    out.error = json::dump_compact(job).substr(0, 300);
    return out;
  }
  const std::string path = "/api/enterprise/knowledge/jobs/" + json::get_string(job, "id");
  // The upload answers with a job, which is read again every 5 ms until it is neither queued nor
  // running. The measured time can therefore run over the job's real end by about one pause. There
  // is no time limit: a job that never leaves these states keeps the bench waiting.
  while (json::get_string(job, "status") == "queued" || json::get_string(job, "status") == "running") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto [read_status, read] = api.call("GET", path, std::string("tenant_id=") + kTenant);
    if (read_status != 200) {
      out.status = "job read " + std::to_string(read_status);
      out.error = json::dump_compact(read).substr(0, 300);
      return out;
    }
    // The whole job is replaced, so the loop condition and the fields read after the loop come
    // from the latest answer.
    job = std::move(read);
  }
  // Set only when the job came to an end; the early returns above leave it at 0.
  out.ms = ms_since(start);
  out.status = json::get_string(job, "status");
  out.error = json::get_string(job, "error");
  if (out.status == "succeeded") out.document_id = json::get_string(job, "document_id");
  return out;
}

// ---- The FTS5 baseline ----

// CJK runs become their overlapping 2-character pieces, blank-separated, so that unicode61 indexes each piece as
// a token (a run of one stays itself); the rest of the text is left as it is.
std::string cjk_bigrams(std::string_view s) {
  // Without this step unicode61 would take a whole CJK run as one token, and a word inside a
  // longer run would not match. 知识库 becomes the two tokens 知识 and 识库. The doubled blanks that
  // arise around runs do no harm, as the tokenizer only splits on them.
  const std::u32string cps = text::to_u32(s);
  std::u32string out;
  for (std::size_t i = 0; i < cps.size();) {
    if (!text::is_cjk(cps[i])) {
      out.push_back(cps[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < cps.size() && text::is_cjk(cps[end])) ++end;
    out.push_back(U' ');
    // The pair loop below does nothing for a run of length one, so the single character has to be
    // written here or it would be lost.
    if (end - i == 1) out.push_back(cps[i]);
    for (std::size_t j = i; j + 1 < end; ++j) {
      out.push_back(cps[j]);
      out.push_back(cps[j + 1]);
      out.push_back(U' ');
    }
    out.push_back(U' ');
    i = end;
  }
  return text::from_u32(out);
}

// The question as an FTS5 query: its tokens (letters and digits; CJK as 2-character pieces), quoted, OR-ed.
std::string fts_query(std::string_view question) {
  std::vector<std::string> tokens;
  // Holds the tokens already taken; the vector beside it keeps their order.
  std::set<std::string> seen;
  std::u32string token;
  const auto flush = [&] {
    if (!token.empty() && seen.insert(text::from_u32(token)).second) tokens.push_back(text::from_u32(token));
    token.clear();
  };
  for (char32_t c : text::to_u32(text::to_lower(cjk_bigrams(question)))) {
    // Everything not accepted here separates tokens, the double quote included, so no token can
    // break out of the quotes put around it below. The range from 0xC0 lets accented Latin, Greek
    // and Cyrillic letters through; 0xD7 and 0xF7 are the multiplication and division signs.
    const bool word = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || text::is_cjk(c) ||
                      (c >= 0xC0 && c < 0x2000 && c != 0xD7 && c != 0xF7);
    if (word) {
      token.push_back(c);
    } else {
      flush();
    }
  }
  // A question that ends in a letter or digit has no separator after its last token, which would
  // be lost without this call.
  flush();
  std::string query;
  // In quotes a token is a plain string to FTS5, never query syntax. With OR, a chunk that holds
  // just one of the words can match, and bm25 sorts out the better ones. A question without tokens
  // gives an empty query, which search catches before it reaches SQLite.
  for (const std::string& t : tokens) query += (query.empty() ? "\"" : " OR \"") + t + "\"";
  return query;
}

// The text cut into chunks of at most kBaselineChunkChars characters, lines packed whole where they fit.
std::vector<std::string> baseline_chunks(const std::string& text) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_chars = 0;
  // Ends the open chunk. One that holds nothing but white space is thrown away, so calling this
  // with nothing collected is harmless.
  const auto close = [&] {
    if (!text::is_blank(current)) chunks.push_back(current);
    current.clear();
    current_chars = 0;
  };
  for (const std::string& line : text::split(text, "\n")) {
    std::string rest = line;
    std::size_t chars = text::length(rest);
    // A line too long for one chunk is cut into full pieces, after closing the open chunk so that
    // the text's order is kept. A line of 2000 characters gives two chunks of 900, and its last
    // 200 start a new chunk that the following lines may fill up.
    while (chars > kBaselineChunkChars) {
      close();
      chunks.push_back(text::head(rest, kBaselineChunkChars));
      rest = text::tail(rest, chars - kBaselineChunkChars);
      chars -= kBaselineChunkChars;
    }
    // The 1 stands for the line break added below. With 850 characters collected, a line of 60
    // would make 911, so the chunk is closed and the line opens the next one with 61.
    if (current_chars + chars + 1 > kBaselineChunkChars) close();
    current += rest + "\n";
    current_chars += chars + 1;
  }
  close();
  return chunks;
}

class Baseline {
 public:
  Baseline() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) std::abort();
  }
  ~Baseline() { sqlite3_close(db_); }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // A table of its own per base, so that bm25's statistics are the base's, as the product's scope is.
  void add(const std::string& base, const std::string& path, const std::vector<std::string>& chunks) {
    // Table names come from a running number, fts_0, fts_1 and so on, because the base key holds
    // blanks and punctuation that could not stand bare in SQL. Entries are never removed, so a
    // number is not used twice.
    if (!tables_.count(base)) {
      const std::string name = "fts_" + std::to_string(tables_.size());
      // Only the body is searchable, and it holds the text with its CJK runs cut into pairs. The
      // path and the unaltered chunk are merely stored, so that scoring compares the passage with
      // the original text.
      exec("CREATE VIRTUAL TABLE " + name +
           " USING fts5(body, path UNINDEXED, content UNINDEXED, tokenize = 'unicode61')");
      tables_[base] = name;
    }
    // One transaction for all chunks of the document spares SQLite a commit for each row.
    exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, ("INSERT INTO " + tables_[base] + " (body, path, content) VALUES (?, ?, ?)").c_str(), -1,
                       &stmt, nullptr);
    for (const std::string& chunk : chunks) {
      const std::string body = cjk_bigrams(chunk);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which it must do here because the body
      // string ends with each pass of the loop.
      sqlite3_bind_text(stmt, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, chunk.c_str(), static_cast<int>(chunk.size()), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      // The statement is prepared once and has to be reset before new values can be bound for the
      // next chunk.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }

  // The best chunks by bm25: (path, content).
  std::vector<std::pair<std::string, std::string>> search(const std::string& base, const std::string& question) {
    // An unknown base, a question without tokens or a statement that cannot be prepared all give
    // an empty result, which is scored as a miss.
    std::vector<std::pair<std::string, std::string>> out;
    const std::string query = fts_query(question);
    if (query.empty() || !tables_.count(base)) return out;
    const std::string& t = tables_[base];
    sqlite3_stmt* stmt = nullptr;
    // FTS5's bm25 gives better matches smaller values, so the plain ascending order puts the best
    // chunk first. The table name is joined into the text because SQL cannot bind a name; the
    // query itself is bound.
    const std::string sql = "SELECT path, content FROM " + t + " WHERE " + t + " MATCH ? ORDER BY bm25(" + t +
                            ") LIMIT " + std::to_string(kTopK);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
    sqlite3_bind_text(stmt, 1, query.c_str(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The strings are copied at once, since SQLite's column pointers hold only until the next
      // step or the finalize.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  // A failure is printed and the run goes on. The message is allocated by SQLite and has to be
  // given back with sqlite3_free.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::printf("baseline: %s: %s\n", sql.substr(0, 80).c_str(), error ? error : "?");
      sqlite3_free(error);
    }
  }

  sqlite3* db_ = nullptr;
  // Base key to table name. The key is whatever main passes, so add and search must be called with
  // the same string for a base.
  std::map<std::string, std::string> tables_;
};

// ---- Scoring ----

enum System { kNoModel = 0, kWithModel = 1, kBaseline = 2, kSystems = 3 };
// Indexed by System, so the names must stay in the order of the enum. kSystems is the number of
// systems and has to remain its last value.
const char* const kSystemNames[kSystems] = {"no model", "with model", "FTS5 bm25"};

struct Tally {
  int n = 0;
  int doc = 0;
  int passage = 0;
  void add(bool d, bool p) {
    ++n;
    doc += d;
    passage += p;
  }
};

// For a group without questions it gives a dash of the same width instead of dividing by zero. 7
// of 9 comes out as " 78%", padded so that columns line up.
std::string percent(int part, int whole) {
  if (whole == 0) return "   -";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3.0f%%", 100.0 * part / whole);
  return buf;
}

// One layout of the corpus over bases, with what the ingest made of it.
struct Layout {
  std::string name;
  std::vector<std::string> bases;                  // in creation order
  // Filled for every document before the ingest starts, so it also has entries for those refused
  // later. The two document id maps below hold only ingested documents and are each other's
  // inverse.
  std::map<std::string, std::string> base_of;      // corpus path -> base id
  std::map<std::string, std::size_t> base_size;    // base id -> documents put into it
  std::map<std::string, std::string> document_of;  // corpus path -> document id (ingested ones)
  std::map<std::string, std::string> path_of;      // document id -> corpus path
};

struct Found {
  // Runs parallel to the contents: entry i of both belongs to the same evidence item, and judge
  // indexes them together.
  std::vector<std::string> paths;  // of the first evidence items
  std::vector<std::string> contents;
  std::string last_phase;
  // Set by product_search alone. For the baseline this flag and the next stay false and the phase
  // stays empty.
  bool routed = false;        // the answer document was among the selected documents
  bool failed_route = false;  // a model route failed (traced)
  double ms = 0;
};

struct Outcome {
  bool doc = false;
  bool passage = false;
};

// The two hits are judged independently. A passage found in an item of some other document still
// counts as a passage hit, and a document hit says nothing about the passage. Hits add up over the
// items, so their rank within the first five makes no difference.
Outcome judge(const Found& found, const Question& q) {
  Outcome o;
  const std::string wanted = match_form(q.passage);
  for (std::size_t i = 0; i < found.paths.size() && i < kTopK; ++i) {
    o.doc = o.doc || found.paths[i] == q.document;
    o.passage = o.passage || match_form(found.contents[i]).find(wanted) != std::string::npos;
  }
  return o;
}

// The search is confined to the one base that holds the answer document. The lookup throws for a
// document the layout does not know, which is why main leaves out such questions beforehand.
Found product_search(knowledge::KnowledgeService& service, const Layout& layout, const Question& q,
                     const std::optional<db::ModelConfig>& model) {
  knowledge::KnowledgeSearchRequest request;
  request.tenant_id = kTenant;
  request.query = q.question;
  request.knowledge_base_ids = {layout.base_of.at(q.document)};
  request.need_evidence_pack = true;
  Found found;
  // Only the service call is timed; mapping ids to paths and reading the trace come after the
  // clock is read.
  const Clock::time_point start = Clock::now();
  const knowledge::KnowledgeSearchResponse response = service.search(request, model);
  found.ms = ms_since(start);
  const auto answer = layout.document_of.find(q.document);
  for (const Json& item : response.evidence_pack) {
    const auto path = layout.path_of.find(json::get_string(item, "document_id"));
    // An id the layout does not know becomes "?", which matches no document but keeps paths and
    // contents equally long.
    found.paths.push_back(path == layout.path_of.end() ? "?" : path->second);
    found.contents.push_back(json::get_string(item, "content"));
  }
  for (const Json& card : response.selected_documents) {
    // Stays false when the answer document was never ingested, as there is no id to compare with.
    found.routed =
        found.routed || (answer != layout.document_of.end() && json::get_string(card, "id") == answer->second);
  }
  // The last trace entry shows where the search ended; print_diagnosis counts these phases.
  if (!response.trace.empty()) found.last_phase = json::get_string(response.trace.back(), "phase");
  for (const Json& item : response.trace) {
    const std::string phase = json::get_string(item, "phase");
    found.failed_route = found.failed_route || phase == "document_route_failed" || phase == "bucket_selection_failed";
  }
  return found;
}

// ---- The modes ----

int dump_texts(const std::filesystem::path& corpus, const std::filesystem::path& out) {
  const auto docs = read_manifest(corpus);
  if (!docs) {
    std::printf("no corpus manifest in %s\n", corpus.c_str());
    return 0;
  }
  for (const Document& doc : *docs) {
    std::string why;
    const std::optional<std::string> text = product_text(corpus, doc, &why);
    if (!text) {
      std::printf("%s: refused: %s\n", doc.path.c_str(), why.c_str());
      continue;
    }
    // ".txt" is added to the full name instead of replacing the extension, so guide.pdf and
    // guide.html in one folder do not overwrite each other.
    const std::filesystem::path target = out / (doc.path + ".txt");
    // An output stream does not create missing folders, and corpus paths may have several levels.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << *text;
  }
  return 0;
}

int check_questions(const std::filesystem::path& corpus, const std::vector<Question>& questions) {
  const auto docs = read_manifest(corpus);
  if (!docs) {
    std::printf("no corpus manifest in %s\n", corpus.c_str());
    return 0;
  }
  // Each document is extracted once, however many questions name it. A missing key means not tried
  // yet, while an entry without a value means refused, so the refusal is also printed only once.
  std::map<std::string, std::optional<std::string>> texts;  // none: refused
  std::map<std::string, Document> by_path;
  for (const Document& doc : *docs) by_path[doc.path] = doc;
  int bad = 0;
  int on_refused = 0;
  for (const Question& q : questions) {
    if (!by_path.count(q.document)) {
      std::printf("line %d: no document %s\n", q.line, q.document.c_str());
      // A question whose document the corpus lacks is added to the same count as a passage that
      // was not found.
      ++bad;
      continue;
    }
    if (!texts.count(q.document)) {
      std::string why;
      texts[q.document] = product_text(corpus, by_path[q.document], &why);
      if (texts[q.document]) {
        // The text is replaced by its comparison form once here, so that only the short passage
        // has to be converted for each question.
        texts[q.document] = match_form(*texts[q.document]);
      } else {
        std::printf("%s is refused: %s\n", q.document.c_str(), why.c_str());
      }
    }
    if (!texts[q.document]) {
      ++on_refused;
    } else if (texts[q.document]->find(match_form(q.passage)) == std::string::npos) {
      std::printf("line %d: passage not in %s: %s\n", q.line, q.document.c_str(), q.passage.c_str());
      ++bad;
    }
  }
  std::printf("%zu questions: %d with a passage not in the extracted text of their document, %d on refused documents\n",
              questions.size(), bad, on_refused);
  return 0;
}

struct Run {
  // Points into main's list of questions, which must not change or go away while the runs are in
  // use.
  const Question* q;
  System system;
  Found found;
  Outcome outcome;
};

void print_table(const Layout& layout, const std::vector<Run>& runs) {
  std::map<std::tuple<int, std::string, std::string>, Tally> cells;  // system, question kind, lang
  for (const Run& r : runs) {
    // Each run is counted in four cells: an exact English question goes to exact/en, exact/all,
    // all/en and all/all. The "all" rows are thus true totals, and a kind or language not printed
    // below still shows up in them.
    for (const std::string& kind : {r.q->kind, std::string("all")}) {
      for (const std::string& lang : {r.q->lang, std::string("all")}) {
        cells[{r.system, kind, lang}].add(r.outcome.doc, r.outcome.passage);
      }
    }
  }
  std::printf("\n%s\n", layout.name.c_str());
  std::printf("%-11s %-4s %4s |", "questions", "lang", "n");
  for (const char* s : kSystemNames) std::printf(" %-15s|", s);
  std::printf("\n%-11s %-4s %4s |", "", "", "");
  for (int s = 0; s < kSystems; ++s) std::printf(" %-6s %-8s|", "doc@5", "psg@5");
  std::printf("\n");
  for (const char* kind : {"exact", "paraphrase", "all"}) {
    for (const char* lang : {"en", "zh", "all"}) {
      // main puts every question to every system, so the count of one system stands for the whole
      // row. The reference stays good while later lookups add empty cells, since std::map does not
      // move its elements.
      const Tally& first = cells[{kNoModel, kind, lang}];
      std::printf("%-11s %-4s %4d |", kind, lang, first.n);
      for (int s = 0; s < kSystems; ++s) {
        const Tally& t = cells[{s, kind, lang}];
        std::printf(" %-6s %-8s|", percent(t.doc, t.n).c_str(), percent(t.passage, t.n).c_str());
      }
      std::printf("\n");
    }
  }
}

void print_by_file_kind(const std::vector<Run>& runs, const std::map<std::string, Document>& docs) {
  std::map<std::pair<int, std::string>, Tally> cells;
  for (const Run& r : runs) cells[{r.system, docs.at(r.q->document).kind}].add(r.outcome.doc, r.outcome.passage);
  std::printf("  by the answer document's kind (doc@5 / psg@5):\n");
  for (const char* kind : {"pdf", "html", "docx", "md", "txt"}) {
    std::printf("  %-5s %4d |", kind, cells[{kNoModel, kind}].n);
    for (int s = 0; s < kSystems; ++s) {
      const Tally& t = cells[{s, kind}];
      std::printf(" %-11s %s / %s |", kSystemNames[s], percent(t.doc, t.n).c_str(), percent(t.passage, t.n).c_str());
    }
    std::printf("\n");
  }
}

void print_diagnosis(const Layout& layout, const std::vector<Run>& runs, db::Session& session,
                     const std::string& biggest_base, const std::string& biggest_document) {
  // The search looks at the most recently updated documents of the base only.
  std::set<std::string> window;
  // The query runs per base, because the limit applies to each base and not to the layout as a
  // whole. The ids of all bases then share one set.
  for (const std::string& base : layout.bases) {
    for (const db::Row& row : session.rows("SELECT id FROM knowledge_documents WHERE knowledge_base_id = ? AND "
                                           "status = 'ready' ORDER BY updated_at DESC LIMIT ?",
                                           {base, static_cast<std::int64_t>(knowledge::kDocumentWindow)})) {
      window.insert(db::as_text(db::get(row, "id")).value_or(""));
    }
  }
  // The baseline is left out, as it has neither a trace nor a choice of documents to report on.
  for (int s : {kNoModel, kWithModel}) {
    std::map<std::string, int> phases;
    int routed = 0, n = 0, failed_routes = 0;
    std::vector<double> times, big_base_times;
    for (const Run& r : runs) {
      if (r.system != s) continue;
      ++n;
      routed += r.found.routed;
      ++phases[r.found.last_phase.empty() ? "(no trace)" : r.found.last_phase];
      failed_routes += r.found.failed_route;
      times.push_back(r.found.ms);
      if (layout.base_of.at(r.q->document) == biggest_base) big_base_times.push_back(r.found.ms);
    }
    std::printf("  %-10s: search p50 %.1f ms, p99 %.1f ms", kSystemNames[s], bench::percentile(times, 0.5),
                bench::percentile(times, 0.99));
    // Left out when no question belongs to that base, since there would be no times to take a
    // percentile of.
    if (!big_base_times.empty()) {
      std::printf(
          "; in the base of the largest metadata (%zu questions; that document %s the window) p50 %.1f ms, "
          "p99 %.1f ms",
          big_base_times.size(), window.count(biggest_document) ? "inside" : "outside",
          bench::percentile(big_base_times, 0.5), bench::percentile(big_base_times, 0.99));
    }
    int routed_but_missed = 0;
    // Counts the questions where the right document was chosen but the passage did not reach the
    // first items, so the loss came after the choice of documents.
    for (const Run& r : runs) routed_but_missed += r.system == s && r.found.routed && !r.outcome.passage;
    std::printf(
        "\n              answer document among the routed documents: %s (%d of them without the passage in "
        "the first %zu items); searches end at:",
        percent(routed, n).c_str(), routed_but_missed, kTopK);
    for (const auto& [phase, count] : phases) std::printf(" %s %d", phase.c_str(), count);
    if (failed_routes) std::printf("; %d failed model routes", failed_routes);
    std::printf("\n");
  }
  int outside = 0, n = 0;
  for (const Run& r : runs) {
    // Every question has one run per system, so keeping to a single system counts each question
    // once. An answer document that was never ingested counts as outside.
    if (r.system != kNoModel) continue;
    ++n;
    const auto doc = layout.document_of.find(r.q->document);
    outside += doc == layout.document_of.end() || !window.count(doc->second);
  }
  std::printf("  questions whose answer document is outside the %zu most recently updated of its base: %d of %d\n",
              knowledge::kDocumentWindow, outside, n);
}

void print_misses(const std::vector<Run>& runs, const std::string& layout) {
  for (const Run& r : runs) {
    // The passage decides what a miss is. A run that found the right document without the passage
    // is listed too, marked with "(document hit)" at its end. The baseline's misses are included.
    if (r.outcome.passage) continue;
    std::printf("MISS %s | %s | %s %s line %d | %s | want %s \"%s\" | end %s | got:", layout.c_str(),
                kSystemNames[r.system], r.q->kind.c_str(), r.q->lang.c_str(), r.q->line, r.q->question.c_str(),
                r.q->document.c_str(), r.q->passage.c_str(), r.found.last_phase.c_str());
    for (std::size_t i = 0; i < r.found.paths.size() && i < kTopK; ++i) std::printf(" %s", r.found.paths[i].c_str());
    std::printf("%s\n", r.outcome.doc ? " (document hit)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs, also into a file
  const std::filesystem::path default_questions =
      std::filesystem::path(QUORVIA_SOURCE_DIR) / "bench" / "knowledge_questions.tsv";
  // The first argument is either a mode word or the corpus folder, so a folder named "text" or
  // "check" has to be given as a path such as ./text.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "text") {
    if (argc < 4) {
      std::printf("usage: knowledge_relevance_bench text CORPUS OUT\n");
      return 0;
    }
    return dump_texts(argv[2], argv[3]);
  }
  if (mode == "check") {
    const std::filesystem::path corpus = argc > 2 ? argv[2] : "build/bench-corpus";
    return check_questions(corpus, read_questions(argc > 3 ? argv[3] : default_questions));
  }
  const std::filesystem::path corpus = argc > 1 ? argv[1] : "build/bench-corpus";
  const std::vector<Question> all_questions = read_questions(argc > 2 ? argv[2] : default_questions);
  const std::optional<std::vector<Document>> manifest = read_manifest(corpus);
  std::printf("knowledge search relevance over real documents (hit@%zu of the evidence pack)\n", kTopK);
  // An absent corpus ends the run with 0, so a machine that never fetched the documents merely
  // skips the bench.
  if (!manifest || manifest->empty()) {
    std::printf("no corpus in %s (bench/knowledge_corpus.py fetches it): skipped\n", corpus.c_str());
    return 0;
  }
  const char* only_env = std::getenv("KNOWLEDGE_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  const bool show_misses = std::getenv("KNOWLEDGE_BENCH_MISSES") != nullptr;

  TrustingModelProcess model_process;  // before any thread starts
  runtime_logging::set_stderr_logging_for_tests(false);

  // The process id in the name keeps runs that go on at the same time from sharing a database.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvia-relevance-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const config::Settings settings;
  const security::SecretContext secrets("relevance-bench-secret", dir);
  db::Database database("sqlite:///" + (dir / "bench.db").string());
  migration::init_db(database);
  {
    db::Session s = database.session();
    bench::add_tenant_and_user(s, kTenant, "admin");
    db::AgentProfile overall;
    overall.id = "agent_bench_overall";
    overall.tenant_id = kTenant;
    overall.name = "overall";
    overall.is_overall = true;
    s.insert(overall);
    s.commit();
  }
  // This configuration is not stored in the database; it is handed to each search directly. Its
  // key is encrypted with the same secrets object the search service gets, so the service can
  // decrypt it.
  db::ModelConfig model;
  model.tenant_id = kTenant;
  model.name = "trusting model";
  model.base_url = model_process.base_url();
  model.api_key_encrypted = security::encrypt_secret("sk-bench", secrets);
  model.model = "trusting";

  // A copy, because the order is shuffled further down while the manifest stays as it was read.
  std::vector<Document> docs = *manifest;
  std::map<std::string, Document> doc_by_path;
  std::map<std::string, int> by_kind;
  double megabytes = 0;
  for (const Document& d : docs) {
    doc_by_path[d.path] = d;
    ++by_kind[d.kind + "/" + d.lang];
    megabytes += static_cast<double>(std::filesystem::file_size(corpus / d.path)) / 1e6;
  }
  std::printf("corpus %s: %zu documents, %.1f MB:", corpus.c_str(), docs.size(), megabytes);
  for (const auto& [k, n] : by_kind) std::printf(" %s %d", k.c_str(), n);
  std::printf("\n");
  std::vector<Question> questions;
  for (const Question& q : all_questions) {
    // The searches and tables look documents up with at(), which throws for an unknown path, so
    // questions without a document must be dropped here.
    if (doc_by_path.count(q.document)) {
      questions.push_back(q);
    } else {
      std::printf("question line %d: its document %s is not in the corpus: left out\n", q.line, q.document.c_str());
    }
  }
  // One fixed order for every layout, mixing packages, kinds and languages.
  std::shuffle(docs.begin(), docs.end(), std::mt19937(kShuffleSeed));

  Api api(database, secrets);
  std::vector<Layout> layouts;
  if (only.empty() || only == "all") {
    Layout all;
    all.name = "one base of all " + std::to_string(docs.size()) + " documents";
    all.bases.push_back(make_base(api, "relevance all"));
    for (const Document& d : docs) all.base_of[d.path] = all.bases[0];
    layouts.push_back(std::move(all));
  }
  if (only.empty() || only == "parts") {
    Layout parts;
    // Rounds up: 85 documents give (85 + 39) / 40 = 3 bases. The slices below then take i * 3 /
    // 85, so documents 0 to 28 go to the first base, 29 to 56 to the second and 57 to 84 to the
    // third, which makes 29, 28 and 28.
    const std::size_t count = (docs.size() + kPartSize - 1) / kPartSize;
    parts.name = std::to_string(count) + " bases of at most " + std::to_string(kPartSize) + " documents";
    for (std::size_t b = 0; b < count; ++b)
      parts.bases.push_back(make_base(api, "relevance part " + std::to_string(b + 1)));
    // Contiguous slices of the shuffled order, as even as they come.
    for (std::size_t i = 0; i < docs.size(); ++i) parts.base_of[docs[i].path] = parts.bases[i * count / docs.size()];
    layouts.push_back(std::move(parts));
  }

  std::map<std::string, Ingested> refused;  // corpus path -> the failed job (first layout's)
  for (Layout& layout : layouts) {
    const Clock::time_point start = Clock::now();
    std::vector<std::pair<double, std::string>> slowest;
    for (const Document& d : docs) {
      const std::string& base = layout.base_of[d.path];
      ++layout.base_size[base];
      const Ingested got = ingest(api, base, corpus, d);
      if (got.document_id.empty()) {
        refused.emplace(d.path, got);
        continue;
      }
      // Recorded in both directions: by path to find a question's answer document, by id to name
      // what a search returned. Refused documents get neither entry.
      layout.document_of[d.path] = got.document_id;
      layout.path_of[got.document_id] = d.path;
      slowest.emplace_back(got.ms, d.path);
    }
    // Sorting through reverse iterators gives descending order, so the slowest document comes
    // first.
    std::sort(slowest.rbegin(), slowest.rend());
    std::printf("%s: %zu of %zu documents ingested in %.1f s; slowest:", layout.name.c_str(), layout.document_of.size(),
                docs.size(), ms_since(start) / 1000);
    for (std::size_t i = 0; i < 3 && i < slowest.size(); ++i) {
      std::printf(" %s %.1f s", slowest[i].second.c_str(), slowest[i].first / 1000);
    }
    std::printf("\n");
  }
  for (const auto& [path, job] : refused) {
    std::printf("refused: %s: %s: %s%s\n", path.c_str(), job.status.c_str(), job.error.c_str(),
                doc_by_path[path].kind == "pdf" ? pdf_scan_note(read_file(corpus / path)).c_str() : "");
  }

  db::Session session = database.session();
  // The documents whose metadata (card and section tree) is largest, and the base of the largest per layout.
  std::map<std::string, std::string> biggest_base;      // layout name -> base id
  std::map<std::string, std::string> biggest_document;  // layout name -> document id
  std::map<std::string, std::string> path_of_any;
  // Each layout ingests its own copy of a document under an id of its own, so the maps are joined
  // to name a row of either layout.
  for (const Layout& layout : layouts) path_of_any.insert(layout.path_of.begin(), layout.path_of.end());
  {
    const std::vector<db::Row> rows = session.rows(
        "SELECT id, knowledge_base_id, length(metadata_json) AS bytes, bucket_count, chunk_count FROM "
        "knowledge_documents ORDER BY bytes DESC");
    std::printf("largest document metadata:");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string id = db::as_text(db::get(rows[i], "id")).value_or("");
      const std::string base = db::as_text(db::get(rows[i], "knowledge_base_id")).value_or("");
      // With two layouts a document has two rows of like size, so only rows 0, 2 and 4 are
      // printed; with one layout, rows 0 to 5. The std::max keeps the modulo from dividing by
      // zero.
      if (i < 6 && i % std::max<std::size_t>(layouts.size(), 1) == 0) {
        std::printf(" %s %.1f MB (%lld buckets, %lld chunks);",
                    path_of_any.count(id) ? path_of_any[id].c_str() : id.c_str(),
                    static_cast<double>(db::as_int(db::get(rows[i], "bytes")).value_or(0)) / 1e6,
                    static_cast<long long>(db::as_int(db::get(rows[i], "bucket_count")).value_or(0)),
                    static_cast<long long>(db::as_int(db::get(rows[i], "chunk_count")).value_or(0)));
      }
      for (const Layout& layout : layouts) {
        // The rows come largest first, so the first one that belongs to a layout is that layout's
        // largest; later ones no longer change it.
        if (!biggest_base.count(layout.name) && layout.path_of.count(id)) {
          biggest_base[layout.name] = base;
          biggest_document[layout.name] = id;
        }
      }
    }
    std::printf("\n");
  }

  // How much of each document's text its chunks carry (chunk characters over the document's characters).
  {
    // Taken from the first layout, and there from the base that holds the ingested document whose
    // path sorts first. With the layout of one base that is the base of all documents.
    const Layout& layout = layouts.front();
    std::vector<std::pair<double, std::string>> coverage;
    for (const db::Row& row : session.rows(
             "SELECT d.id AS id, json_extract(d.metadata_json, '$.char_count') AS chars, d.bucket_count AS buckets, "
             "(SELECT coalesce(sum(length(c.content)), 0) FROM knowledge_chunks c WHERE c.document_id = d.id) AS held "
             "FROM knowledge_documents d WHERE d.knowledge_base_id IN (SELECT knowledge_base_id FROM "
             "knowledge_documents WHERE id = ?)",
             {layout.document_of.begin()->second})) {
      const std::string id = db::as_text(db::get(row, "id")).value_or("");
      const double chars = static_cast<double>(db::as_int(db::get(row, "chars")).value_or(0));
      // Skips rows of documents that were not ingested successfully and those without a character
      // count, which would divide by zero.
      if (!layout.path_of.count(id) || chars <= 0) continue;
      // The ratio comes first in the pair so that sorting brings the least covered documents to
      // the front. 800 characters held in chunks out of 1000 give 0.80.
      coverage.emplace_back(static_cast<double>(db::as_int(db::get(row, "held")).value_or(0)) / chars,
                            layout.path_of.at(id) + " (" + std::to_string(static_cast<long>(chars)) + " chars, " +
                                std::to_string(db::as_int(db::get(row, "buckets")).value_or(0)) + " buckets)");
    }
    std::sort(coverage.begin(), coverage.end());
    std::vector<double> ratios;
    for (const auto& c : coverage) ratios.push_back(c.first);
    std::printf("chunk characters over text characters per document: p10 %.2f, p50 %.2f, p90 %.2f; lowest:",
                bench::percentile(ratios, 0.1), bench::percentile(ratios, 0.5), bench::percentile(ratios, 0.9));
    for (std::size_t i = 0; i < 5 && i < coverage.size(); ++i) {
      std::printf(" %s %.2f;", coverage[i].second.c_str(), coverage[i].first);
    }
    std::printf("\n");
  }

  // Questions whose passage no chunk of their document holds cannot be found by passage.
  {
    int unreachable = 0;
    const Layout& layout = layouts.front();
    for (const Question& q : questions) {
      const auto doc = layout.document_of.find(q.document);
      // Questions on refused documents are passed over here and do not enter the count.
      if (doc == layout.document_of.end()) continue;
      bool held = false;
      const std::string wanted = match_form(q.passage);
      for (const db::Row& row :
           session.rows("SELECT content FROM knowledge_chunks WHERE document_id = ?", {doc->second})) {
        // Chunks are tested one at a time, in the comparison form judge uses, so a passage divided
        // between two chunks counts as not held.
        held = held || match_form(db::as_text(db::get(row, "content")).value_or("")).find(wanted) != std::string::npos;
        if (held) break;
      }
      if (!held) {
        ++unreachable;
        if (show_misses) std::printf("no chunk holds the passage of line %d (%s)\n", q.line, q.document.c_str());
      }
    }
    std::printf("%zu questions (%d with a passage that no chunk of its document holds)\n", questions.size(),
                unreachable);
  }

  // The baseline's chunks, from the same extracted text.
  Baseline baseline;
  {
    // Each text is extracted and cut once and then reused for every layout. Refused documents get
    // no entry, so they are missing from the baseline as well.
    std::map<std::string, std::vector<std::string>> chunks;
    for (const Document& d : docs) {
      if (const std::optional<std::string> text = product_text(corpus, d)) chunks[d.path] = baseline_chunks(*text);
    }
    for (const Layout& layout : layouts) {
      for (const Document& d : docs) {
        // The layout's name is part of the key, which keeps the tables of the two layouts apart.
        // The search further down has to build exactly the same string.
        if (chunks.count(d.path)) baseline.add(layout.name + "|" + layout.base_of.at(d.path), d.path, chunks[d.path]);
      }
    }
  }

  knowledge::KnowledgeService service(session, settings, secrets,
                                      std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources");
  for (const Layout& layout : layouts) {
    std::vector<Run> runs;
    for (const Question& q : questions) {
      for (int s = 0; s < kSystems; ++s) {
        Run run{&q, static_cast<System>(s), {}, {}};
        if (s == kBaseline) {
          const Clock::time_point start = Clock::now();
          for (auto& [path, content] : baseline.search(layout.name + "|" + layout.base_of.at(q.document), q.question)) {
            run.found.paths.push_back(path);
            run.found.contents.push_back(content);
          }
          run.found.ms = ms_since(start);
        } else {
          // The two product systems differ in this argument alone; request, base and scoring are
          // the same.
          run.found = product_search(service, layout, q, s == kWithModel ? std::optional(model) : std::nullopt);
        }
        // One function scores all three systems, so their figures can be compared directly.
        run.outcome = judge(run.found, q);
        runs.push_back(std::move(run));
      }
    }
    print_table(layout, runs);
    print_by_file_kind(runs, doc_by_path);
    {
      std::vector<double> times;
      for (const Run& r : runs) {
        // print_diagnosis covers only the two product systems, so the baseline's latency is worked
        // out here.
        if (r.system == kBaseline) times.push_back(r.found.ms);
      }
      std::printf("  %-10s: search p50 %.1f ms, p99 %.1f ms\n", kSystemNames[kBaseline], bench::percentile(times, 0.5),
                  bench::percentile(times, 0.99));
    }
    print_diagnosis(layout, runs, session, biggest_base[layout.name], biggest_document[layout.name]);
    if (show_misses) print_misses(runs, layout.name);
  }
  {
    // What the start-up migration costs an existing database of this size: the full-text index built anew.
    db::Session s = database.session();
    // Moves what is still in the write-ahead log into the database file and empties the log, so
    // that the file size read next covers all the data.
    s.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const double megabytes = static_cast<double>(std::filesystem::file_size(dir / "bench.db")) / 1e6;
    const Clock::time_point start = Clock::now();
    db::rebuild_search_index(s);
    s.commit();
    // Covers the rebuild and its commit, not the checkpoint. Divided by 10 and by the megabytes it
    // gives seconds per 100 MB: 3000 ms over 150 MB are 3.0 s, or 2.0 s per 100 MB.
    const double ms = ms_since(start);
    std::printf("search index built anew over a %.0f MB database in %.1f s (%.1f s per 100 MB)\n", megabytes, ms / 1000,
                ms / 10 / megabytes);
  }
  // With an error code passed in, a failed delete is reported there instead of thrown, so leftover
  // temporary files do not spoil a finished run.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
