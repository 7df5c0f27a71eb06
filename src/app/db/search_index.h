// The full-text index of the knowledge rows: which chunks, documents, buckets and concept pages best match a query.
// Four FTS5 tables, one per source table, keyed by the source row's rowid; triggers on the source tables keep them
// in step with every insert, update and delete, in the writer's own transaction, whoever the writer is. They hold
// the words of search_tokens (CJK text as two-character pieces), so a match is only ever looked up with
// search_tokens::match_any. The chunk, bucket and concept indexes keep no copy of the text (a contentless FTS5
// table, told the old words on a delete); the document index keeps, beside its words, what the search reads of a
// document's metadata (`card_json`: the document card as stored; `outline_json`: the section tree without its
// contents), so that a search never reads a document's whole metadata, which a long manual makes megabytes.
//
// SQL functions on every connection (registered by Connection::open), which the triggers call:
//   search_index_text(text)          search_tokens::index_text of the text ('' for NULL)
//   search_index_member(json, key)   search_tokens::json_index_text of the top-level member `key` of a JSON object
//                                    ('' when the text is NULL, no object, or has no such member); the stored text
//                                    is scanned, not parsed, so a document's large section tree costs no parse
//   search_index_member_raw(json, key)   that member's text as stored; NULL when there is none
//   search_index_outline(json)       the member `section_tree` (a list of node objects) with each node cut to the
//                                    members a search shows of it (section_outline_text); NULL when there is none
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace quorvia::db {

class Session;

inline constexpr std::string_view kChunkSearchIndex = "knowledge_chunk_search";
inline constexpr std::string_view kDocumentSearchIndex = "knowledge_document_search";
inline constexpr std::string_view kBucketSearchIndex = "knowledge_bucket_search";
inline constexpr std::string_view kConceptSearchIndex = "knowledge_concept_search";

// One index: its name, the table it covers and its columns, each the SQL of what it holds of a row ("{r}" stands
// for the row: new, old, or the table itself when filling).
struct SearchIndexColumn {
  std::string name;
  std::string expression;
};
struct SearchIndexTable {
  std::string name;
  std::string source;
  std::vector<SearchIndexColumn> columns;
  std::vector<std::string> watched;         // the source columns the expressions read
  bool keeps_content = false;               // a table of its own content, not a contentless one
  std::vector<std::string> unindexed = {};  // columns kept but not searched (keeps_content only)
};
const std::vector<SearchIndexTable>& search_index_tables();

// Drops the index tables and their triggers, creates them anew and fills them from the stored rows. Runs in the
// session's write transaction (flushes it); the caller commits.
void rebuild_search_index(Session& session);

// True when every index table and trigger exists.
bool search_index_ready(Session& session);

// The chunk, bucket and concept indexes also keep each row's scope as words of their own (column `scope`): "t",
// "b", "v" and "d" followed by the hex of its tenant, base, version and document ids, so that a search of one
// version reads that version's postings, not every base's. The word for one id:
std::string search_scope_word(char kind, std::string_view id);

// The section tree of a document's stored metadata with each node cut to `section_id`, `parent_id`, `title`,
// `path`, `summary`, `level` and `source_span`, as compact JSON; none when the metadata has no list there.
std::optional<std::string> section_outline_text(std::string_view metadata_json);

// Adds the SQL functions to a connection; throws DatabaseError when SQLite refuses.
void register_search_index_functions(sqlite3* db);

}  // namespace quorvia::db
