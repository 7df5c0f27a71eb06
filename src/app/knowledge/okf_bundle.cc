/*
 * Packs a knowledge base's pages into an in-memory zip of Markdown files, reads pages back from
 * such a zip or from a single Markdown file, and stores page text as bucket and chunk rows. Export
 * first settles the page ids, then builds the index, the log and one file per page from that same
 * list, so links and file names agree. Import picks its path by file extension and returns parsed
 * pages without touching the database. Writing evidence rows is a separate step over page records:
 * it replaces the document's earlier page buckets and ends in a single commit.
 */
#include "app/knowledge/okf_bundle.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "app/common/document_text.h"
#include "app/common/text.h"
#include "app/common/time.h"

namespace quorvia::knowledge {

namespace {

// Size caps are in bytes: 16 << 20 is 16 MiB for one entry and 256 << 20 is 256 MiB for the whole
// bundle.
constexpr std::uint64_t kPageBytes = 16ull << 20;
constexpr std::uint64_t kBundleBytes = 256ull << 20;
constexpr std::size_t kBundleEntries = 10000;
constexpr std::size_t kUndescribedPageSummaryChars = 320;
constexpr std::size_t kBundleChunkSummaryChars = 180;
constexpr std::size_t kBundleContextWindowChars = 260;

bool ends_with_ci(std::string_view value, std::string_view suffix) {
  // The size test must come first, because the subtraction is unsigned and would wrap for a value
  // shorter than the suffix.
  return value.size() >= suffix.size() && text::iequals_ascii(value.substr(value.size() - suffix.size()), suffix);
}

std::string last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The name without its final extension (a dot in the last path component).
std::string without_extension(std::string_view name) {
  // A dot before the last slash belongs to a folder, so "v1.2/intro" stays whole while
  // "notes/v1.2.md" becomes "notes/v1.2".
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(name);
  return std::string(name.substr(0, dot));
}

// Looks only at the last path component and keeps the dot: "a.b/PAGES.ZIP" gives ".zip",
// "a.b/readme" gives an empty string.
std::string extension_lower(std::string_view name) {
  const std::string last = last_component(name);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  return text::ascii_lower(std::string_view(last).substr(dot));
}

// A blank type falls under "Topic" for the index headings only; the evidence rows store
// concept_type as it is.
std::string page_type(const db::KnowledgeConcept& page) {
  std::string type = text::trim(page.concept_type);
  return type.empty() ? "Topic" : type;
}

// The page's own description wins; the frontmatter value is the fallback when that is unset or
// empty, and a null there gives an empty text.
std::string page_description(const db::KnowledgeConcept& page) {
  if (page.description && !page.description->empty()) return *page.description;
  const Json& value = json::member(page.frontmatter_json, "description");
  return value.is_null() ? "" : json::value_text(value);
}

// Trimming drops the blank lines that the builders leave after their last section, so the file
// ends in exactly one newline.
std::string join_lines_trimmed(const std::vector<std::string>& lines) {
  return text::trim(text::join(lines, "\n")) + "\n";
}

std::string today_utc() { return timefmt::to_iso(utc_now()).substr(0, 10); }

// The pages a bundle holds: ids normalised again, empty and repeated ids left out, first come first kept.
std::vector<db::KnowledgeConcept> exportable_pages(const std::vector<db::KnowledgeConcept>& concepts) {
  std::vector<db::KnowledgeConcept> out;
  std::set<std::string> seen;
  for (const db::KnowledgeConcept& page : concepts) {
    std::string id = normalize_concept_id(page.concept_id);
    // The id is checked after normalising, so two pages whose ids differ only before that step
    // count as repeats and the later one is dropped.
    if (id.empty() || !seen.insert(id).second) continue;
    db::KnowledgeConcept copy = page;
    copy.concept_id = std::move(id);
    out.push_back(std::move(copy));
  }
  return out;
}

// ---- writing the archive ----

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Builds the exception for the caller to throw. The message is copied before zip_error_fini, since
// the text from zip_error_strerror may belong to the error object.
std::runtime_error zip_failure(const char* what, zip_error_t* error) {
  std::string message = std::string("OKF bundle ") + what + " failed: " + zip_error_strerror(error);
  zip_error_fini(error);
  return std::runtime_error(message);
}

// Builds the zip in a growable memory source and returns its bytes. libzip reads the entry data
// only at zip_close and does not copy it here, so the strings in entries must stay alive and
// unchanged until then.
std::string write_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw zip_failure("buffer", &error);
  zip_source_keep(buffer.get());  // the archive's close releases one reference; ours reads the result
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    // A failed open has not taken over the extra reference, so it is given back here; the
    // unique_ptr releases the other one.
    zip_source_free(buffer.get());
    throw zip_failure("open", &error);
  }
  for (const auto& [name, content] : entries) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = data == nullptr ? -1 : zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add owns the source only once it succeeds, so on failure it is still ours to
      // free.
      if (data != nullptr) zip_source_free(data);
      // Discarding drops the archive without writing it and releases the reference it holds on the
      // buffer.
      zip_discard(archive);
      throw std::runtime_error("OKF bundle entry failed: " + name);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // The entries are compressed and written to the buffer here. When closing fails the archive
  // stays open, so its message is read first and then it is discarded.
  if (zip_close(archive) != 0) {
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("OKF bundle close failed: " + message);
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The finished size is known only after the close, and the source must be opened before it can
  // be read.
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    throw std::runtime_error("OKF bundle read-back failed");
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  // A short read counts as a failure too, so a truncated archive is never returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) throw std::runtime_error("OKF bundle read-back failed");
  return bytes;
}

// ---- evidence rows ----

std::vector<std::string> paragraphs_of(std::string_view body) {
  std::vector<std::string> out;
  std::string current;
  auto close = [&] {
    std::string trimmed = text::trim(current);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
    current.clear();
  };
  std::size_t start = 0;
  // The bound is inclusive, so an empty last line is still visited; with no newline left, end is
  // body.size() and the next start passes the bound, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (text::is_blank(line)) {
      close();
    } else {
      if (!current.empty()) current += "\n";
      current.append(line);
    }
    start = end + 1;
  }
  // The last paragraph may have no blank line after it, so it is flushed here.
  close();
  return out;
}

