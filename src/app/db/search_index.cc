/*
 * Builds the SQL that creates, fills and keeps in step the full-text tables of the knowledge rows,
 * together with the SQL functions this SQL calls. search_index_tables declares each index as
 * column expressions with a "{r}" placeholder. The triggers put old or new in its place and the
 * first fill puts the source table's name, so all of them derive the words in the same way. The
 * functions must be registered on a connection before it writes to a source table or rebuilds,
 * because the triggers run on the writer's connection. The outline code at the end cuts a
 * document's section tree down to the members a search shows, by a text scan first and a full
 * parse when the scan gives up.
 */
#include "app/db/search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <optional>

#include "app/common/json.h"
#include "app/common/search_tokens.h"
#include "app/common/text.h"
#include "app/db/errors.h"
#include "app/db/json_members.h"
#include "app/db/session.h"
#include "app/db/sql_functions.h"

namespace quorvia::db {

namespace {

// SQLITE_TRANSIENT makes SQLite take its own copy before the call returns, so callers may pass a
// temporary string.
void result_text(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void sql_index_text(sqlite3_context* context, int, sqlite3_value** args) {
  run_sql_function(context, [&] {
    // NULL is indexed as an empty text, so a row with a missing value still gets its entry.
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) return result_text(context, "");
    result_text(context, search_tokens::index_text(text::drop_invalid_utf8(sql_text_of(args[0]))));
  });
}

void sql_index_member(sqlite3_context* context, int, sqlite3_value** args) {
  run_sql_function(context, [&] {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
      return result_text(context, "");
    }
    // Only the text of the one member goes on to the tokenizer; the rest of the JSON adds no
    // words.
    const std::optional<std::string_view> member = top_member_value(sql_text_of(args[0]), sql_text_of(args[1]));
    if (!member) return result_text(context, "");
    result_text(context, search_tokens::json_index_text(text::drop_invalid_utf8(*member)));
  });
}

// Unlike sql_index_member, a missing member gives NULL here, not '', so a reader can tell "none"
// from an empty value. The bytes are returned as stored, with no UTF-8 filter and no splitting
// into words.
void sql_member_raw(sqlite3_context* context, int, sqlite3_value** args) {
  run_sql_function(context, [&] {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
      return sqlite3_result_null(context);
    }
    const std::optional<std::string_view> member = top_member_value(sql_text_of(args[0]), sql_text_of(args[1]));
    if (!member) return sqlite3_result_null(context);
    sqlite3_result_text64(context, member->data(), member->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  });
}

void sql_outline(sqlite3_context* context, int, sqlite3_value** args) {
  run_sql_function(context, [&] {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    const std::optional<std::string> outline = section_outline_text(sql_text_of(args[0]));
    if (!outline) return sqlite3_result_null(context);
    result_text(context, *outline);
  });
}

// Puts a row name into an expression: "search_index_text({r}.title)" with "old" becomes
// "search_index_text(old.title)". Every occurrence is replaced, since an expression may read
// several columns.
std::string with_row(const std::string& expression, std::string_view row) {
  return text::replace_all(expression, "{r}", row);
}

// Each name brings its own leading comma, because the list always follows "rowid": ", title,
// summary, scope".
std::string column_names(const SearchIndexTable& index) {
  std::string out;
  for (const SearchIndexColumn& column : index.columns) out += ", " + column.name;
  return out;
}

// Walks the columns in the same order as column_names; the two lists are paired by position in the
// INSERT statements.
std::string column_values(const SearchIndexTable& index, std::string_view row) {
  std::string out;
  for (const SearchIndexColumn& column : index.columns) out += ", " + with_row(column.expression, row);
  return out;
}

// A contentless index forgets a row only when it is told the words it was given for it: the old row's values.
std::string delete_entry(const SearchIndexTable& index) {
  // An FTS5 table with its own content can look up the stored values itself, so the rowid is
  // enough.
  if (index.keeps_content) return "DELETE FROM " + index.name + " WHERE rowid = old.rowid;";
  // The FTS5 'delete' command is an INSERT into the column named like the table. The values must
  // equal those given at insert, or stale words stay in the index. The expressions must therefore
  // give the same result for the same row each time, and a change in how they make words calls for
  // rebuild_search_index.
  return "INSERT INTO " + index.name + "(" + index.name + ", rowid" + column_names(index) + ") VALUES ('delete', " +
         "old.rowid" + column_values(index, "old") + ");";
}

std::string insert_entry(const SearchIndexTable& index) {
  return "INSERT INTO " + index.name + "(rowid" + column_names(index) + ") VALUES (new.rowid" +
         column_values(index, "new") + ");";
}

std::vector<std::string> trigger_names(const SearchIndexTable& index) {
  return {index.name + "_after_insert", index.name + "_after_delete", index.name + "_after_update"};
}

// Returns the table first and the three triggers after it; rebuild_search_index runs them in this
// order. The column list ends in a comma, which is right because the tokenize option always
// follows.
std::vector<std::string> create_sql(const SearchIndexTable& index) {
  std::string columns;
  for (const SearchIndexColumn& column : index.columns) {
    const bool unindexed =
        std::find(index.unindexed.begin(), index.unindexed.end(), column.name) != index.unindexed.end();
    columns += column.name + (unindexed ? " UNINDEXED" : "") + ", ";
  }
  const std::vector<std::string> triggers = trigger_names(index);
  std::string changed;
  for (const std::string& column : index.watched) {
    // IS NOT also counts a change from or to NULL, where <> would give NULL and the trigger would
    // not fire. For title and summary this gives "old.title IS NOT new.title OR old.summary IS NOT
    // new.summary". An index needs at least one watched column, since an empty WHEN is no valid
    // SQL.
    changed += (changed.empty() ? "" : " OR ") + ("old." + column + " IS NOT new." + column);
  }
  return {
      "CREATE VIRTUAL TABLE " + index.name + " USING fts5(" + columns + (index.keeps_content ? "" : "content='', ") +
          "tokenize='unicode61')",
      "CREATE TRIGGER " + triggers[0] + " AFTER INSERT ON " + index.source + " BEGIN " + insert_entry(index) + " END",
      "CREATE TRIGGER " + triggers[1] + " AFTER DELETE ON " + index.source + " BEGIN " + delete_entry(index) + " END",
      // A whole-row update rewrites every column: only a change of what the index holds is worth its words.
      "CREATE TRIGGER " + triggers[2] + " AFTER UPDATE ON " + index.source + " WHEN " + changed + " BEGIN " +
          delete_entry(index) + " " + insert_entry(index) + " END",
  };
}

// A row's scope as words of their own (search_scope_word in SQL).
constexpr const char* kScopeWords =
    "'t' || hex({r}.tenant_id) || ' b' || hex(coalesce({r}.knowledge_base_id, '')) || ' v' || "
    "hex(coalesce({r}.knowledge_base_version_id, '')) || ' d' || hex(coalesce({r}.document_id, ''))";

}  // namespace

