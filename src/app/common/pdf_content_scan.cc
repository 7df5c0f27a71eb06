#include "app/common/pdf_content_scan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/common/pdf_content_counter.h"
#include "app/common/pdf_decryption.h"
#include "app/common/pdf_lexer.h"
#include "app/common/pdf_stream_decoders.h"

namespace quorvia::doctext {
namespace pdf {
namespace {

// Every measure is an upper bound of what the PDF reader could meet: where the file is ambiguous (an object
// defined more than once, a number that may be read in two ways), all readings are counted.

constexpr int kMaxFormDepth = 32;                             // forms drawn inside forms
constexpr int kMaxTreeDepth = 64;                             // page tree levels and resource inheritance
constexpr std::size_t kMaxFormVisits = 20000;                 // forms measured for one document
constexpr std::size_t kMaxObjectStreamBytes = 32ull << 20;    // object streams decoded for one document, in all
constexpr std::size_t kMaxCrossReferenceBytes = 16ull << 20;  // one cross-reference stream, decoded
constexpr std::size_t kMaxCrossReferenceSections = 4096;      // sections followed through /Prev and /XRefStm

// Keeps what a stream decodes to, up to a cap.
class Collector : public Sink {
 public:
  explicit Collector(std::size_t cap) : cap_(cap) {}
  bool put(const unsigned char* p, std::size_t n) override {
    if (out.size() + n > cap_) {
      over = true;
      return false;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  }
  std::string out;
  bool over = false;

 private:
  std::size_t cap_;
};

// The rows of a cross-reference stream's data with their predictor undone (PNG predictors, or TIFF predictor 2, over
// rows of `columns` samples); nullopt when the data is not of that shape.
std::optional<std::string> undo_predictor(std::string_view data, int predictor, int colors, int bits, int columns) {
  if (predictor <= 1) return std::string(data);
  if (colors < 1 || colors > 32 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) || columns < 1 ||
      columns > (1 << 20)) {
    return std::nullopt;
  }
  const std::size_t pixel = std::max<std::size_t>(1, static_cast<std::size_t>(colors * bits) / 8);
  const std::size_t row = (static_cast<std::size_t>(columns) * colors * bits + 7) / 8;
  std::string out;
  if (predictor == 2) {
    if (bits != 8 || data.size() % row != 0) return std::nullopt;
    out.assign(data);
    for (std::size_t at = 0; at < out.size(); at += row) {
      for (std::size_t i = pixel; i < row; ++i) out[at + i] = static_cast<char>(out[at + i] + out[at + i - pixel]);
    }
    return out;
  }
  if (predictor < 10) return std::nullopt;
  // Each row carries its own PNG filter in a leading byte.
  std::string previous(row, '\0');
  for (std::size_t at = 0; at + 1 + row <= data.size(); at += 1 + row) {
    const auto filter = static_cast<unsigned char>(data[at]);
    std::string current(data.substr(at + 1, row));
    for (std::size_t i = 0; i < row; ++i) {
      const int left = i >= pixel ? static_cast<unsigned char>(current[i - pixel]) : 0;
      const int up = static_cast<unsigned char>(previous[i]);
      const int corner = i >= pixel ? static_cast<unsigned char>(previous[i - pixel]) : 0;
      int add = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          add = left;
          break;
        case 2:
          add = up;
          break;
        case 3:
          add = (left + up) / 2;
          break;
        case 4: {
          const int guess = left + up - corner;
          const int to_left = std::abs(guess - left);
          const int to_up = std::abs(guess - up);
          const int to_corner = std::abs(guess - corner);
          add = to_left <= to_up && to_left <= to_corner ? left : to_up <= to_corner ? up : corner;
          break;
        }
        default:
          return std::nullopt;
      }
      current[i] = static_cast<char>(static_cast<unsigned char>(current[i]) + add);
    }
    out += current;
    previous = std::move(current);
  }
  return out;
}

// ---- the file -------------------------------------------------------------------------------------------------

// Where an object is defined: in the file or in a decoded object stream.
struct Definition {
  int source = 0;  // 0: the file; n: object stream n - 1
  std::size_t offset = 0;
  int num = 0;
  int gen = 0;
};

class PdfFile {
 public:
  PdfFile(std::string_view bytes, const PdfPageBudget& budget) : file_(bytes), budget_(budget) {}