void remove_page_buckets(db::Session& session, const std::string& tenant_id, const std::string& document_id) {
  for (const db::KnowledgeBucket& bucket :
       session.query<db::KnowledgeBucket>().where("tenant_id", tenant_id).where("document_id", document_id).all()) {
    // Buckets of the same document without this flag came from elsewhere and are kept.
    // create_concept_evidence_rows sets the flag, so both places must use the same key.
    if (!json::is_true(bucket.metadata_json, "okf_concept_bucket")) continue;
    for (const db::KnowledgeChunk& chunk :
         session.query<db::KnowledgeChunk>().where("tenant_id", tenant_id).where("bucket_id", bucket.id).all()) {
      session.remove(chunk);
    }
    session.remove(bucket);
  }
}

}  // namespace

zip::ZipLimits okf_bundle_limits() {
  zip::ZipLimits limits;
  limits.max_total_bytes = kBundleBytes;
  limits.max_entry_bytes = kPageBytes;
  limits.max_entries = kBundleEntries;
  return limits;
}

// Writes frontmatter, then one heading per page type with its pages listed by id. The name and
// description are dumped as JSON strings, so a quote or colon in them cannot break the frontmatter
// line.
std::string build_index_markdown(const db::KnowledgeBase& kb, const std::vector<db::KnowledgeConcept>& concepts) {
  std::vector<std::string> lines = {"---",
                                    "okf_version: " + json::dump_display(Json(std::string(kOkfVersion))),
                                    "title: " + json::dump_display(Json(kb.name)),
                                    "description: " + json::dump_display(Json(kb.description.value_or(""))),
                                    "---",
                                    ""};
  // std::map orders UTF-8 texts bytewise, which is code-point order.
  std::map<std::string, std::vector<const db::KnowledgeConcept*>> by_type;
  // The map holds pointers into concepts, which is not changed while they are in use.
  for (const db::KnowledgeConcept& page : concepts) by_type[page_type(page)].push_back(&page);
  for (auto& [type, pages] : by_type) {
    std::stable_sort(pages.begin(), pages.end(),
                     [](const auto* a, const auto* b) { return a->concept_id < b->concept_id; });
    lines.push_back("# " + type);
    lines.push_back("");
    for (const db::KnowledgeConcept* page : pages) {
      lines.push_back("* [" + page->title + "](" + page->concept_id + ".md) - " + page_description(*page));
    }
    lines.push_back("");
  }
  return join_lines_trimmed(lines);
}

