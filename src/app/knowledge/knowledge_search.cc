#include "app/knowledge/knowledge_search.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/common/regex.h"
#include "app/common/search_tokens.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/json_members.h"
#include "app/db/models/knowledge.h"
#include "app/db/search_index.h"
#include "app/knowledge/citations.h"
#include "app/knowledge/okf_page.h"
#include "app/knowledge/section_tree.h"
#include "app/knowledge/stop_words.h"
#include "app/llm/client.h"
#include "app/llm/stage_protocol.h"
#include "app/observability/spans.h"

namespace quorvia::knowledge {

namespace {

using observability::ManualSpan;

// bm25's weights of a chunk's words: its text, its summary (cut from the text, so it counts less) and its section
// path (a heading names what the text is about); its scope words weigh nothing.
constexpr const char* kChunkWeights = ", 1.0, 0.5, 2.0, 0.0";
// The chunks matched per search that the document and bucket steps weigh.
constexpr std::size_t kMatchedChunkCap = 600;
// What the index's best match of a search adds to a lexical score: at least this, and as much as the most a word
// can score in a text for each word the index matched on.
constexpr double kIndexRelevancePoints = 20.0;
constexpr double kPointsPerMatchedWord = 8.0;
constexpr double kMinConceptScore = 4.0;

using text::is_cjk;

bool starts_with_cjk(std::string_view term) {
  const std::u32string cps = text::to_u32(text::head(term, 1));
  return !cps.empty() && is_cjk(cps[0]);
}

std::vector<std::string> tokenize(std::string_view query, const Regex& runs) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string term) {
    if (terms.size() >= kMaxQueryTerms || seen.count(term) > 0) return;
    seen.insert(term);
    terms.push_back(std::move(term));
  };
  for (const RegexMatch& match : runs.find_all(query)) {
    if (terms.size() >= kMaxQueryTerms) break;
    const std::string run = text::to_lower(match.str());
    add(run);
    if (!starts_with_cjk(run)) continue;
    const std::u32string cps = text::to_u32(run);
    for (std::size_t size : {std::size_t{4}, std::size_t{3}, std::size_t{2}}) {
      if (size >= cps.size()) continue;
      for (std::size_t i = 0; i + size <= cps.size(); ++i) add(text::from_u32(cps.substr(i, size)));
    }
  }
  return terms;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

double term_weight(std::string_view term) {
  const std::size_t chars = text::length(term);
  if (chars >= 5) return 3.4;
  if (starts_with_cjk(term)) {
    if (chars == 4) return 3.0;
    if (chars == 3) return 2.5;
  }
  return 2.0;
}

double rounded2(double value) { return std::round(value * 100.0) / 100.0; }

// The first `max_chars` characters of a compact JSON text in the display style (", " and ": " between members
// and items): the stored form of a JSON column differs from the display form only by those blanks, so a prefix of
// the stored text gives the display prefix without reading the whole value.
std::string display_prefix(std::string_view compact, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (!continuation) {
      if (chars >= max_chars) break;
      ++chars;
    }
    out.push_back(c);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == ',' || c == ':') && chars < max_chars) {
      out.push_back(' ');
      ++chars;
    }
  }
  return out;
}

std::string text_of(const db::Row& row, std::string_view column) {
  return db::as_text(db::get(row, column)).value_or("");
}

Json json_of(const db::Row& row, std::string_view column) {
  std::optional<std::string> raw = db::as_text(db::get(row, column));
  if (!raw) return nullptr;
  std::optional<Json> parsed = json::try_parse(*raw, json::kStoredMaxDepth);
  return parsed ? *std::move(parsed) : Json(nullptr);
}

Json list_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : Json::array();
}