  std::vector<std::size_t> pages_past_budget(std::size_t page_count) {
    const auto every_page = [page_count] {
      std::vector<std::size_t> all(page_count);
      for (std::size_t i = 0; i < page_count; ++i) all[i] = i;
      return all;
    };
    cross_references_read_ = read_cross_references();
    index_file();
    if (!read_trailers()) return every_page();
    expand_object_streams();
    if (unmeasurable_) return every_page();

    // Every dictionary that may be a page: typed as one, or a leaf of some page tree.
    std::set<int> kids;
    for_each_dict([&](const Definition&, const Obj& dict) {
      const Obj* list = dict.get("Kids");
      if (list == nullptr) return;
      for (const Obj& kid : list->items) {
        if (kid.kind == Obj::Kind::kRef) kids.insert(kid.ref);
      }
    });
    std::set<int> heavy;
    for_each_dict([&](const Definition& def, const Obj& dict) {
      const bool typed = dict.get("Type") && dict.get("Type")->is_name("Page");
      const bool leaf = kids.count(def.num) > 0 && dict.get("Kids") == nullptr;
      if (!typed && !leaf) return;
      if (heavy.count(def.num) > 0) return;
      if (past(page_cost(dict), budget_)) heavy.insert(def.num);
    });
    if (unmeasurable_) return every_page();
    if (heavy.empty()) return {};

    // Some page is past the budget: find where the heavy ones stand in the reader's page order, when that order is
    // certain.
    std::vector<int> order;
    if (!page_order(order) || order.size() != page_count) return every_page();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (heavy.count(order[i]) > 0) out.push_back(i);
    }
    return out;
  }

 private:
  std::string_view source(int index) const {
    return index == 0 ? file_ : std::string_view(object_streams_[static_cast<std::size_t>(index - 1)]);
  }

  // Every "num gen obj" of the file whose number starts a token: the reader reads those through its cross-reference
  // table, and finds them again when it rebuilds a damaged one. A number read from inside a longer one ("355" of
  // "1355") is a reading only where the cross-reference sections point into it, or when the scan could not read
  // them all.
  void index_file() {
    const std::string_view s = file_;
    for (std::size_t i = find_token(s, "obj", 0); i != std::string_view::npos; i = find_token(s, "obj", i + 3)) {
      std::size_t j = i;
      if (j == 0 || !is_white(static_cast<unsigned char>(s[j - 1]))) continue;
      while (j > 0 && is_white(static_cast<unsigned char>(s[j - 1]))) --j;
      const std::size_t gen_end = j;
      while (j > 0 && is_digit(static_cast<unsigned char>(s[j - 1]))) --j;
      if (j == gen_end || j == 0 || !is_white(static_cast<unsigned char>(s[j - 1]))) continue;
      const std::optional<int> gen = small_integer(s.substr(j, std::min<std::size_t>(gen_end - j, 10)));
      while (j > 0 && is_white(static_cast<unsigned char>(s[j - 1]))) --j;
      const std::size_t num_end = j;
      while (j > 0 && is_digit(static_cast<unsigned char>(s[j - 1]))) --j;
      if (j == num_end) continue;
      const auto define = [&](std::size_t start) {
        if (const std::optional<int> num = small_integer(s.substr(start, num_end - start))) {
          add_definition(Definition{0, i + 3, *num, gen.value_or(0)});
        }
      };
      // Only the last ten digits can make a number.
      for (std::size_t start = std::max(j, num_end >= 10 ? num_end - 10 : 0); start < num_end; ++start) {
        const bool token = start == j && starts_token(s, j);
        if (token || !cross_references_read_ || pointed_at_.count(start) > 0) define(start);
      }
    }
  }