const std::vector<SearchIndexTable>& search_index_tables() {
  // The watched list must name every source column its expressions read. If one is left out, an
  // update of that column alone fires nothing, and the next delete hands a contentless index words
  // it never held. The scope columns are watched for the same reason. A change here reaches an
  // existing database only through rebuild_search_index.
  static const std::vector<SearchIndexTable> tables = {
      {std::string(kChunkSearchIndex),
       "knowledge_chunks",
       {{"body", "search_index_text({r}.content)"},
        {"summary", "search_index_text({r}.summary)"},
        {"section",
         "search_index_text(CASE WHEN json_valid({r}.metadata_json) THEN {r}.metadata_json ->> "
         "'$.section_path' END)"},
        {"scope", kScopeWords}},
       {"content", "summary", "metadata_json", "tenant_id", "knowledge_base_id", "knowledge_base_version_id",
        "document_id"}},
      {std::string(kDocumentSearchIndex),
       "knowledge_documents",
       {{"title", "search_index_text({r}.title)"},
        {"filename", "search_index_text({r}.filename)"},
        {"card", "search_index_member({r}.metadata_json, 'document_card')"},
        {"card_json", "search_index_member_raw({r}.metadata_json, 'document_card')"},
        {"outline_json", "search_index_outline({r}.metadata_json)"}},
       {"title", "filename", "metadata_json"},
       true,
       {"card_json", "outline_json"}},
      {std::string(kBucketSearchIndex),
       "knowledge_buckets",
       {{"title", "search_index_text({r}.title)"},
        {"summary", "search_index_text({r}.summary)"},
        {"scope", kScopeWords}},
       {"title", "summary", "tenant_id", "knowledge_base_id", "knowledge_base_version_id", "document_id"}},
      {std::string(kConceptSearchIndex),
       "knowledge_concepts",
       {{"heading",
         "search_index_text(coalesce({r}.concept_id, '') || ' ' || coalesce({r}.concept_type, '') || ' ' "
         "|| coalesce({r}.title, '') || ' ' || coalesce({r}.description, ''))"},
        {"body", "search_index_text({r}.content_md)"},
        {"scope", kScopeWords}},
       {"concept_id", "concept_type", "title", "description", "content_md", "tenant_id", "knowledge_base_id",
        "knowledge_base_version_id", "document_id"}},
  };
  return tables;
}

void rebuild_search_index(Session& session) {
  // Writes queued rows so the fill below sees them, and opens the write transaction even when the
  // queue is empty. The drop, creation and fill thus happen as one, and no other writer can add a
  // row while the triggers are gone.
  session.flush();
  for (const SearchIndexTable& index : search_index_tables()) {
    // The triggers belong to the source tables, so dropping the index table would leave them
    // behind and the CREATE TRIGGER that follows would fail on the taken name.
    for (const std::string& trigger : trigger_names(index)) session.execute("DROP TRIGGER IF EXISTS " + trigger);
    session.execute("DROP TABLE IF EXISTS " + index.name);
    for (const std::string& sql : create_sql(index)) session.execute(sql);
    // Fills with the same expressions as the triggers, only with the source table's name as the
    // row, so that a later 'delete' finds the words it expects.
    session.execute("INSERT INTO " + index.name + "(rowid" + column_names(index) + ") SELECT rowid" +
                    column_values(index, index.source) + " FROM " + index.source);
  }
}

