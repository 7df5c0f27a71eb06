/*
 * Wraps PCRE2 behind the Regex class. The constructor compiles the pattern once, and the const
 * methods then only read the result. What a match writes to lies elsewhere: match data made anew
 * for each call, and a JIT stack owned by each thread. Results are copied out of the engine as
 * strings and byte offsets. find_all, replace_all and split all run on one scan, for_each_match,
 * and so agree on what the matches are.
 */
#include "app/common/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <stdexcept>

namespace quorvia {

namespace {

// Unicode properties make classes such as \w and \d cover more than ASCII. The leniency towards
// invalid UTF-8 is for subjects only: a pattern with invalid UTF-8 does not compile.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 8 * 1024 * 1024;

// Freeing the compiled pattern also frees its JIT code.
struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A JIT stack cannot be shared by concurrent matches, so each thread has its own (created on first use) together
// with the match context that hands it to pcre2_match.
class ThreadMatchContext {
 public:
  // Either creation may fail and leave null. PCRE2 takes a null context as its defaults, and
  // without an assigned stack JIT code uses a small block of the machine stack, so matching still
  // works but reaches its limit sooner.
  ThreadMatchContext() : context_(pcre2_match_context_create(nullptr)) {
    stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (context_ != nullptr && stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~ThreadMatchContext() {
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(stack_);
  }
  // A copy would free the same context and stack twice.
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_ = nullptr;
};

// The context belongs to the calling thread and is freed when that thread ends, so the pointer
// must not be stored or passed to another thread.
pcre2_match_context* thread_context() {
  thread_local ThreadMatchContext ctx;
  return ctx.get();
}

std::string error_message(int code) {
  PCRE2_UCHAR buf[256];
  // A negative result means an unknown code or a message too long for the buffer. The number is
  // then reported instead.
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf));
}

}  // namespace

struct Regex::Impl {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  uint32_t capture_count = 0;

  // Sized from the pattern, with one pair of offsets for the whole match and one for each group.
  // Making it per call lets threads share one Regex.
  MatchDataPtr new_match_data() const {
    MatchDataPtr md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!md) throw std::bad_alloc();
    return md;
  }