  // The offsets of objects in use that the cross-reference sections name, followed from every "startxref" through
  // their /Prev and /XRefStm; false when a section cannot be read through, since the reader may read it all the
  // same. An offset that leads to no section at all is passed over: the reader rebuilds its table from the
  // objects' own "num gen obj" then.
  bool read_cross_references() {
    const std::string_view s = file_;
    std::vector<std::size_t> pending;
    for (std::size_t i = find_token(s, "startxref", 0); i != std::string_view::npos;
         i = find_token(s, "startxref", i + 9)) {
      Lexer lexer(s, i + 9);
      Obj at;
      if (lexer.parse(at) && at.kind == Obj::Kind::kNumber && at.number >= 0 &&
          at.number < static_cast<double>(s.size())) {
        pending.push_back(static_cast<std::size_t>(at.number));
      }
    }
    std::set<std::size_t> seen;
    bool complete = true;
    while (!pending.empty()) {
      const std::size_t at = pending.back();
      pending.pop_back();
      if (!seen.insert(at).second) continue;
      if (seen.size() > kMaxCrossReferenceSections) return false;
      std::optional<Obj> trailer;
      const SectionRead read = read_cross_reference_section(at, trailer);
      if (read == SectionRead::kNone) continue;
      if (read == SectionRead::kBroken) {
        complete = false;
        continue;
      }
      for (const char* key : {"Prev", "XRefStm"}) {
        const Obj* next = trailer->get(key);
        if (next && next->kind == Obj::Kind::kNumber && next->number >= 0 &&
            next->number < static_cast<double>(s.size())) {
          pending.push_back(static_cast<std::size_t>(next->number));
        }
      }
    }
    return complete;
  }

  enum class SectionRead { kRead, kNone, kBroken };