// A JSON member of a metadata column, read by SQLite without handing the whole value over.
std::string json_path(std::string_view column, std::string_view path) {
  return "(CASE WHEN json_valid(" + std::string(column) + ") THEN " + std::string(column) + " -> '" +
         std::string(path) + "' END)";
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// WHERE clauses with bound values; an empty list restricts nothing. A filter led by one column writes the others
// "+column": that keeps SQLite from choosing their indexes. The tenant's index in particular names every row of a
// local installation, and a window read from it reads and sorts the whole table.
struct Filter {
  std::string sql;
  db::Params params;
  std::string alias;  // the table's name in a join, "" for none
  // Every filter column except `lead` is kept from SQLite's choice of index: a newest-first window is then read in
  // order from the (lead, updated_at) index, or from updated_at's when there is no lead, and a look-up by ids or
  // by document from the lead's own index.
  bool lead_only = false;
  std::string_view lead;

  std::string name(std::string_view column) const {
    return (lead_only && column != lead ? "+" : "") + (alias.empty() ? "" : alias + ".") + std::string(column);
  }

  void equals(std::string_view column, db::Param value) {
    sql += " AND " + name(column) + " = ?";
    params.push_back(std::move(value));
  }
  void in_list(std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    sql += " AND " + name(column) + " IN (" + placeholders(values.size()) + ")";
    for (const std::string& value : values) params.emplace_back(value);
  }
};

std::vector<std::string> unique_in_order(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string label_of(const Json& item) {
  if (item.is_object()) {
    for (const char* key : {"path", "title", "name", "heading", "label"}) {
      const std::string value = text::trim(json::member_text(item, key));
      if (!value.empty()) return value;
    }
    return json::dump_compact(item);
  }
  if (item.is_null()) return "";
  return text::trim(json::value_text(item));
}

Json trace_item(std::string_view phase, std::string_view message, const Json& counters = Json::object()) {
  Json item = Json::object();
  item["phase"] = phase;
  item["message"] = message;
  for (auto it = counters.begin(); it != counters.end(); ++it) item[it.key()] = it.value();
  return item;
}

// A step's span: counters at its finish, an exception fails it and goes on.
template <class Body>
auto step_span(std::string operation, Json attributes, Body&& body) {
  return observability::observed_span(std::string(kKnowledgeSpan), std::move(operation), std::move(attributes),
                                      std::forward<Body>(body));
}

// ---- rows of the steps -------------------------------------------------------------------------------------------

struct ConceptCandidate {
  std::string id;
  std::string concept_id;
  std::string type;
  std::string title;
  std::string description;
  std::string body;
  std::string updated_at;  // stored form: orders as time does
  double score = 0;
};

struct DocumentCandidate {
  std::string id;
  std::string knowledge_base_id;
  std::string filename;
  std::string file_type;
  std::string title;
  std::int64_t chunk_count = 0;
  std::string updated_at;
  std::optional<std::string> card_text;  // the card as stored
  std::string card_head;                 // the first characters of the card's display JSON
};

// What the routes and the chosen documents' cards read of a document card, parsed only for those (a card with its
// outline runs to tens of kilobytes, and the lexical route needs only its head).
struct ParsedCard {
  Json card;  // the card, when it is an object
  Json title, summary, section_count;
  Json outline_heads = Json::array();
  Json entity_heads = Json::array();

  explicit ParsedCard(const std::optional<std::string>& text) {
    if (!text) return;
    std::optional<Json> parsed = json::try_parse(*text, json::kStoredMaxDepth);
    if (!parsed || !parsed->is_object()) return;
    card = *std::move(parsed);
    title = card.value("title", Json());
    summary = card.value("summary", Json());
    section_count = card.value("section_count", Json());
    for (const auto& [key, heads, count] :
         {std::tuple{"outline", &outline_heads, 2}, std::tuple{"key_entities", &entity_heads, 3}}) {
      const Json list = list_member(card, key);
      for (std::size_t i = 0; i < list.size() && i < static_cast<std::size_t>(count); ++i) heads->push_back(list[i]);
    }
  }
};

struct BucketCandidate {
  std::string id;
  std::string document_id;
  std::string title;
  std::string summary;
  std::string metadata_head;
  Json bucket_type, section_paths, quality;
};

// A document's section tree with its nodes looked up by id (the first of an id) and by parent, in tree order: a
// long manual has thousands of nodes, and a bucket names hundreds of them.
struct SectionIndex {
  Json tree;
  std::unordered_map<std::string, const Json*> by_id;
  std::unordered_map<std::string, std::vector<const Json*>> children;

  void index(Json nodes) {
    tree = std::move(nodes);
    for (const Json& node : tree) {
      if (!node.is_object()) continue;
      const std::string id = json::member_text(node, "section_id");
      if (!id.empty()) by_id.emplace(id, &node);
      const std::string parent = json::member_text(node, "parent_id");
      if (!id.empty() && !parent.empty()) children[parent].push_back(&node);
    }
  }
};

// A chunk the index matched, as the document step found it: its relevance serves the bucket step too.
struct MatchedChunk {
  std::string id;
  std::string document_id;
  std::string bucket_id;
  double score = 0;  // bm25: negative, the better match the lower
};

struct ChunkCandidate {
  std::string id;
  std::string document_id;
  std::string bucket_id;
  std::int64_t chunk_index = 0;
  std::string summary;
  std::string content;
  std::string section_id;
  double lexical = 0;
  double rank = 0;
};

// One search, step by step.
class SearchRun {
 public:
  SearchRun(db::Session& session, const config::Settings& settings, const security::SecretContext& secrets,
            const std::filesystem::path& resource_dir, const KnowledgeSearchRequest& request,
            const std::optional<db::ModelConfig>& model_config)
      : session_(session),
        settings_(settings),
        secrets_(secrets),
        resource_dir_(resource_dir),
        request_(request),
        model_config_(model_config),
        query_(text::trim(request.query)),
        lowered_query_(text::to_lower(query_)),
        terms_(search_terms(query_)),
        match_(search_tokens::match_any(query_, &is_stop_word)),
        relevance_scale_(std::max(kIndexRelevancePoints,
                                  kPointsPerMatchedWord * static_cast<double>(text::split(match_, " OR ").size()))) {}

  KnowledgeSearchResponse run() {
    if (query_.empty()) return finish();
    if (request_.agent_id && !text::is_blank(*request_.agent_id) && request_.knowledge_base_ids.empty() &&
        request_.knowledge_base_version_ids.empty()) {
      trace("no_visible_knowledge", "当前智能体没有可见知识");
      return finish();
    }

    index_ready_ = db::search_index_ready(session_);
    const std::vector<ConceptCandidate> pages = load_concepts();
    select_concepts(pages);
    if (!pages.empty()) {
      trace("okf_concept_route", "正在选择 OKF Wiki 页面",
            Json{{"candidate_count", pages.size()}, {"selected_count", selected_pages_.size()}});
    }

    const std::vector<DocumentCandidate> documents = load_documents();
    if (documents.empty()) {
      if (selected_pages_.empty()) {
        trace("no_documents", "没有可检索的知识文档或 OKF 概念");
        return finish();
      }
      trace("okf_only", "仅命中 OKF Wiki 页面");
      return finish();
    }

    trace("document_route", "正在选择知识文档", Json{{"candidate_count", documents.size()}, {"mode", request_.mode}});
    std::vector<std::string> document_ids = route_documents(documents);
    add_page_documents(document_ids);
    document_ids = unique_in_order(document_ids);
    choose_documents(documents, document_ids);
    if (chosen_documents_.empty() && selected_pages_.empty()) {
      trace("document_route_no_match", "没有足够相关的知识文档");
      return finish_trace_only();
    }

    const std::vector<BucketCandidate> buckets = load_buckets(document_ids);
    if (buckets.empty()) {
      trace("no_buckets", "所选文档没有可展开的内部索引");
      return finish();
    }
    trace("bucket_route", "正在选择内部索引",
          Json{{"candidate_count", buckets.size()}, {"selected_document_ids", document_ids}});
    const std::vector<std::string> bucket_ids = route_buckets(buckets);
    load_chosen_buckets(bucket_ids);
    if (chosen_buckets_.empty() && selected_pages_.empty()) {
      trace("bucket_route_no_match", "没有足够相关的内部索引");
      return finish();
    }

    expand_sections();
    trace("section_expand", "正在展开章节", Json{{"section_count", response_.expanded_sections.size()}});
    std::vector<ChunkCandidate> chunks = load_chunks();
    rank_chunks(chunks);
    build_evidence_pack();
    trace("read_chunks", "读取引用来源", Json{{"chunk_count", response_.chunks.size()}});
    trace("evidence_pack", "整理引用来源包", Json{{"evidence_count", response_.evidence_pack.size()}});
    return finish();
  }

 private:
  void trace(std::string_view phase, std::string_view message, const Json& counters = Json::object()) {
    response_.trace.push_back(trace_item(phase, message, counters));
  }

  KnowledgeSearchResponse finish() {
    response_.route_trace = response_.trace;
    return std::move(response_);
  }
  KnowledgeSearchResponse finish_trace_only() {
    KnowledgeSearchResponse out;
    out.trace = response_.trace;
    out.route_trace = response_.trace;
    return out;
  }

  // The column whose index a newest-first window is read from: the narrowest scope the request names (its
  // documents, else its versions; a search over whole bases or the tenant walks updated_at's). A tenant's other
  // bases then cost a version's window nothing.
  std::string_view window_lead(std::string_view document_column) const {
    if (!request_.document_ids.empty()) return document_column;
    if (!request_.knowledge_base_version_ids.empty()) return "knowledge_base_version_id";
    return {};
  }

  // ---- the full-text index -------------------------------------------------------------------------------------

  // The index picks which rows fill each window; without it (a database it was not built for) or for a query of no
  // word the windows are read in storage order.
  bool use_index() const { return index_ready_ && !match_.empty(); }

  // The query's words in the index's text `columns`, within the request's scope words (the documents' ones
  // `document_ids`), for the indexes that keep them.
  std::string scoped_match(std::string_view columns, const std::vector<std::string>& document_ids) const {
    auto any_of = [](char kind, const std::vector<std::string>& ids) {
      std::string out;
      for (const std::string& id : ids) {
        out += (out.empty() ? "" : " OR ") + ("scope : \"" + db::search_scope_word(kind, id) + "\"");
      }
      return "(" + out + ")";
    };
    std::string match = any_of('t', {request_.tenant_id});
    if (!request_.knowledge_base_ids.empty()) match += " AND " + any_of('b', request_.knowledge_base_ids);
    if (!request_.knowledge_base_version_ids.empty()) {
      match += " AND " + any_of('v', request_.knowledge_base_version_ids);
    }
    if (!document_ids.empty()) match += " AND " + any_of('d', document_ids);
    return match + " AND {" + std::string(columns) + "} : (" + match_ + ")";
  }

  // The request's tenant and its base, version and document filters, the documents' ids under `document_column`.
  void scope_filter(Filter& filter, std::string_view document_column) const {
    filter.equals("tenant_id", request_.tenant_id);
    filter.in_list("knowledge_base_id", request_.knowledge_base_ids);
    filter.in_list("knowledge_base_version_id", request_.knowledge_base_version_ids);
    filter.in_list(document_column, request_.document_ids);
  }

  static std::vector<std::string> ids_of(const std::vector<db::Row>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const db::Row& row : rows) ids.push_back(text_of(row, "id"));
    return ids;
  }

  // Appends the ids of `more` that `ids` lacks, in their order, while `ids` holds fewer than `limit`.
  static void fill_window(std::vector<std::string>& ids, const std::vector<std::string>& more, std::size_t limit) {
    std::set<std::string> seen(ids.begin(), ids.end());
    for (const std::string& id : more) {
      if (ids.size() >= limit) return;
      if (seen.insert(id).second) ids.push_back(id);
    }
  }

  // Tops `ids` up to `limit` with the first ids of `table`'s rows within `filter` in the order `order_by`.
  void fill_window_in_order(std::vector<std::string>& ids, std::string_view table, const Filter& filter,
                            std::string_view order_by, std::size_t limit) {
    if (ids.size() >= limit) return;
    fill_window(ids,
                ids_of(session_.rows("SELECT id FROM " + std::string(table) + " WHERE 1 = 1" + filter.sql +
                                         " ORDER BY " + std::string(order_by) + " LIMIT " + std::to_string(limit),
                                     filter.params)),
                limit);
  }

  // The best `limit` matches of `index` for `match` (rows of `table`, named as the filter's alias, within the
  // filter), best first, with their bm25 as "score". With a `scan`, the index ranks its own best `scan` matches
  // alone and the filter reads only those: for a `match` that keeps to the request's scope words, so the index has
  // only the scope's rows to rank. Without one every match is joined and filtered first.
  std::vector<db::Row> index_matches(std::string_view index, std::string_view table, const Filter& filter,
                                     std::string_view weights, const std::string& match, std::size_t scan,
                                     std::size_t limit, std::string_view then = "") {
    const std::string name(index);
    const std::string& alias = filter.alias;
    db::Params params{match};
    params.insert(params.end(), filter.params.begin(), filter.params.end());
    const std::string ranked =
        scan == 0 ? name + " JOIN " + std::string(table) + " " + alias + " ON " + alias + ".rowid = " + name +
                        ".rowid WHERE " + name + " MATCH ?"
                  : "(SELECT rowid AS r, bm25(" + name + std::string(weights) + ") AS score FROM " + name + " WHERE " +
                        name + " MATCH ? ORDER BY score LIMIT " + std::to_string(scan) + ") m JOIN " +
                        std::string(table) + " " + alias + " ON " + alias + ".rowid = m.r WHERE 1 = 1";
    const std::string score = scan == 0 ? "bm25(" + name + std::string(weights) + ")" : "m.score";
    return session_.rows("SELECT " + alias + ".id AS id, " + score + " AS score FROM " + ranked + filter.sql +
                             " ORDER BY score" + std::string(then) + " LIMIT " + std::to_string(limit),
                         params);
  }

  // Adds the scores of `rows` to their ids' relevance, ids new to it appended to `order`.
  static void add_scores(const std::vector<db::Row>& rows, std::map<std::string, double>& relevance,
                         std::vector<std::string>& order) {
    for (const db::Row& row : rows) {
      const std::string id = text_of(row, "id");
      const double score = db::as_double(db::get(row, "score")).value_or(0);
      auto [it, added] = relevance.emplace(id, score);
      if (added) {
        order.push_back(id);
      } else {
        it->second += score;
      }
    }
  }

  // `order` sorted by relevance (bm25 is negative, the better match the lower), equal ones as they were, cut to
  // `limit`.
  static void best_first(std::vector<std::string>& order, std::map<std::string, double>& relevance, std::size_t limit) {
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& x, const std::string& y) { return relevance[x] < relevance[y]; });
    if (order.size() > limit) order.resize(limit);
  }

  // The ids of `rows` (columns id, at, n: a time and the rowid) best match first; equal matches in the order of
  // the window they fill: newest or oldest first.
  static std::vector<std::string> ranked_window(const std::vector<db::Row>& rows,
                                                const std::map<std::string, double>& relevance, bool newest_first,
                                                std::size_t limit) {
    struct Ranked {
      std::string id;
      double score;
      std::string at;
      std::int64_t n;
    };
    std::vector<Ranked> ranked;
    for (const db::Row& row : rows) {
      const std::string id = text_of(row, "id");
      auto it = relevance.find(id);
      if (it == relevance.end()) continue;
      ranked.push_back(
          {.id = id, .score = it->second, .at = text_of(row, "at"), .n = db::as_int(db::get(row, "n")).value_or(0)});
    }
    // bm25 is negative, the better match the lower.
    std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score < b.score;
      if (a.at != b.at) return newest_first ? a.at > b.at : a.at < b.at;
      return newest_first ? a.n > b.n : a.n < b.n;
    });
    std::vector<std::string> ids;
    for (const Ranked& r : ranked) {
      if (ids.size() >= limit) break;
      ids.push_back(r.id);
    }
    return ids;
  }

  static double best_of(const std::map<std::string, double>& relevance) {
    double best = 0;
    for (const auto& [id, score] : relevance) best = std::min(best, score);
    return best;
  }

  // The index's relevance of a candidate as lexical points: the best match of the search gets as many as a text
  // holding every telling word of the query often would score, another its share of the best one's bm25. Without
  // them the lexical score, which counts "how" and "the" as much as the words that tell, would decide alone.
  double relevance_points(const std::map<std::string, double>& relevance, const std::string& id, double best) const {
    auto it = relevance.find(id);
    if (it == relevance.end() || best >= 0 || it->second >= 0) return 0;
    return relevance_scale_ * (it->second / best);
  }

  // ---- concept pages ---------------------------------------------------------------------------------------------

  std::vector<ConceptCandidate> load_concepts() {
    return step_span("knowledge.load_concepts", Json::object(), [&](ManualSpan& span) {
      const std::string table(db::KnowledgeConcept::kTable);
      // The best-matching pages first, then the newest of the rest, up to the window.
      std::vector<std::string> ids;
      if (use_index()) {
        Filter filter;
        filter.alias = "k";
        scope_filter(filter, "document_id");
        filter.equals("status", "active");
        // Twice the window from the index: a page out of use is only dropped after it ranked.
        ids = ids_of(index_matches(db::kConceptSearchIndex, table, filter, ", 2.0, 1.0, 0.0",
                                   scoped_match("heading body", request_.document_ids), 2 * kConceptWindow,
                                   kConceptWindow, ", k.updated_at DESC, k.rowid DESC"));
      }
      if (ids.size() < kConceptWindow) {
        Filter filter;
        filter.lead_only = true;
        filter.lead = window_lead("document_id");
        scope_filter(filter, "document_id");
        filter.equals("status", "active");
        // Ids first: ordering the window reads every page of the scope, and only the newest 120 are needed whole.
        fill_window_in_order(ids, table, filter, "updated_at DESC, rowid DESC", kConceptWindow);
      }
      std::vector<ConceptCandidate> pages;
      if (!ids.empty()) {
        db::Params params(ids.begin(), ids.end());
        std::map<std::string, ConceptCandidate> by_id;
        for (const db::Row& row : session_.rows("SELECT id, concept_id, concept_type, title, description, content_md, "
                                                "updated_at FROM " +
                                                    table + " WHERE id IN (" + placeholders(ids.size()) + ")",
                                                params)) {
          ConceptCandidate page;
          page.id = text_of(row, "id");
          page.concept_id = text_of(row, "concept_id");
          page.type = text_of(row, "concept_type");
          page.title = text_of(row, "title");
          page.description = text_of(row, "description");
          page.body = okf_page_body(text_of(row, "content_md"));
          page.updated_at = text_of(row, "updated_at");
          by_id.emplace(page.id, std::move(page));
        }
        for (const std::string& id : ids) {
          if (auto it = by_id.find(id); it != by_id.end()) pages.push_back(std::move(it->second));
        }
      }
      span.finish("success", Json{{"candidate_count", pages.size()}});
      return pages;
    });
  }

  void select_concepts(const std::vector<ConceptCandidate>& pages) {
    step_span("knowledge.route_concepts", Json{{"candidate_count", pages.size()}}, [&](ManualSpan& span) {
      std::vector<ConceptCandidate> matched = match_concepts(pages);
      for (ConceptCandidate& page : matched) {
        std::optional<db::KnowledgeConcept> row = session_.find<db::KnowledgeConcept>(page.id);
        if (row) selected_pages_.push_back(*std::move(row));
      }
      build_concept_cards();
      span.finish("success", Json{{"selected_count", selected_pages_.size()}});
    });
  }

  // A word of a page's body says what the page is about only when it is no stop word and, in Latin script, has 3
  // characters or more: "of" or "to" occur in nearly every body.
  static bool tells_of_body(const std::string& token) {
    if (starts_with_cjk(token)) return true;
    return text::length(token) >= 3 && !is_stop_word(token);
  }

  std::vector<ConceptCandidate> match_concepts(const std::vector<ConceptCandidate>& pages) const {
    std::vector<ConceptCandidate> matched;
    if (query_.empty()) return matched;
    const std::vector<std::string> tokens = concept_terms(query_);
    for (const ConceptCandidate& page : pages) {
      const std::string heading =
          text::to_lower(page.concept_id + " " + page.type + " " + page.title + " " + page.description);
      const std::string body = text::to_lower(text::head(page.body, kConceptBodyChars));
      double score = 0;
      double body_score = 0;
      bool heading_hit = false;
      for (const std::string& token : tokens) {
        const double chars = static_cast<double>(text::length(token));
        if (heading.find(token) != std::string::npos) {
          score += 6.0 + std::min(chars, 6.0);
          heading_hit = true;
        } else if (tells_of_body(token) && body.find(token) != std::string::npos) {
          body_score += 3.0 + 0.5 * std::min(chars, 4.0);
        }
      }
      score += body_score;
      const bool whole_in_heading = heading.find(lowered_query_) != std::string::npos;
      heading_hit = heading_hit || whole_in_heading;
      // A page found by its body alone needs that much from telling words; the whole query then adds its bonus.
      if (!heading_hit && body_score < kMinConceptScore) continue;
      if (whole_in_heading || body.find(lowered_query_) != std::string::npos) score += 10;
      if (page.type == "Source Document") score -= 2;
      if (score < kMinConceptScore) continue;
      ConceptCandidate kept = page;
      kept.score = score;
      matched.push_back(std::move(kept));
    }
    std::stable_sort(matched.begin(), matched.end(), [](const ConceptCandidate& a, const ConceptCandidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.updated_at > b.updated_at;
    });
    const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(request_.max_buckets, 4));
    if (matched.size() > limit) matched.resize(limit);
    return matched;
  }

  void build_concept_cards() {
    std::set<std::pair<std::string, std::string>> cited;
    for (const db::KnowledgeConcept& page : selected_pages_) {
      Json card = Json::object();
      card["id"] = page.id;
      card["concept_id"] = page.concept_id;
      card["type"] = page.concept_type;
      card["title"] = page.title;
      card["description"] = json::text_or_null(page.description);
      card["links"] = page.links_json.is_array() ? page.links_json : Json::array();
      card["citations"] = page.citations_json.is_array() ? page.citations_json : Json::array();
      card["source_refs"] = page.source_refs_json.is_array() ? page.source_refs_json : Json::array();
      card["content"] = text::head(okf_page_body(page.content_md), kCitationExcerptCharLimit);
      response_.selected_concepts.push_back(std::move(card));
      if (!page.citations_json.is_array()) continue;
      for (const Json& citation : page.citations_json) {
        const std::string target = text::trim(json::member_text(citation, "target"));
        if (target.empty() || !cited.emplace(page.concept_id, target).second) continue;
        std::string label = json::member_text(citation, "label");
        if (label.empty()) label = json::member_text(citation, "text");
        if (label.empty()) label = target;
        response_.okf_citations.push_back(
            Json{{"concept_id", page.concept_id}, {"title", page.title}, {"label", label}, {"target", target}});
      }
    }
  }

  // ---- documents -------------------------------------------------------------------------------------------------

  std::vector<DocumentCandidate> load_documents() {
    return step_span("knowledge.load_documents", Json::object(), [&](ManualSpan& span) {
      // The best-matching documents first, then the newest of the rest, up to the window.
      std::vector<std::string> ids;
      if (use_index()) ids = best_matching_documents();
      if (ids.size() < kDocumentWindow) {
        Filter filter;
        filter.lead_only = true;
        filter.lead = window_lead("id");
        scope_filter(filter, "id");
        filter.equals("status", "ready");
        fill_window_in_order(ids, db::KnowledgeDocument::kTable, filter, "updated_at DESC, rowid DESC",
                             kDocumentWindow);
      }
      std::vector<DocumentCandidate> documents;
      if (!ids.empty()) documents = document_candidates(ids);
      span.finish("success", Json{{"candidate_count", documents.size()}});
      return documents;
    });
  }

  // The documents of the scope whose text or card best matches the query, best first, at most the window. A
  // document's relevance is that of its best-matching chunk plus that of its title, file name and card; the
  // matched chunks are kept for the bucket step.
  std::vector<std::string> best_matching_documents() {
    const std::string chunks(db::kChunkSearchIndex);
    // The index itself keeps to the scope (its scope words), so only the best matches are looked up; the filter
    // on the rows found stays as the rule.
    Filter chunk_filter;
    chunk_filter.alias = "c";
    scope_filter(chunk_filter, "document_id");
    db::Params params{scoped_match("body summary section", request_.document_ids)};
    params.insert(params.end(), chunk_filter.params.begin(), chunk_filter.params.end());
    for (const db::Row& row : session_.rows(
             "SELECT c.id AS id, c.document_id AS document_id, c.bucket_id AS bucket_id, m.score AS score FROM "
             "(SELECT rowid AS r, bm25(" +
                 chunks + kChunkWeights + ") AS score FROM " + chunks + " WHERE " + chunks +
                 " MATCH ? ORDER BY score LIMIT " + std::to_string(kMatchedChunkCap) + ") m JOIN " +
                 std::string(db::KnowledgeChunk::kTable) + " c ON c.rowid = m.r WHERE 1 = 1" + chunk_filter.sql +
                 " ORDER BY m.score",
             params)) {
      matched_chunks_.push_back({text_of(row, "id"), text_of(row, "document_id"), text_of(row, "bucket_id"),
                                 db::as_double(db::get(row, "score")).value_or(0)});
    }
    std::map<std::string, double> relevance;
    std::vector<std::string> order;
    for (const MatchedChunk& chunk : matched_chunks_) {
      if (relevance.emplace(chunk.document_id, chunk.score).second) order.push_back(chunk.document_id);
    }
    const std::string cards(db::kDocumentSearchIndex);
    Filter card_filter;
    card_filter.alias = "d";
    scope_filter(card_filter, "id");
    card_filter.equals("status", "ready");
    add_scores(index_matches(cards, db::KnowledgeDocument::kTable, card_filter, ", 3.0, 2.0, 1.0", match_,
                             /*scan=*/0, 4 * kDocumentWindow),
               relevance, order);
    document_relevance_ = relevance;
    best_first(order, relevance, 4 * kDocumentWindow);
    // Only the ready documents of the scope: a chunk's document may be still processing or archived.
    Filter filter;
    filter.lead_only = true;
    filter.lead = "id";
    scope_filter(filter, "id");
    filter.equals("status", "ready");
    filter.in_list("id", order);
    return ranked_window(session_.rows("SELECT id, updated_at AS at, rowid AS n FROM " +
                                           std::string(db::KnowledgeDocument::kTable) + " WHERE 1 = 1" + filter.sql,
                                       filter.params),
                         relevance, /*newest_first=*/true, kDocumentWindow);
  }

  // The columns the routes read and the document card, as the index keeps it beside its words (a document's
  // metadata holds its whole section tree; only a database without the index has it read).
  std::vector<DocumentCandidate> document_candidates(const std::vector<std::string>& ids) {
    const std::string columns =
        "d.id AS id, d.knowledge_base_id AS knowledge_base_id, d.filename AS filename, d.file_type AS file_type, "
        "d.title AS title, d.chunk_count AS chunk_count, d.updated_at AS updated_at, ";
    const std::string sql =
        index_ready_
            ? "SELECT " + columns + "s.card_json AS card FROM " + std::string(db::KnowledgeDocument::kTable) +
                  " d LEFT JOIN " + std::string(db::kDocumentSearchIndex) + " s ON s.rowid = d.rowid WHERE d.id IN (" +
                  placeholders(ids.size()) + ")"
            : "SELECT " + columns + "d.metadata_json AS metadata FROM " + std::string(db::KnowledgeDocument::kTable) +
                  " d WHERE d.id IN (" + placeholders(ids.size()) + ")";
    std::map<std::string, DocumentCandidate> by_id;
    for (const db::Row& row : session_.rows(sql, db::Params(ids.begin(), ids.end()))) {
      DocumentCandidate doc;
      doc.id = text_of(row, "id");
      doc.knowledge_base_id = text_of(row, "knowledge_base_id");
      doc.filename = text_of(row, "filename");
      doc.file_type = text_of(row, "file_type");
      doc.title = text_of(row, "title");
      doc.chunk_count = db::as_int(db::get(row, "chunk_count")).value_or(0);
      doc.updated_at = text_of(row, "updated_at");
      std::optional<std::string> card_text;
      if (index_ready_) {
        card_text = db::as_text(db::get(row, "card"));
      } else if (std::optional<std::string> metadata = db::as_text(db::get(row, "metadata"))) {
        if (std::optional<std::string_view> member = db::top_member_value(*metadata, "document_card")) {
          card_text = std::string(*member);
        }
      }
      set_card(doc, card_text);
      by_id.emplace(doc.id, std::move(doc));
    }
    std::vector<DocumentCandidate> out;
    for (const std::string& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) out.push_back(std::move(it->second));
    }
    return out;
  }

  static void set_card(DocumentCandidate& doc, std::optional<std::string> card_text) {
    if (card_text) doc.card_head = display_prefix(*card_text, 4000);
    doc.card_text = std::move(card_text);
  }

  std::vector<std::string> route_documents(const std::vector<DocumentCandidate>& documents) {
    const bool by_model = model_config_.has_value();
    return step_span(
        "knowledge.route_documents",
        Json{{"candidate_count", documents.size()}, {"strategy", by_model ? "llm" : "lexical"}}, [&](ManualSpan& span) {
          std::vector<std::string> ids = by_model ? model_document_route(documents) : lexical_document_route(documents);
          span.finish("success", Json{{"selected_count", ids.size()}});
          return ids;
        });
  }

  // The card's score, plus the index's relevance of the document's text: a document whose card misses the query
  // but whose text answers it is routed too.
  std::vector<std::string> lexical_document_route(const std::vector<DocumentCandidate>& documents) {
    std::vector<std::pair<double, std::string>> scored;
    const double best = best_of(document_relevance_);
    for (const DocumentCandidate& doc : documents) {
      const double score = lexical_score(doc.title + " " + doc.filename + " " + doc.card_head, lowered_query_, terms_) +
                           relevance_points(document_relevance_, doc.id, best);
      if (score >= kMinLexicalScore) scored.emplace_back(score, doc.id);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> ids;
    for (const auto& [score, id] : scored) {
      if (ids.size() >= kDocumentRouteLimit) break;
      ids.push_back(id);
    }
    trace("document_route_lexical", "按检索相关性选择知识文档", Json{{"selected_count", ids.size()}});
    return ids;
  }

  static Json route_card(const DocumentCandidate& doc) {
    const ParsedCard parsed(doc.card_text);
    Json outline = Json::array();
    for (const Json& item : parsed.outline_heads) {
      const std::string label = label_of(item);
      if (!label.empty()) outline.push_back(summarize_text(label, 60));
    }
    Json entities = Json::array();
    for (const Json& item : parsed.entity_heads) {
      const std::string label = label_of(item);
      if (!label.empty()) entities.push_back(summarize_text(label, 30));
    }
    std::string title = parsed.title.is_null() ? "" : json::value_text(parsed.title);
    if (title.empty()) title = doc.title;
    if (title.empty()) title = doc.filename;
    Json card = Json::object();
    card["id"] = doc.id;
    card["knowledge_base_id"] = doc.knowledge_base_id;
    card["title"] = summarize_text(title, 120);
    card["filename"] = summarize_text(doc.filename, 120);
    card["file_type"] = doc.file_type;
    card["summary"] = summarize_text(parsed.summary.is_null() ? "" : json::value_text(parsed.summary), 160);
    card["outline"] = std::move(outline);
    card["key_entities"] = std::move(entities);
    card["section_count"] = parsed.section_count;
    card["chunk_count"] = doc.chunk_count;
    return card;
  }

  // The ids a model route answers with, limited to the candidates, in the model's order. Every failure is traced
  // under `failed_phase` and selects nothing.
  std::vector<std::string> model_route(std::string_view operation, std::string_view prompt_file, const Json& input,
                                       std::string_view answer_key, const std::set<std::string>& candidates,
                                       std::size_t limit, std::string_view failed_phase) {
    std::vector<std::string> ids;
    try {
      observability::LlmOperation scope{std::string(operation), Json{{"candidate_count", candidates.size()}}};
      const std::string system_prompt = llm::read_prompt(prompt_file, resource_dir_);
      llm::LLMClient client(*model_config_, settings_, secrets_);
      const Json answer = client.generate_json(system_prompt, llm::Payload(input));
      if (!answer.is_object()) return ids;
      auto list = answer.find(answer_key);
      if (list == answer.end() || !list->is_array()) return ids;
      std::set<std::string> taken;
      for (const Json& id : *list) {
        if (ids.size() >= limit) break;
        if (!id.is_string()) continue;
        const std::string value = id.get<std::string>();
        if (candidates.count(value) == 0 || !taken.insert(value).second) continue;
        ids.push_back(value);
      }
    } catch (const std::exception& error) {
      trace(failed_phase, error.what());
      ids.clear();
    }
    return ids;
  }

  std::vector<std::string> model_document_route(const std::vector<DocumentCandidate>& documents) {
    Json cards = Json::array();
    std::set<std::string> candidates;
    for (const DocumentCandidate& doc : documents) {
      cards.push_back(route_card(doc));
      candidates.insert(doc.id);
    }
    const Json input{{"query", query_}, {"max_documents", kDocumentRouteLimit}, {"documents", std::move(cards)}};
    return model_route(kDocumentRouteOperation, kDocumentRoutePromptFile, input, "selected_document_ids", candidates,
                       kDocumentRouteLimit, "document_route_failed");
  }

  // Documents that selected pages were made from join the routed ones (the first 3 such references).
  void add_page_documents(std::vector<std::string>& ids) const {
    std::size_t added = 0;
    for (const db::KnowledgeConcept& page : selected_pages_) {
      if (!page.source_refs_json.is_array()) continue;
      for (const Json& ref : page.source_refs_json) {
        if (added >= 3) return;
        const std::string document_id = text::trim(json::member_text(ref, "document_id"));
        if (document_id.empty()) continue;
        ids.push_back(document_id);
        ++added;
      }
    }
  }

  void choose_documents(const std::vector<DocumentCandidate>& documents, const std::vector<std::string>& ids) {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<std::string> chosen_ids;
    for (const DocumentCandidate& doc : documents) {
      if (wanted.count(doc.id) > 0) chosen_ids.push_back(doc.id);
    }
    if (chosen_ids.empty()) return;
    load_section_trees(chosen_ids);
    for (const DocumentCandidate& doc : documents) {
      if (wanted.count(doc.id) == 0) continue;
      const ParsedCard parsed(doc.card_text);
      const Json& card = parsed.card;
      chosen_documents_.insert(doc.id);
      std::string title = json::member_text(card, "title");
      if (title.empty()) title = doc.title;
      if (title.empty()) title = doc.filename;
      Json item = Json::object();
      item["id"] = doc.id;
      item["knowledge_base_id"] = doc.knowledge_base_id;
      item["title"] = title;
      item["filename"] = doc.filename;
      item["file_type"] = doc.file_type;
      item["summary"] = json::member_text(card, "summary");
      item["outline"] = list_member(card, "outline");
      item["key_entities"] = list_member(card, "key_entities");
      item["section_count"] = card.is_object() ? card.value("section_count", Json()) : Json();
      item["chunk_count"] = doc.chunk_count;
      const std::optional<Timestamp> updated = timefmt::parse(doc.updated_at);
      item["updated_at"] = updated ? timefmt::to_iso(*updated) : doc.updated_at;
      response_.selected_documents.push_back(std::move(item));
    }
  }

  // The section trees of the chosen documents without their sections' contents: the index keeps them so; a
  // database without the index has them cut from the metadata.
  void load_section_trees(const std::vector<std::string>& ids) {
    const std::string table(db::KnowledgeDocument::kTable);
    const std::string sql =
        index_ready_
            ? "SELECT d.id AS id, s.outline_json AS outline FROM " + table + " d LEFT JOIN " +
                  std::string(db::kDocumentSearchIndex) + " s ON s.rowid = d.rowid WHERE d.id IN (" +
                  placeholders(ids.size()) + ")"
            : "SELECT id, metadata_json AS metadata FROM " + table + " WHERE id IN (" + placeholders(ids.size()) + ")";
    for (const db::Row& row : session_.rows(sql, db::Params(ids.begin(), ids.end()))) {
      std::optional<std::string> outline;
      if (index_ready_) {
        outline = db::as_text(db::get(row, "outline"));
      } else if (std::optional<std::string> metadata = db::as_text(db::get(row, "metadata"))) {
        outline = db::section_outline_text(*metadata);
      }
      if (!outline) continue;
      std::optional<Json> tree = json::try_parse(*outline, json::kStoredMaxDepth);
      if (tree && tree->is_array()) section_trees_[text_of(row, "id")].index(*std::move(tree));
    }
  }

  // ---- buckets ---------------------------------------------------------------------------------------------------

  std::vector<BucketCandidate> load_buckets(const std::vector<std::string>& document_ids) {
    return step_span("knowledge.load_buckets", Json{{"document_count", document_ids.size()}}, [&](ManualSpan& span) {
      std::vector<BucketCandidate> buckets;
      if (!document_ids.empty()) {
        // The best-matching buckets first, then the oldest of the rest, up to the window.
        std::vector<std::string> ids;
        if (use_index()) ids = best_matching_buckets(document_ids);
        if (ids.size() < kBucketWindow) {
          Filter filter = bucket_filter(document_ids, "document_id");
          fill_window_in_order(ids, db::KnowledgeBucket::kTable, filter, "created_at ASC, rowid ASC", kBucketWindow);
        }
        if (!ids.empty()) buckets = bucket_candidates(ids);
      }
      span.finish("success", Json{{"candidate_count", buckets.size()}});
      return buckets;
    });
  }

  // The buckets of the scope and of these documents, looked up by `lead`'s index.
  Filter bucket_filter(const std::vector<std::string>& document_ids, std::string_view lead,
                       std::string alias = "") const {
    Filter filter;
    filter.lead_only = true;
    filter.lead = lead;
    filter.alias = std::move(alias);
    filter.equals("tenant_id", request_.tenant_id);
    filter.in_list("document_id", document_ids);
    filter.in_list("knowledge_base_id", request_.knowledge_base_ids);
    filter.in_list("knowledge_base_version_id", request_.knowledge_base_version_ids);
    return filter;
  }

  // The buckets of the routed documents whose chunks or title and summary best match the query, best first. A
  // bucket's relevance is that of its best-matching chunk (of those the document step found) plus that of its title
  // and summary.
  std::vector<std::string> best_matching_buckets(const std::vector<std::string>& document_ids) {
    const std::set<std::string> routed(document_ids.begin(), document_ids.end());
    std::map<std::string, double> relevance;
    std::vector<std::string> order;
    for (const MatchedChunk& chunk : matched_chunks_) {
      if (routed.count(chunk.document_id) == 0) continue;
      if (relevance.emplace(chunk.bucket_id, chunk.score).second) order.push_back(chunk.bucket_id);
    }
    const std::string index(db::kBucketSearchIndex);
    const Filter filter = bucket_filter(document_ids, "document_id", "b");
    // The bucket filter is the scope alone, so the index's own best matches within the scope words are the window.
    add_scores(index_matches(index, db::KnowledgeBucket::kTable, filter, ", 2.0, 1.0, 0.0",
                             scoped_match("title summary", document_ids), kBucketWindow, kBucketWindow),
               relevance, order);
    bucket_relevance_ = relevance;
    best_first(order, relevance, 2 * kBucketWindow);
    Filter scope = bucket_filter(document_ids, "id");
    scope.in_list("id", order);
    return ranked_window(session_.rows("SELECT id, created_at AS at, rowid AS n FROM " +
                                           std::string(db::KnowledgeBucket::kTable) + " WHERE 1 = 1" + scope.sql,
                                       scope.params),
                         relevance, /*newest_first=*/false, kBucketWindow);
  }

  // The buckets with these ids that lie in the scope, in the order of the ids.
  std::vector<BucketCandidate> bucket_candidates(const std::vector<std::string>& ids) {
    Filter filter = bucket_filter({}, "id");
    filter.in_list("id", ids);
    const std::string m = "metadata_json";
    const std::string sql = "SELECT id, document_id, title, summary, substr(" + m + ", 1, 3000) AS metadata_head, " +
                            json_path(m, "$.bucket_type") + " AS bucket_type, " + json_path(m, "$.section_paths") +
                            " AS section_paths, " + json_path(m, "$.quality") + " AS quality FROM " +
                            std::string(db::KnowledgeBucket::kTable) + " WHERE 1 = 1" + filter.sql;
    std::map<std::string, BucketCandidate> by_id;
    for (const db::Row& row : session_.rows(sql, filter.params)) {
      BucketCandidate bucket;
      bucket.id = text_of(row, "id");
      bucket.document_id = text_of(row, "document_id");
      bucket.title = text_of(row, "title");
      bucket.summary = text_of(row, "summary");
      bucket.metadata_head = display_prefix(text_of(row, "metadata_head"), 3000);
      bucket.bucket_type = json_of(row, "bucket_type");
      bucket.section_paths = json_of(row, "section_paths");
      bucket.quality = json_of(row, "quality");
      by_id.emplace(bucket.id, std::move(bucket));
    }
    std::vector<BucketCandidate> buckets;
    for (const std::string& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) buckets.push_back(std::move(it->second));
    }
    return buckets;
  }

  std::vector<std::string> route_buckets(const std::vector<BucketCandidate>& buckets) {
    const bool by_model = model_config_.has_value();
    return step_span(
        "knowledge.route_buckets",
        Json{{"candidate_count", buckets.size()}, {"strategy", by_model ? "llm" : "lexical"}}, [&](ManualSpan& span) {
          std::vector<std::string> ids = by_model ? model_bucket_route(buckets) : lexical_bucket_route(buckets);
          span.finish("success", Json{{"selected_count", ids.size()}});
          return ids;
        });
  }

  std::size_t bucket_limit() const { return static_cast<std::size_t>(std::max<std::int64_t>(request_.max_buckets, 0)); }

  // As the document route: the bucket's own score plus the index's relevance of its chunks.
  std::vector<std::string> lexical_bucket_route(const std::vector<BucketCandidate>& buckets) {
    std::vector<std::pair<double, std::string>> scored;
    const double best = best_of(bucket_relevance_);
    for (const BucketCandidate& bucket : buckets) {
      const double score =
          lexical_score(bucket.title + " " + bucket.summary + " " + bucket.metadata_head, lowered_query_, terms_) +
          relevance_points(bucket_relevance_, bucket.id, best);
      if (score >= kMinLexicalScore) scored.emplace_back(score, bucket.id);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> ids;
    for (const auto& [score, id] : scored) {
      if (ids.size() >= bucket_limit()) break;
      ids.push_back(id);
    }
    trace("bucket_route_lexical", "按检索相关性选择内部索引", Json{{"selected_count", ids.size()}});
    return ids;
  }

  std::vector<std::string> model_bucket_route(const std::vector<BucketCandidate>& buckets) {
    if (bucket_limit() == 0) return {};
    Json entries = Json::array();
    std::set<std::string> candidates;
    for (const BucketCandidate& bucket : buckets) {
      if (entries.size() >= kBucketWindow) break;
      entries.push_back(Json{{"id", bucket.id},
                             {"title", bucket.title},
                             {"summary", bucket.summary},
                             {"document_id", bucket.document_id},
                             {"bucket_type", bucket.bucket_type},
                             {"section_paths", bucket.section_paths.is_null() ? Json::array() : bucket.section_paths},
                             {"quality", bucket.quality.is_null() ? Json::object() : bucket.quality}});
      candidates.insert(bucket.id);
    }
    const Json input{{"query", query_}, {"max_buckets", request_.max_buckets}, {"buckets", std::move(entries)}};
    return model_route(kBucketRouteOperation, kBucketRoutePromptFile, input, "selected_bucket_ids", candidates,
                       bucket_limit(), "bucket_selection_failed");
  }

  void load_chosen_buckets(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      std::optional<db::KnowledgeBucket> row = session_.find<db::KnowledgeBucket>(id);
      if (!row) continue;
      response_.selected_buckets.push_back(bucket_read(*row));
      chosen_buckets_.push_back(*std::move(row));
    }
  }

  // ---- sections --------------------------------------------------------------------------------------------------

  void expand_sections() {
    step_span("knowledge.expand_sections",
              Json{{"document_count", chosen_documents_.size()}, {"bucket_count", chosen_buckets_.size()}},
              [&](ManualSpan& span) {
                for (const db::KnowledgeBucket& bucket : chosen_buckets_) expand_bucket(bucket);
                for (const auto& [key, index] : expanded_index_)
                  response_.expanded_sections[index]["reason"] = "命中内部索引：" + reasons_[key];
                span.finish("success", Json{{"section_count", response_.expanded_sections.size()}});
              });
  }

  void expand_bucket(const db::KnowledgeBucket& bucket) {
    auto tree = section_trees_.find(bucket.document_id);
    if (chosen_documents_.count(bucket.document_id) == 0 || tree == section_trees_.end()) return;
    const Json ids = list_member(bucket.metadata_json, "section_ids");
    for (const Json& raw : ids) {
      const std::string section_id = text::trim(json::value_text(raw));
      auto node = tree->second.by_id.find(section_id);
      if (section_id.empty() || node == tree->second.by_id.end()) continue;
      std::set<std::string> ancestors;
      add_section(bucket, tree->second, *node->second, request_.max_depth, ancestors);
    }
  }

  void add_section(const db::KnowledgeBucket& bucket, const SectionIndex& tree, const Json& node, std::int64_t depth,
                   std::set<std::string>& ancestors) {
    const std::string section_id = json::member_text(node, "section_id");
    const std::pair<std::string, std::string> key{bucket.document_id, section_id};
    if (expanded_index_.count(key) == 0) {
      Json item = Json::object();
      item["document_id"] = bucket.document_id;
      item["section_id"] = section_id;
      item["title"] = node.value("title", Json(""));
      item["path"] = node.value("path", Json(""));
      item["summary"] = node.value("summary", Json(""));
      item["level"] = node.value("level", Json());
      const Json span = node.value("source_span", Json());
      item["source_span"] = span.is_object() ? span : Json::object();
      item["reason"] = "";
      expanded_index_.emplace(key, response_.expanded_sections.size());
      response_.expanded_sections.push_back(std::move(item));
    }
    reasons_[key] = bucket.title;
    // A tree whose parent links loop would otherwise be walked again and again down to the depth.
    if (depth <= 0 || !ancestors.insert(section_id).second) return;
    auto children = tree.children.find(section_id);
    if (children != tree.children.end()) {
      for (const Json* child : children->second) add_section(bucket, tree, *child, depth - 1, ancestors);
    }
    ancestors.erase(section_id);
  }

  // ---- chunks ----------------------------------------------------------------------------------------------------

  std::size_t chunk_window() const {
    return request_.max_chunks >= 1 ? 3 * static_cast<std::size_t>(request_.max_chunks) : 0;
  }

  // The chunks of the chosen buckets that best match the query (of those the document step matched), then the rest
  // in routed bucket order and by chunk index, up to three times the chunks asked for.
  std::vector<ChunkCandidate> load_chunks() {
    return step_span("knowledge.load_chunks", Json{{"bucket_count", chosen_buckets_.size()}}, [&](ManualSpan& span) {
      std::vector<ChunkCandidate> chunks;
      std::set<std::string> taken;
      const std::size_t window = chunk_window();
      const std::string table(db::KnowledgeChunk::kTable);
      const std::string columns =
          "c.id AS id, c.document_id AS document_id, c.bucket_id AS bucket_id, c.chunk_index AS chunk_index, "
          "c.summary AS summary, c.content AS content, (CASE WHEN json_valid(c.metadata_json) THEN c.metadata_json "
          "->> '$.section_id' END) AS section_id";
      auto take = [&](const std::vector<db::Row>& rows) {
        for (const db::Row& row : rows) {
          if (chunks.size() >= window) return;
          ChunkCandidate chunk;
          chunk.id = text_of(row, "id");
          if (!taken.insert(chunk.id).second) continue;
          chunk.document_id = text_of(row, "document_id");
          chunk.bucket_id = text_of(row, "bucket_id");
          chunk.chunk_index = db::as_int(db::get(row, "chunk_index")).value_or(0);
          chunk.summary = text_of(row, "summary");
          chunk.content = text_of(row, "content");
          chunk.section_id = text_of(row, "section_id");
          chunks.push_back(std::move(chunk));
        }
      };
      // The chosen buckets' chunks among those the document step matched, best first.
      if (window > 0 && !matched_chunks_.empty()) {
        std::set<std::string> chosen;
        for (const db::KnowledgeBucket& bucket : chosen_buckets_) chosen.insert(bucket.id);
        std::vector<std::string> ids;
        for (const MatchedChunk& chunk : matched_chunks_) {
          if (ids.size() >= window) break;
          if (chosen.count(chunk.bucket_id) == 0) continue;
          ids.push_back(chunk.id);
          index_scores_.emplace(chunk.id, chunk.score);
        }
        if (!ids.empty()) {
          std::map<std::string, db::Row> by_id;
          for (db::Row& row :
               session_.rows("SELECT " + columns + " FROM " + table + " c WHERE +c.tenant_id = ? AND c.id IN (" +
                                 placeholders(ids.size()) + ")",
                             [&] {
                               db::Params params{request_.tenant_id};
                               params.insert(params.end(), ids.begin(), ids.end());
                               return params;
                             }())) {
            by_id.emplace(text_of(row, "id"), std::move(row));
          }
          std::vector<db::Row> ordered;
          for (const std::string& id : ids) {
            if (auto it = by_id.find(id); it != by_id.end()) ordered.push_back(std::move(it->second));
          }
          take(ordered);
        }
      }
      const std::string sql = "SELECT " + columns + " FROM " + table +
                              " c WHERE +c.tenant_id = ? AND c.bucket_id = ? ORDER BY c.chunk_index ASC, c.rowid ASC "
                              "LIMIT ?";
      for (const db::KnowledgeBucket& bucket : chosen_buckets_) {
        if (chunks.size() >= window) break;
        // Those taken already may lie among the first rows of the bucket: read past them.
        const auto wanted = static_cast<std::int64_t>(window - chunks.size() + taken.size());
        take(session_.rows(sql, {request_.tenant_id, bucket.id, wanted}));
      }
      span.finish("success", Json{{"candidate_count", chunks.size()}});
      return chunks;
    });
  }

  void rank_chunks(std::vector<ChunkCandidate>& chunks) {
    step_span("knowledge.rank_chunks", Json{{"candidate_count", chunks.size()}}, [&](ManualSpan& span) {
      std::map<std::string, std::size_t> routed_position;
      for (const db::KnowledgeBucket& bucket : chosen_buckets_)
        routed_position.emplace(bucket.id, routed_position.size());
      std::vector<ChunkCandidate> kept;
      const double best = best_of(index_scores_);
      for (ChunkCandidate& chunk : chunks) {
        chunk.lexical = lexical_score(chunk.summary + " " + chunk.content, lowered_query_, terms_);
        if (chunk.lexical < kMinLexicalScore) continue;
        chunk.rank = chunk.lexical + relevance_points(index_scores_, chunk.id, best);
        if (expanded_index_.count({chunk.document_id, chunk.section_id}) > 0) chunk.rank += 2;
        kept.push_back(std::move(chunk));
      }
      // Ties go to the bucket routed earlier, then to the lower chunk index.
      std::stable_sort(kept.begin(), kept.end(), [&](const ChunkCandidate& a, const ChunkCandidate& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        const std::size_t pa = routed_position[a.bucket_id];
        const std::size_t pb = routed_position[b.bucket_id];
        if (pa != pb) return pa < pb;
        return a.chunk_index < b.chunk_index;
      });
      const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(request_.max_chunks, 0));
      if (kept.size() > limit) kept.resize(limit);
      for (ChunkCandidate& chunk : kept) {
        std::optional<db::KnowledgeChunk> row = session_.find<db::KnowledgeChunk>(chunk.id);
        if (!row) continue;
        response_.chunks.push_back(chunk_read(*row));
        ranked_.emplace_back(*std::move(row), chunk.lexical);
      }
      span.finish("success", Json{{"selected_count", response_.chunks.size()}});
    });
  }

  void build_evidence_pack() {
    step_span("knowledge.build_evidence_pack",
              Json{{"chunk_count", ranked_.size()}, {"enabled", request_.need_evidence_pack}}, [&](ManualSpan& span) {
                if (request_.need_evidence_pack) {
                  for (const auto& [chunk, score] : ranked_) {
                    const std::string excerpt = text::head(chunk.content, kCitationExcerptCharLimit);
                    Json item = Json::object();
                    item["chunk_id"] = chunk.id;
                    item["document_id"] = chunk.document_id;
                    item["bucket_id"] = chunk.bucket_id;
                    item["source_path"] = chunk.source_ref.value_or("");
                    item["section_path"] = json::member_text(chunk.metadata_json, "section_path");
                    item["summary"] = chunk.summary.value_or("");
                    item["content"] = excerpt;
                    item["excerpt"] = excerpt;
                    item["relevance_score"] = rounded2(score);
                    item["confidence_reason"] = "引用来源摘要、章节路径或正文与查询相关";
                    response_.evidence_pack.push_back(std::move(item));
                  }
                }
                span.finish("success", Json{{"evidence_count", response_.evidence_pack.size()}});
              });
  }

  db::Session& session_;
  const config::Settings& settings_;
  const security::SecretContext& secrets_;
  const std::filesystem::path& resource_dir_;
  const KnowledgeSearchRequest& request_;
  const std::optional<db::ModelConfig>& model_config_;
  const std::string query_;
  const std::string lowered_query_;
  const std::vector<std::string> terms_;

  const std::string match_;  // the query's words for the index, stop words left out
  const double relevance_scale_;
  bool index_ready_ = false;
  std::vector<MatchedChunk> matched_chunks_;  // best first
  std::map<std::string, double> document_relevance_;
  std::map<std::string, double> bucket_relevance_;
  std::map<std::string, double> index_scores_;  // of the chunks loaded from the index's matches

  KnowledgeSearchResponse response_;
  std::vector<db::KnowledgeConcept> selected_pages_;
  std::set<std::string> chosen_documents_;
  std::map<std::string, SectionIndex> section_trees_;
  std::vector<db::KnowledgeBucket> chosen_buckets_;
  std::map<std::pair<std::string, std::string>, std::size_t> expanded_index_;
  std::map<std::pair<std::string, std::string>, std::string> reasons_;
  std::vector<std::pair<db::KnowledgeChunk, double>> ranked_;
};

}  // namespace