// Compares names only: a table or trigger that exists with an older definition still counts as
// present.
bool search_index_ready(Session& session) {
  std::size_t expected = 0;
  Params names;
  for (const SearchIndexTable& index : search_index_tables()) {
    names.emplace_back(index.name);
    for (const std::string& trigger : trigger_names(index)) names.emplace_back(trigger);
    // One table and three triggers for each index, so the four indexes expect 16 names.
    expected += 4;
  }
  std::string marks;
  for (std::size_t i = 0; i < names.size(); ++i) marks += i == 0 ? "?" : ", ?";
  const std::vector<Row> rows =
      session.rows("SELECT count(*) AS n FROM sqlite_master WHERE name IN (" + marks + ")", names);
  return !rows.empty() && as_int(get(rows[0], "n")).value_or(0) == static_cast<std::int64_t>(expected);
}

// Must agree with the scope expression in the index: kind 't' and id "ab" give "t6162". SQL's
// hex() writes capitals and this writes small letters, which match because the unicode61 tokenizer
// folds case. Hex also keeps an id with punctuation, such as "tenant_demo", in one word, where the
// tokenizer would split it. An empty id gives the kind letter alone, as a NULL id does in the
// index.
std::string search_scope_word(char kind, std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string word(1, kind);
  // Read as unsigned, so a byte above 0x7F cannot turn into a negative index.
  for (unsigned char c : id) {
    word += kHex[c >> 4];
    word += kHex[c & 0xF];
  }
  return word;
}

namespace {

// Both ways of building the outline use this list; in the scanned one it also sets the order of
// the members.
constexpr const char* kOutlineKeys[] = {"section_id", "parent_id", "title", "path", "summary", "level", "source_span"};

// The outline written from the tree's text as it is stored: each node's kept members copied as written (the last
// of a repeated key, as a parse keeps), so a large tree is scanned once and never parsed. False when the text is
// not a list of well-formed values, or a kept value is no valid JSON.
bool scanned_outline(std::string_view tree, std::string& out) {
  std::vector<std::string_view> nodes;
  if (!array_elements(tree, nodes)) return false;
  out = "[";
  std::vector<TopMember> members;
  bool first_node = true;
  for (std::string_view node : nodes) {
    members.clear();
    // An element that is no object is skipped, not treated as a failure, just as the parsing path
    // does.
    if (node.empty() || node.front() != '{') continue;
    if (!top_members(node, members)) return false;
    out += first_node ? "{" : ",{";
    first_node = false;
    bool first_member = true;
    for (const char* key : kOutlineKeys) {
      const TopMember* found = nullptr;
      for (const TopMember& member : members) {
        // No break here: the search runs on so that the last of several equal keys wins.
        if (member.key == key) found = &member;
      }
      if (found == nullptr) continue;
      // A value written compactly by this program goes as it is; any other is written anew.
      std::string value(found->value);
      // The test is coarse: a title such as "Getting started" has a space inside its quotes and is
      // parsed too, which costs a little time but leaves its value the same.
      if (value.find_first_of(" \t\n\r") != std::string::npos || value.front() == '{') {
        std::optional<Json> parsed = json::try_parse(found->value, json::kStoredMaxDepth);
        if (!parsed) return false;
        value = json::dump_compact(*parsed);
      }
      // The comma depends on what was written, not on the position in the key list, so a node
      // without section_id does not start with a comma.
      if (!first_member) out += ',';
      first_member = false;
      out += json::dump_compact(Json(key));
      out += ':';
      out += value;
    }
    out += '}';
  }
  out += ']';
  return true;
}

}  // namespace

std::optional<std::string> section_outline_text(std::string_view metadata_json) {
  const std::optional<std::string_view> tree = top_member_value(metadata_json, "section_tree");
  if (!tree) return std::nullopt;
  std::string scanned;
  // On false the half-written text in scanned is dropped and the outline is built again from a
  // parse.
  if (scanned_outline(*tree, scanned)) return scanned;
  std::optional<Json> nodes = json::try_parse(*tree, json::kStoredMaxDepth);
  if (!nodes || !nodes->is_array()) return std::nullopt;
  Json outline = Json::array();
  for (Json& node : *nodes) {
    if (!node.is_object()) continue;
    Json kept = Json::object();
    for (const char* key : kOutlineKeys) {
      auto it = node.find(key);
      // The value can be moved out because the parsed tree is discarded once the outline is built.
      if (it != node.end()) kept[key] = std::move(*it);
    }
    outline.push_back(std::move(kept));
  }
  return json::dump_compact(outline);
}

// The numbers are the argument counts, and each function reads exactly that many entries of args.
void register_search_index_functions(sqlite3* db) {
  register_sql_functions(db, {{"search_index_text", 1, &sql_index_text},
                              {"search_index_member", 2, &sql_index_member},
                              {"search_index_member_raw", 2, &sql_member_raw},
                              {"search_index_outline", 1, &sql_outline}});
}

}  // namespace quorvia::db