  // One cross-reference section at `at`: a table and its trailer, or a cross-reference stream (whose dictionary is
  // its trailer). Its offsets go into pointed_at_.
  SectionRead read_cross_reference_section(std::size_t at, std::optional<Obj>& trailer) {
    const std::string_view s = file_;
    Lexer lexer(s, at);
    if (lexer.take("xref")) {
      for (;;) {
        if (lexer.take("trailer")) {
          Obj dict;
          if (!lexer.parse(dict) || !dict.is_dict()) return SectionRead::kBroken;
          trailer = std::move(dict);
          return SectionRead::kRead;
        }
        Obj first;
        Obj count;
        if (!lexer.parse(first) || !lexer.parse(count) || first.kind != Obj::Kind::kNumber ||
            count.kind != Obj::Kind::kNumber || count.number < 0 || count.number > static_cast<double>(s.size())) {
          return SectionRead::kBroken;
        }
        for (double k = 0; k < count.number; ++k) {
          Obj offset;
          Obj gen;
          if (!lexer.parse(offset) || !lexer.parse(gen) || offset.kind != Obj::Kind::kNumber) {
            return SectionRead::kBroken;
          }
          if (lexer.take("n")) {
            if (offset.number >= 0 && offset.number < static_cast<double>(s.size())) {
              pointed_at_.insert(static_cast<std::size_t>(offset.number));
            }
          } else if (!lexer.take("f")) {
            return SectionRead::kBroken;
          }
        }
      }
    }
    Obj num;
    Obj gen;
    if (!lexer.parse(num) || !lexer.parse(gen) || num.kind != Obj::Kind::kNumber || gen.kind != Obj::Kind::kNumber ||
        !lexer.take("obj")) {
      return SectionRead::kNone;
    }
    const Definition def{0, lexer.pos(), static_cast<int>(num.number), static_cast<int>(gen.number)};
    Obj dict;
    if (!lexer.parse(dict) || !dict.is_dict() || !dict.get("Type") || !dict.get("Type")->is_name("XRef")) {
      return SectionRead::kNone;
    }
    // Cross-reference streams are never encrypted, and no decryption is known yet.
    Collector collector(kMaxCrossReferenceBytes);
    if (!decode_stream(def, collector) || collector.over) return SectionRead::kBroken;
    const auto number = [](const Obj* dictionary, std::string_view key, int fallback) {
      const Obj* v = dictionary ? dictionary->get(key) : nullptr;
      return v && v->kind == Obj::Kind::kNumber && std::abs(v->number) < 1e9 ? static_cast<int>(v->number) : fallback;
    };
    const Obj* widths = dict.get("W");
    if (!widths || widths->kind != Obj::Kind::kArray || widths->items.size() < 3) return SectionRead::kBroken;
    int width[3];
    for (int k = 0; k < 3; ++k) {
      width[k] = widths->items[k].kind == Obj::Kind::kNumber ? static_cast<int>(widths->items[k].number) : -1;
      if (width[k] < 0 || width[k] > 8) return SectionRead::kBroken;
    }
    const Obj* parms = dict.get("DecodeParms");
    if (parms && parms->kind == Obj::Kind::kArray) parms = parms->items.empty() ? nullptr : &parms->items.back();
    const std::optional<std::string> data =
        undo_predictor(collector.out, number(parms, "Predictor", 1), number(parms, "Colors", 1),
                       number(parms, "BitsPerComponent", 8), number(parms, "Columns", 1));
    if (!data) return SectionRead::kBroken;
    const std::size_t entry = static_cast<std::size_t>(width[0] + width[1] + width[2]);
    if (entry == 0) return SectionRead::kBroken;
    const auto field = [&](std::size_t from, int bytes) {
      std::uint64_t value = 0;
      for (int k = 0; k < bytes; ++k) value = value << 8 | static_cast<unsigned char>((*data)[from + k]);
      return value;
    };
    // Whatever subsections /Index names, the entries of type 1 hold the offsets.
    for (std::size_t e = 0; e + entry <= data->size(); e += entry) {
      const std::uint64_t type = width[0] == 0 ? 1 : field(e, width[0]);
      if (type != 1) continue;
      const std::uint64_t offset = field(e + width[0], width[1]);
      if (offset < s.size()) pointed_at_.insert(static_cast<std::size_t>(offset));
    }
    trailer = std::move(dict);
    return SectionRead::kRead;
  }

  void add_definition(const Definition& def) {
    definitions_[def.num].push_back(all_.size());
    all_.push_back(def);
  }

  std::optional<Obj> parse_at(const Definition& def) const {
    Lexer lexer(source(def.source), def.offset);
    Obj out;
    if (!lexer.parse(out)) return std::nullopt;
    return out;
  }

  // All definitions of a referenced object, parsed (a direct value is its own single reading).
  std::vector<Obj> resolve(const Obj& value) const {
    if (value.kind != Obj::Kind::kRef) return {value};
    std::vector<Obj> out;
    auto it = definitions_.find(value.ref);
    if (it == definitions_.end()) return out;
    for (std::size_t index : it->second) {
      if (std::optional<Obj> parsed = parse_at(all_[index])) out.push_back(std::move(*parsed));
    }
    return out;
  }

  template <class F>
  void for_each_dict(F&& f) const {
    for (const Definition& def : all_) {
      std::optional<Obj> parsed = parse_at(def);
      if (parsed && parsed->is_dict()) f(def, *parsed);
    }
  }