std::vector<std::string> search_terms(std::string_view query) {
  static const Regex runs(R"([A-Za-z0-9_.\-]{2,}|[\x{4e00}-\x{9fff}]{2,})");
  return tokenize(query, runs);
}

std::vector<std::string> concept_terms(std::string_view query) {
  static const Regex runs(R"([A-Za-z0-9_.:/\-]{2,}|[\x{4e00}-\x{9fff}]{2,})");
  return tokenize(query, runs);
}

double lexical_score(std::string_view text, std::string_view lowered_query, const std::vector<std::string>& terms) {
  const std::string lowered = text::to_lower(text);
  double score = 0;
  if (!lowered_query.empty() && lowered.find(lowered_query) != std::string::npos) score += 5.0;
  for (const std::string& term : terms) {
    const std::size_t count = count_occurrences(lowered, term);
    if (count > 0) score += std::min(8.0, static_cast<double>(count) * term_weight(term));
  }
  return score;
}

KnowledgeService::KnowledgeService(db::Session& session, const config::Settings& settings,
                                   const security::SecretContext& secrets, std::filesystem::path resource_dir)
    : session_(session), settings_(settings), secrets_(secrets), resource_dir_(std::move(resource_dir)) {}

KnowledgeSearchResponse KnowledgeService::search(const KnowledgeSearchRequest& request,
                                                 const std::optional<db::ModelConfig>& model_config) {
  const Json attributes{{"query_chars", text::length(text::trim(request.query))},
                        {"max_chunks", request.max_chunks},
                        {"max_buckets", request.max_buckets},
                        {"max_depth", request.max_depth}};
  return observability::observed_span(std::string(kKnowledgeSpan), "knowledge.search", attributes, [&](ManualSpan&) {
    return SearchRun(session_, settings_, secrets_, resource_dir_, request, model_config).run();
  });
}

}  // namespace quorvia::knowledge