// Groups messages by day, newest day first, keeping the given order within a day. ISO dates sort
// as text in date order, which is why std::greater on strings is enough.
std::string build_log_markdown(const std::vector<OkfLogEntry>& log_entries,
                               const std::vector<db::KnowledgeConcept>& concepts, std::string_view today) {
  const std::string fallback_day = today.empty() ? today_utc() : std::string(today);
  std::vector<OkfLogEntry> entries = log_entries;
  // With no log entries, the log is made up from the first pages in the given order, at most
  // kOkfLogPageEntries, each dated by its updated_at.
  if (entries.empty()) {
    for (std::size_t i = 0; i < concepts.size() && i < kOkfLogPageEntries; ++i) {
      const db::KnowledgeConcept& page = concepts[i];
      entries.push_back({.date = timefmt::to_iso(page.updated_at).substr(0, 10),
                         .message = "**Update**: Maintained [" + page.title + "](" + page.concept_id + ".md)."});
    }
  }
  std::map<std::string, std::vector<std::string>, std::greater<>> by_day;
  for (const OkfLogEntry& entry : entries) {
    // Only the date part is the key, so "2024-05-06T09:00" and "2024-05-06T17:30" share the
    // heading "2024-05-06"; an entry without a date goes under the fallback day.
    std::string day = text::head(entry.date, 10);
    if (day.empty()) day = fallback_day;
    by_day[day].push_back(entry.message.empty() ? "Update" : entry.message);
  }
  std::vector<std::string> lines = {"# Knowledge Bundle Update Log", ""};
  for (const auto& [day, messages] : by_day) {
    lines.push_back("## " + day);
    for (const std::string& message : messages) lines.push_back("* " + message);
    lines.push_back("");
  }
  return join_lines_trimmed(lines);
}

std::string export_okf_bundle(const db::KnowledgeBase& kb, const std::vector<db::KnowledgeConcept>& concepts,
                              const std::vector<OkfLogEntry>& log_entries) {
  // The index, the log and the page files all use this list, so a page left out here is neither
  // linked nor written.
  const std::vector<db::KnowledgeConcept> pages = exportable_pages(concepts);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(pages.size() + 2);
  entries.emplace_back("index.md", build_index_markdown(kb, pages));
  entries.emplace_back("log.md", build_log_markdown(log_entries, pages));
  for (const db::KnowledgeConcept& page : pages) entries.emplace_back(page.concept_id + ".md", page.content_md);
  return write_archive(entries);
}

std::vector<ParsedOkfDocument> parse_okf_bundle(std::string_view filename, std::string content,
                                                const zip::ZipLimits& limits) {
  const std::string extension = extension_lower(filename);
  std::vector<ParsedOkfDocument> pages;
  if (extension == ".zip") {
    try {
      zip::ZipReader reader(std::move(content), limits);
      std::vector<std::string> names = reader.names();
      // Sorting makes the page order independent of the order in which the archive stores its
      // entries.
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        // Inside a zip only ".md" counts, in any letter case; a ".markdown" entry is passed over,
        // although a single file with that extension is accepted below.
        if (name.empty() || name.back() == '/' || !ends_with_ci(name, ".md")) continue;
        const std::string leaf = last_component(name);
        // Export generates these two files, so they are not read as pages. The test covers every
        // folder and is case-sensitive: "guides/index.md" is skipped, "Index.md" is parsed.
        if (leaf == "index.md" || leaf == "log.md") continue;
        std::optional<std::string> bytes = reader.read(name);
        if (!bytes) continue;
        pages.push_back(parse_okf_markdown(without_extension(name), doctext::decode_text_bytes(*bytes)));
      }
    } catch (const zip::ZipError& e) {
      // Callers see archive errors as OkfBundleError; a zip that simply holds no pages gives an
      // empty list instead.
      throw OkfBundleError(e.what());
    }
    return pages;
  }
  if (extension == ".md" || extension == ".markdown") {
    // A single file does not pass through ZipReader, so the entry size limit is applied by hand.
    if (content.size() > limits.max_entry_bytes) throw OkfBundleError("entry too large: " + last_component(filename));
    pages.push_back(parse_okf_markdown(without_extension(filename), doctext::decode_text_bytes(content)));
    return pages;
  }
  throw OkfBundleError(std::string(kOkfUnsupportedFile));
}

// Packs whole paragraphs into chunks of at most limit characters and cuts only a paragraph that is
// longer by itself. With limit 100, paragraphs of 40, 50 and 20 give chunks of 92 and 20, because
// 92 + 2 + 20 is over the limit. The limit must be above zero, since the cutting loop advances by
// it.
std::vector<std::string> okf_chunk_split(std::string_view body, std::size_t limit) {
  std::vector<std::string> chunks;
  std::string current;
  auto close = [&] {
    std::string trimmed = text::trim(current);
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
    current.clear();
  };
  for (const std::string& paragraph : paragraphs_of(body)) {
    const std::size_t length = text::length(paragraph);
    if (length > limit) {
      // The pending text is flushed first so that chunks keep the order of the body.
      close();
      // Cutting by code point keeps a multi-byte UTF-8 character from being split. With limit 100,
      // a paragraph of 250 gives 100, 100 and 50, and the last piece is not joined with what
      // follows.
      const std::u32string points = text::to_u32(paragraph);
      for (std::size_t at = 0; at < points.size(); at += limit) {
        std::string slice = text::trim(text::from_u32(std::u32string_view(points).substr(at, limit)));
        if (!slice.empty()) chunks.push_back(std::move(slice));
      }
      continue;
    }
    // The 2 stands for the blank line placed between joined paragraphs.
    if (!current.empty() && text::length(current) + 2 + length > limit) close();
    if (!current.empty()) current += "\n\n";
    current += paragraph;
  }
  close();
  return chunks;
}