  // The decoded data of a stream definition into `sink`; false when the stream cannot be measured.
  bool decode_stream(const Definition& def, Sink& sink) {
    if (def.source != 0) return true;  // object streams hold no streams
    const std::string_view s = file_;
    Lexer lexer(s, def.offset);
    Obj dict;
    if (!lexer.parse(dict) || !dict.is_dict()) return true;
    if (lexer.peek_word() != "stream") return true;
    std::size_t start = lexer.pos() + 6;
    if (start < s.size() && s[start] == '\r') ++start;
    if (start < s.size() && s[start] == '\n') ++start;
    std::size_t end = s.find("endstream", start);
    if (end == std::string_view::npos) end = s.size();
    if (const Obj* length = dict.get("Length")) {
      for (const Obj& v : resolve(*length)) {
        if (v.kind == Obj::Kind::kNumber && v.number > 0 && v.number < static_cast<double>(s.size())) {
          end = std::max(end, std::min(s.size(), start + static_cast<std::size_t>(v.number)));
        }
      }
    }
    if (start > end) return true;

    // The filters, last applied first, in front of the sink.
    std::vector<std::unique_ptr<Sink>> stages;
    Sink* head = &sink;
    std::vector<Obj> filters;
    if (const Obj* filter = dict.get("Filter")) {
      for (Obj& f : resolve(*filter)) {
        if (f.kind == Obj::Kind::kArray) {
          for (const Obj& item : f.items) filters.push_back(item);
        } else {
          filters.push_back(f);
        }
        break;
      }
    }
    const Obj* parms = dict.get("DecodeParms");
    for (std::size_t k = filters.size(); k-- > 0;) {
      const Obj& f = filters[k];
      if (f.kind != Obj::Kind::kName) return false;
      const std::string& name = f.text;
      if (name == "FlateDecode" || name == "Fl") {
        stages.push_back(std::make_unique<FlateDecoder>(*head));
      } else if (name == "ASCIIHexDecode" || name == "AHx") {
        stages.push_back(std::make_unique<AsciiHexDecoder>(*head));
      } else if (name == "ASCII85Decode" || name == "A85") {
        stages.push_back(std::make_unique<Ascii85Decoder>(*head));
      } else if (name == "RunLengthDecode" || name == "RL") {
        stages.push_back(std::make_unique<RunLengthDecoder>(*head));
      } else if (name == "LZWDecode" || name == "LZW") {
        bool early = true;
        const Obj* p = parms && parms->kind == Obj::Kind::kArray && k < parms->items.size() ? &parms->items[k] : parms;
        if (p != nullptr) {
          if (const Obj* e = p->get("EarlyChange"); e && e->kind == Obj::Kind::kNumber) early = e->number != 0;
        }
        stages.push_back(std::make_unique<LzwDecoder>(*head, early));
      } else if (name == "Crypt") {
        continue;
      } else {
        return false;  // an image codec on a content stream: not measured, so not read
      }
      head = stages.back().get();
    }
    if (decryption_ && decryption_->method != Decryption::Method::kNone) {
      const std::string key = decryption_->object_key(def.num, def.gen);
      if (decryption_->method == Decryption::Method::kRc4) {
        stages.push_back(std::make_unique<Rc4Decoder>(*head, key));
      } else {
        stages.push_back(std::make_unique<AesDecoder>(*head, key));
      }
      head = stages.back().get();
    }
    const auto* data = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t at = start; at < end; at += kChunk) {
      if (!head->put(data + at, std::min(kChunk, end - at))) break;
    }
    // Each stage finishes into the next, innermost (the decryption) first.
    for (std::size_t k = stages.size(); k-- > 0;) stages[k]->finish();
    sink.finish();
    return true;
  }