  // One match attempt. Returns the number of pairs set, 0 for no match. A match that runs out of JIT stack is
  // retried by the interpreter; any other failure of the engine (limits reached) counts as no match.
  int match(std::string_view subject, std::size_t offset, uint32_t options, pcre2_match_data* md) const {
    const auto* p = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // A positive result is one more than the highest group that took part: (a)|(b) on "a" gives 2,
    // although there are three pairs.
    int rc = pcre2_match(code.get(), p, subject.size(), offset, options, md, thread_context());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(code.get(), p, subject.size(), offset, options | PCRE2_NO_JIT, md, thread_context());
    }
    if (rc == 0) rc = static_cast<int>(capture_count) + 1;  // cannot happen: match data is sized from the pattern
    return rc > 0 ? rc : 0;
  }

  RegexMatch to_match(std::string_view subject, pcre2_match_data* md, int pairs) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    // The size follows the pattern, not the match, so groups that took no part stay nullopt.
    // expand needs this to tell an unused group, written as "", from one that does not exist.
    m.groups.resize(capture_count + 1);
    for (int i = 0; i < pairs && i <= static_cast<int>(capture_count); ++i) {
      const PCRE2_SIZE s = ov[2 * i], e = ov[2 * i + 1];
      if (s == PCRE2_UNSET || e < s) continue;
      m.groups[i] = std::string(subject.substr(s, e - s));
    }
    m.start = ov[0];
    // \K inside a lookahead can put the start after the end, where PCRE2 allows it. Such a match
    // is treated as empty at its start, so end is never below start.
    m.end = ov[1] < ov[0] ? ov[0] : ov[1];
    return m;
  }

  // Every match from left to right. After an empty match the next one may not be empty at the same place, so
  // the scan always moves on (by whole characters: the engine works in code points) and ends.
  template <class Fn>
  void for_each_match(std::string_view subject, Fn&& fn) const {
    MatchDataPtr md = new_match_data();
    std::size_t offset = 0;
    uint32_t options = 0;
    // The offset may equal the size, since an empty match can lie at the very end. For a* on "baa"
    // the scan gives 0..0, 1..3 and 3..3, then finds nothing more and stops.
    while (offset <= subject.size()) {
      const int pairs = match(subject, offset, options, md.get());
      if (pairs == 0) break;
      RegexMatch m = to_match(subject, md.get(), pairs);
      // Read before m is handed over, because fn may move from it or change it.
      const std::size_t end = m.end;
      const bool empty = m.start == m.end;
      fn(std::move(m));
      options = PCRE2_NO_UTF_CHECK | (empty ? PCRE2_NOTEMPTY_ATSTART : 0);
      offset = end;
    }
  }

  // Makes one pass over the template and never rescans inserted text, so a "$1" inside a captured
  // string stays as it is.
  std::string expand(std::string_view tpl, const RegexMatch& m) const {
    std::string out;
    out.reserve(tpl.size());
    for (std::size_t i = 0; i < tpl.size(); ++i) {
      const char c = tpl[i];
      if (c != '$' || i + 1 >= tpl.size()) {
        out += c;
        continue;
      }
      const char n = tpl[i + 1];
      if (n == '$') {
        out += '$';
        ++i;
      } else if (n >= '0' && n <= '9') {
        // Only one digit is read: "$12" is group 1 followed by the character 2. Group 12 needs
        // "${12}".
        const std::size_t g = static_cast<std::size_t>(n - '0');
        if (g < m.groups.size()) {
          out += m.str(g);
        } else {
          out.append(tpl.substr(i, 2));  // no such group: written as it is
        }
        ++i;
      } else if (n == '{') {
        const std::size_t close = tpl.find('}', i + 2);
        // Without a closing brace the "$" is plain text, and the scan goes on with the next
        // character, so later references still work.
        if (close == std::string_view::npos) {
          out += c;
          continue;
        }
        const std::string name(tpl.substr(i + 2, close - i - 2));
        int g = -1;
        // The limit of five digits keeps std::stoi from overflowing. A longer number goes to the
        // name lookup, which fails because group names cannot start with a digit, and the
        // reference is then written unchanged.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6) {
          g = std::stoi(name);
        } else if (!name.empty()) {
          g = pcre2_substring_number_from_name(code.get(), reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        }
        if (g >= 0 && static_cast<std::size_t>(g) < m.groups.size()) {
          out += m.str(static_cast<std::size_t>(g));
        } else {
          out.append(tpl.substr(i, close - i + 1));
        }
        i = close;
      } else {
        out += c;
      }
    }
    return out;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = kCompileOptions;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kExtended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  impl_->code.reset(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &err_offset, nullptr));
  // If compilation fails, the exception leaves the constructor and impl_ is released with it, so
  // no Regex exists without a compiled pattern.
  if (!impl_->code) {
    throw std::invalid_argument(error_message(err) + " at offset " + std::to_string(err_offset));
  }
  // Without JIT (not built in, or out of executable memory) the interpreter is used: slower, same results.
  pcre2_jit_compile(impl_->code.get(), PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(impl_->code.get(), PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
}

// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
Regex::~Regex() = default;
// The source is left with a null impl_, so it may only be destroyed or assigned to afterwards.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
  MatchDataPtr md = impl_->new_match_data();
  return impl_->match(subject, 0, 0, md.get()) > 0;
}

bool Regex::full_match(std::string_view subject) const {
  MatchDataPtr md = impl_->new_match_data();
  // The engine itself must reach the end, and it backtracks to do so: a|ab fully matches "ab",
  // though a plain search would stop at "a". PCRE2 runs matches with these options in the
  // interpreter, not in JIT code.
  return impl_->match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.get()) > 0;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
  // A start equal to the size is allowed and can still give an empty match. The whole subject is
  // passed on, so offsets count from its beginning and a lookbehind can see the text before from.
  if (from > subject.size()) return std::nullopt;
  MatchDataPtr md = impl_->new_match_data();
  const int pairs = impl_->match(subject, from, 0, md.get());
  if (pairs == 0) return std::nullopt;
  return impl_->to_match(subject, md.get(), pairs);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  impl_->for_each_match(subject, [&](RegexMatch&& m) { out.push_back(std::move(m)); });
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch& m) { return impl_->expand(replacement, m); });
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  // End of the subject text already dealt with. Replacing b by X in "abc" appends "a" and "X",
  // moves this to 2, and the tail adds "c".
  std::size_t copied = 0;
  impl_->for_each_match(subject, [&](RegexMatch&& m) {
    if (m.start >= copied) out.append(subject.substr(copied, m.start - copied));
    out += fn(m);
    // Never moves back, even if \K in a lookbehind puts a match start before the previous end, so
    // no text is copied twice.
    copied = std::max(copied, m.end);
  });
  out.append(subject.substr(copied));
  return out;
}

// Gives one piece more than there are matches, with empty pieces kept: "," on ",a," gives "", "a"
// and "". A subject without a match comes back whole as the single piece, even when it is empty.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t piece = 0;
  impl_->for_each_match(subject, [&](RegexMatch&& m) {
    out.emplace_back(subject.substr(piece, m.start >= piece ? m.start - piece : 0));
    piece = std::max(piece, m.end);
  });
  out.emplace_back(subject.substr(piece));
  return out;
}

}  // namespace quorvia