// Rebuilds the evidence of one document: a bucket per page with a body, and chunks holding the
// body text. Running it again replaces the earlier page buckets rather than adding to them. The
// document is taken by value, and the returned copy carries the new counts and status.
db::KnowledgeDocument create_concept_evidence_rows(db::Session& session, const std::string& tenant_id,
                                                   const std::string& knowledge_base_id,
                                                   const std::optional<std::string>& knowledge_base_version_id,
                                                   db::KnowledgeDocument document,
                                                   const std::vector<db::KnowledgeConcept>& concepts) {
  remove_page_buckets(session, tenant_id, document.id);
  std::int64_t bucket_count = 0;
  std::int64_t chunk_count = 0;
  for (std::size_t i = 0; i < concepts.size(); ++i) {
    const db::KnowledgeConcept& page = concepts[i];
    const std::string body = text::trim(okf_page_body(page.content_md));
    // A page without body text gets no bucket and is not counted.
    if (body.empty()) continue;

    db::KnowledgeBucket bucket;
    bucket.tenant_id = tenant_id;
    bucket.knowledge_base_id = knowledge_base_id;
    bucket.knowledge_base_version_id = knowledge_base_version_id;
    bucket.document_id = document.id;
    // The fallback uses the position in the input, skipped pages included, so the third page falls
    // back to "concept_3".
    bucket.bucket_key = safe_path_segment(page.concept_id, "concept_" + std::to_string(i + 1));
    bucket.title = page.title;
    bucket.summary = page.description && !page.description->empty()
                         ? *page.description
                         : okf_short_summary(body, kUndescribedPageSummaryChars);
    // Estimates one token per two characters with a floor of 1: a body of 301 characters gives
    // 150, and one of a single character gives 1 instead of 0.
    bucket.token_estimate = std::max<std::int64_t>(1, static_cast<std::int64_t>(text::length(body) / 2));

    const std::string context_window = okf_short_summary(body, kBundleContextWindowChars);
    Json chunk_ids = Json::array();
    std::int64_t index = 0;
    for (std::string& piece : okf_chunk_split(body)) {
      db::KnowledgeChunk chunk;
      chunk.tenant_id = tenant_id;
      chunk.knowledge_base_id = knowledge_base_id;
      chunk.knowledge_base_version_id = knowledge_base_version_id;
      chunk.document_id = document.id;
      chunk.bucket_id = bucket.id;
      chunk.chunk_index = index;
      chunk.summary = okf_short_summary(piece, kBundleChunkSummaryChars);
      // The reference counts from 1 while chunk_index counts from 0, so the first chunk reads
      // "evidence 1".
      chunk.source_ref = "OKF / " + page.concept_id + ".md / evidence " + std::to_string(index + 1);
      // The piece is moved from here, so the summary has to be made before this line.
      chunk.content = std::move(piece);
      chunk.metadata_json =
          Json{{"node_type", "okf_concept_chunk"}, {"concept_id", page.concept_id}, {"concept_type", page.concept_type},
               {"section_path", page.concept_id},  {"bucket_title", page.title},    {"context_window", context_window}};
      // The id is noted before the chunk is moved into the session; the bucket's metadata needs it
      // below.
      chunk_ids.push_back(chunk.id);
      session.insert(std::move(chunk));
      ++index;
    }
    Json representative = Json::array();
    // Up to three leading chunks stand for the page; a page with fewer lists them all.
    for (std::size_t k = 0; k < chunk_ids.size() && k < 3; ++k) representative.push_back(chunk_ids[k]);
    bucket.metadata_json = Json{{"okf_concept_bucket", true},
                                {"concept_id", page.concept_id},
                                {"concept_type", page.concept_type},
                                {"content", text::head(body, kOkfBucketContentChars)},
                                {"chunk_count", index},
                                {"representative_chunk_ids", std::move(representative)}};
    // The bucket is inserted after its chunks because its metadata holds their number and ids.
    session.insert(std::move(bucket));
    ++bucket_count;
    chunk_count += index;
  }
  document.bucket_count = bucket_count;
  document.chunk_count = chunk_count;
  document.status = "ready";
  document.updated_at = utc_now();
  session.update(document);
  // The only commit in this function: the removed rows, the new rows and the document's counts are
  // committed together, and an exception earlier on means it is not reached.
  session.commit();
  return document;
}

}  // namespace quorvia::knowledge