  // The /Encrypt dictionaries of the trailers and cross-reference streams; false when streams are encrypted in a
  // way the scan cannot read.
  bool read_trailers() {
    std::vector<Obj> trailers;
    const std::string_view s = file_;
    for (std::size_t i = find_token(s, "trailer", 0); i != std::string_view::npos;
         i = find_token(s, "trailer", i + 7)) {
      Lexer lexer(s, i + 7);
      Obj dict;
      if (lexer.parse(dict) && dict.is_dict()) trailers.push_back(std::move(dict));
    }
    for_each_dict([&](const Definition&, const Obj& dict) {
      if (dict.get("Type") && dict.get("Type")->is_name("XRef")) trailers.push_back(dict);
    });
    for (const Obj& trailer : trailers) {
      if (const Obj* root = trailer.get("Root"); root && root->kind == Obj::Kind::kRef) roots_.insert(root->ref);
    }
    for (const Obj& trailer : trailers) {
      const Obj* encrypt = trailer.get("Encrypt");
      if (encrypt == nullptr) continue;
      std::string first_id;
      if (const Obj* ids = trailer.get("ID"); ids && ids->kind == Obj::Kind::kArray && !ids->items.empty()) {
        first_id = ids->items[0].text;
      }
      for (const Obj& dict : resolve(*encrypt)) {
        std::optional<Decryption> found = standard_decryption(dict, first_id);
        if (!found) return false;
        if (decryption_ && (decryption_->method != found->method || decryption_->file_key != found->file_key)) {
          return false;
        }
        decryption_ = std::move(found);
      }
      if (!decryption_) return false;
    }
    return true;
  }

  void expand_object_streams() {
    const std::size_t file_definitions = all_.size();
    std::size_t decoded = 0;
    for (std::size_t d = 0; d < file_definitions; ++d) {
      const Definition def = all_[d];
      std::optional<Obj> dict = parse_at(def);
      if (!dict || !dict->is_dict() || !dict->get("Type") || !dict->get("Type")->is_name("ObjStm")) continue;
      Collector collector(kMaxObjectStreamBytes - decoded);
      if (!decode_stream(def, collector) || collector.over) {
        unmeasurable_ = true;
        return;
      }
      decoded += collector.out.size();
      const Obj* count = dict->get("N");
      const Obj* first = dict->get("First");
      if (!count || !first || count->kind != Obj::Kind::kNumber || first->kind != Obj::Kind::kNumber) continue;
      object_streams_.push_back(std::move(collector.out));
      const int index = static_cast<int>(object_streams_.size());
      const std::string_view data = object_streams_.back();
      Lexer header(data, 0);
      for (double k = 0; k < count->number; ++k) {
        Obj num;
        Obj offset;
        if (!header.parse(num) || !header.parse(offset) || num.kind != Obj::Kind::kNumber ||
            offset.kind != Obj::Kind::kNumber) {
          break;
        }
        const double at = first->number + offset.number;
        if (num.number < 0 || num.number > INT_MAX || at < 0 || at >= static_cast<double>(data.size())) continue;
        add_definition(Definition{index, static_cast<std::size_t>(at), static_cast<int>(num.number), 0});
      }
    }
  }

  // ---- costs ----

  // A resource dictionary in force, innermost last.
  using ResourceStack = std::vector<const Obj*>;

  // The forms `name` may draw through the stack: the innermost dictionary that has the name decides.
  std::vector<std::size_t> forms_named(const ResourceStack& stack, const std::string& name) const {
    for (std::size_t level = stack.size(); level-- > 0;) {
      std::vector<std::size_t> found;
      bool named = false;
      for (const Obj& resources : resolve(*stack[level])) {
        const Obj* xobjects = resources.get("XObject");
        if (xobjects == nullptr) continue;
        for (const Obj& dict : resolve(*xobjects)) {
          const Obj* entry = dict.get(name);
          if (entry == nullptr) continue;
          named = true;
          if (entry->kind != Obj::Kind::kRef) continue;
          auto it = definitions_.find(entry->ref);
          if (it != definitions_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
        }
      }
      if (named) return found;
    }
    return {};
  }

  // What a form (or an annotation appearance) costs each time it is drawn.
  Tally form_cost(std::size_t definition, const ResourceStack& outer, int depth) {
    Tally none;
    // Forms nested past the depth are not measured (and count as showing nothing): nesting is no text, and the
    // reader runs in a child process whose memory is capped whatever it lays out.
    if (depth > kMaxFormDepth) return none;
    if (++form_visits_ > kMaxFormVisits) {
      none.over = true;
      return none;
    }
    const Definition def = all_[definition];
    std::optional<Obj> dict = parse_at(def);
    if (!dict || !dict->is_dict()) return none;
    const Obj* subtype = dict->get("Subtype");
    if (subtype && !subtype->is_name("Form")) return none;  // images show nothing
    const Obj* own = dict->get("Resources");
    if (own) {
      if (auto it = form_costs_.find(definition); it != form_costs_.end()) return it->second;
    }
    if (in_progress_.count(definition) > 0) {
      none.over = true;  // a form that draws itself
      return none;
    }
    in_progress_.insert(definition);
    ResourceStack stack = outer;
    if (own) stack.push_back(own);
    Tally cost = content_cost({definition}, stack, depth);
    in_progress_.erase(definition);
    if (own) form_costs_[definition] = cost;
    return cost;
  }

  // The content of the streams (read as one, in order) and of the forms they draw.
  Tally content_cost(const std::vector<std::size_t>& streams, const ResourceStack& stack, int depth) {
    ContentCounter counter(budget_, scanned_);
    for (std::size_t definition : streams) {
      if (!decode_stream(all_[definition], counter)) counter.tally.over = true;
      if (counter.tally.over) break;
    }
    Tally cost = counter.tally;
    for (const auto& [name, times] : counter.drawn) {
      if (past(cost, budget_)) break;
      Tally heaviest;
      for (std::size_t form : forms_named(stack, name)) {
        const Tally one = form_cost(form, stack, depth + 1);
        heaviest.content = std::max(heaviest.content, one.content);
        heaviest.shown = std::max(heaviest.shown, one.shown);
        heaviest.over = heaviest.over || one.over;
      }
      add(cost, heaviest, times);
    }
    if (past(cost, budget_)) cost.over = true;
    return cost;
  }

  // The definitions of every stream a value names (a reference, or an array of them).
  std::vector<std::size_t> stream_definitions(const Obj& value) const {
    std::vector<std::size_t> out;
    const auto add_ref = [&](const Obj& item) {
      if (item.kind != Obj::Kind::kRef) return;
      auto it = definitions_.find(item.ref);
      if (it != definitions_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    if (value.kind == Obj::Kind::kArray) {
      for (const Obj& item : value.items) add_ref(item);
      return out;
    }
    add_ref(value);
    for (const Obj& resolved : resolve(value)) {
      if (resolved.kind == Obj::Kind::kArray) {
        for (const Obj& item : resolved.items) add_ref(item);
      }
    }
    return out;
  }

  Tally page_cost(const Obj& page) {
    // Resources: the page's own, else the nearest ancestor's.
    std::deque<Obj> inherited;  // keeps its items in place as it grows
    ResourceStack stack;
    if (const Obj* own = page.get("Resources")) {
      stack.push_back(own);
    } else {
      const Obj* parent = page.get("Parent");
      std::set<int> seen;
      for (int level = 0; parent && parent->kind == Obj::Kind::kRef && level < kMaxTreeDepth; ++level) {
        if (!seen.insert(parent->ref).second) break;
        std::vector<Obj> nodes = resolve(*parent);
        if (nodes.empty()) break;
        inherited.push_back(std::move(nodes.back()));
        const Obj& node = inherited.back();
        if (const Obj* resources = node.get("Resources")) {
          stack.push_back(resources);
          break;
        }
        parent = node.get("Parent");
      }
    }
    Tally cost;
    if (const Obj* contents = page.get("Contents")) cost = content_cost(stream_definitions(*contents), stack, 0);
    if (past(cost, budget_)) return cost;
    // Annotation appearances are drawn with the page.
    if (const Obj* annots = page.get("Annots")) {
      for (const Obj& list : resolve(*annots)) {
        for (const Obj& item : list.items) {
          for (const Obj& annot : resolve(item)) {
            const Obj* appearance = annot.get("AP");
            if (appearance == nullptr) continue;
            for (const Obj& ap : resolve(*appearance)) {
              const Obj* normal = ap.get("N");
              if (normal == nullptr) continue;
              std::vector<std::size_t> forms = stream_definitions(*normal);
              for (const Obj& states : resolve(*normal)) {
                for (const Obj& state : states.items) {
                  std::vector<std::size_t> more = stream_definitions(state);
                  forms.insert(forms.end(), more.begin(), more.end());
                }
              }
              for (std::size_t form : forms) {
                add(cost, form_cost(form, stack, 1));
                if (past(cost, budget_)) return cost;
              }
            }
          }
        }
      }
    }
    return cost;
  }

  // The page objects in the reader's order, walked from the catalog; false when the tree is broken or an object
  // on the way has more than one reading that could serve there (the reader's cross-reference table decides which
  // one it takes). Readings that cannot serve (a number read inside a longer one that names a font, say) are no
  // doubt.
  bool page_order(std::vector<int>& out) const {
    if (roots_.size() != 1) return false;
    const auto single = [&](int num, bool catalog) -> std::optional<Obj> {
      auto it = definitions_.find(num);
      if (it == definitions_.end()) return std::nullopt;
      std::optional<Obj> found;
      for (std::size_t index : it->second) {
        std::optional<Obj> dict = parse_at(all_[index]);
        if (!dict || !dict->is_dict()) continue;
        const Obj* type = dict->get("Type");
        const bool serves = catalog ? dict->get("Pages") != nullptr
                                    : dict->get("Kids") || dict->get("Contents") ||
                                          (type && (type->is_name("Page") || type->is_name("Pages")));
        if (!serves) continue;
        if (found) return std::nullopt;
        found = std::move(dict);
      }
      return found;
    };
    std::optional<Obj> catalog = single(*roots_.begin(), true);
    if (!catalog) return false;
    const Obj* pages = catalog->get("Pages");
    if (!pages || pages->kind != Obj::Kind::kRef) return false;
    std::set<int> seen;
    return walk_pages(pages->ref, 0, seen, single, out);
  }

  template <class Single>
  bool walk_pages(int num, int depth, std::set<int>& seen, const Single& single, std::vector<int>& out) const {
    if (depth > kMaxTreeDepth || !seen.insert(num).second) return false;
    std::optional<Obj> node = single(num, false);
    if (!node) return false;
    const Obj* kids = node->get("Kids");
    if (kids == nullptr) {
      out.push_back(num);
      return true;
    }
    if (kids->kind != Obj::Kind::kArray) return false;
    for (const Obj& kid : kids->items) {
      if (kid.kind != Obj::Kind::kRef || !walk_pages(kid.ref, depth + 1, seen, single, out)) return false;
    }
    return true;
  }

  std::string_view file_;
  const PdfPageBudget& budget_;
  std::vector<Definition> all_;
  std::unordered_map<int, std::vector<std::size_t>> definitions_;
  std::deque<std::string> object_streams_;
  std::set<int> roots_;
  std::set<std::size_t> pointed_at_;  // offsets the cross-reference sections name
  bool cross_references_read_ = false;
  std::optional<Decryption> decryption_;
  std::map<std::size_t, Tally> form_costs_;
  std::set<std::size_t> in_progress_;
  std::size_t form_visits_ = 0;
  std::uint64_t scanned_ = 0;
  bool unmeasurable_ = false;
};

}  // namespace
}  // namespace pdf

std::vector<std::size_t> pdf_pages_past_budget(std::string_view bytes, std::size_t page_count,
                                               const PdfPageBudget& budget) {
  pdf::PdfFile file(bytes, budget);
  return file.pages_past_budget(page_count);
}

}  // namespace quorvia::doctext
