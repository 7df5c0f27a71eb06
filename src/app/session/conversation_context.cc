/*
 * Turns a stored message history into a conversation context that is held to a token budget. The
 * messages are cleaned up, those already covered by a stored summary are skipped by means of a
 * cursor, and the rest is projected into role and content entries behind the summaries. When the
 * projection reaches the compaction trigger, older rounds are folded into the summaries and the
 * projection is made anew; then the oldest entries are dropped until the rest fits. Folding has to
 * come before dropping, since it is the step that preserves what leaves the list. The returned
 * context_state is meant to come back as input, so that the next build continues from the cursor.
 */
#include "app/session/conversation_context.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/common/text.h"

namespace quorvia::session {

namespace {

// Fill the gap when just one of the two summaries has text, because summary_messages writes the
// pair together.
constexpr std::string_view kEmptyLongSummary = "暂无长期历史摘要。";
constexpr std::string_view kEmptyMediumSummary = "暂无近期历史摘要。";
// Passed to the summary builder to tell it which of the two summaries is wanted; the mechanical
// fallback does not use them.
constexpr std::string_view kLongSummaryLabel = "长期历史信息";
constexpr std::string_view kMediumSummaryLabel = "近期历史信息";

bool starts_with_summary_prefix(std::string_view content) {
  return content.starts_with(kLongSummaryPrefix) || content.starts_with(kMediumSummaryPrefix);
}

// One carried message of the history.
struct ContextMessage {
  // The cursor in ContextState is compared with this id.
  std::string id;
  std::string role;
  std::string content;
  Json created_at;  // ISO text, or null
  Json images;      // non-empty list on user messages, else null
};

struct ContextState {
  std::string long_term_summary;
  std::string medium_term_summary;
  std::string summarized_through_message_id;
  std::int64_t compaction_count = 0;

  // One summary is enough for the pair of summary messages to be shown.
  bool has_summary() const { return !long_term_summary.empty() || !medium_term_summary.empty(); }

  Json to_json() const {
    return Json{{"long_term_summary", long_term_summary},
                {"medium_term_summary", medium_term_summary},
                {"summarized_through_message_id", summarized_through_message_id},
                {"compaction_count", compaction_count}};
  }
};

// Strings are taken as they are, without the quotes their JSON form would have.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json::value_text(value);
}

// Null and blank times both become null, so readers have one form of "unknown". Other values are
// passed on as trimmed text and are not checked to be a date.
Json creation_time_text(const Json& value) {
  if (value.is_null()) return nullptr;
  std::string text = text::trim(text_of(value));
  if (text.empty()) return nullptr;
  return text;
}

// Step 1: only user and assistant messages with content are carried.
std::vector<ContextMessage> normalize_messages(const Json& messages) {
  std::vector<ContextMessage> out;
  if (!messages.is_array()) return out;
  for (std::size_t position = 0; position < messages.size(); ++position) {
    // Entries that are not usable are skipped one by one and do not fail the build.
    const Json& entry = messages[position];
    if (!entry.is_object()) continue;
    ContextMessage message;
    message.role = text::trim(entry.contains("role") ? text_of(entry["role"]) : "");
    message.content = text::trim(entry.contains("content") ? text_of(entry["content"]) : "");
    if ((message.role != "user" && message.role != "assistant") || message.content.empty()) continue;
    std::string id = entry.contains("id") ? text_of(entry["id"]) : "";
    // The position is that in the input list, counted with the skipped entries: a message at index
    // 2 without an id becomes context_message_2 even if the two before it were dropped. A cursor
    // made from such an id therefore holds only while the start of the list stays the same.
    message.id = id.empty() ? "context_message_" + std::to_string(position) : std::move(id);
    message.created_at = creation_time_text(entry.contains("created_at") ? entry["created_at"] : Json());
    if (message.role == "user" && entry.contains("images") && entry["images"].is_array() && !entry["images"].empty()) {
      message.images = entry["images"];
    }
    out.push_back(std::move(message));
  }
  return out;
}

// Step 2: a stored state is read leniently.
ContextState normalize_state(const Json& stored) {
  ContextState state;
  if (!stored.is_object()) return state;
  // Missing, null and blank fields all read as "", which the rest of the code takes to mean "no
  // summary" or "no cursor".
  auto text_field = [&](std::string_view key) {
    auto it = stored.find(key);
    if (it == stored.end() || it->is_null()) return std::string();
    return text::trim(text_of(*it));
  };
  state.long_term_summary = text_field("long_term_summary");
  state.medium_term_summary = text_field("medium_term_summary");
  state.summarized_through_message_id = text_field("summarized_through_message_id");
  auto count = stored.find("compaction_count");
  // Whole numbers are taken over, fractions are cut (2.9 gives 2), and text is parsed, so " 7 "
  // gives 7 while "abc" or a number too large for the type gives 0. Other kinds leave the initial
  // 0, and a negative count is raised to 0 further down.
  if (count != stored.end()) {
    if (count->is_number_integer()) {
      state.compaction_count = count->get<std::int64_t>();
    } else if (count->is_number_float() && std::isfinite(count->get<double>())) {
      state.compaction_count = static_cast<std::int64_t>(count->get<double>());
    } else if (count->is_string()) {
      try {
        state.compaction_count = std::stoll(text::trim(count->get<std::string>()));
      } catch (const std::exception&) {
        state.compaction_count = 0;
      }
    }
  }
  state.compaction_count = std::max<std::int64_t>(0, state.compaction_count);
  return state;
}

struct CursorResult {
  std::vector<ContextMessage> unsummarized;
  std::int64_t summarized_count = 0;
};

// Step 3: the messages after the cursor are the ones still told word for word. A cursor that matches no message
// (the message was deleted) starts the summaries over.
CursorResult apply_cursor(std::vector<ContextMessage> messages, ContextState& state) {
  CursorResult result;
  // Without a cursor nothing is known to be covered, so all messages are told, next to any stored
  // summaries.
  if (state.summarized_through_message_id.empty()) {
    result.unsummarized = std::move(messages);
    return result;
  }
  auto it = std::find_if(messages.begin(), messages.end(),
                         [&](const ContextMessage& m) { return m.id == state.summarized_through_message_id; });
  if (it == messages.end()) {
    // Resets the caller's state as a whole, the count included. Keeping the old summaries would
    // tell the same messages twice, now that all of them are carried again.
    state = ContextState{};
    result.unsummarized = std::move(messages);
    return result;
  }
  // The cursor message itself is covered by the summary. With the cursor on the fourth of ten
  // messages, it - begin is 3, the count becomes 4 and the remaining six are told.
  result.summarized_count = (it - messages.begin()) + 1;
  result.unsummarized.assign(std::make_move_iterator(it + 1), std::make_move_iterator(messages.end()));
  return result;
}

Json summary_messages(const ContextState& state) {
  Json out = Json::array();
  out.push_back(
      {{"role", "user"},
       {"content", std::string(kLongSummaryPrefix) + "\n" +
                       (state.long_term_summary.empty() ? std::string(kEmptyLongSummary) : state.long_term_summary)}});
  out.push_back({{"role", "user"},
                 {"content", std::string(kMediumSummaryPrefix) + "\n" +
                                 (state.medium_term_summary.empty() ? std::string(kEmptyMediumSummary)
                                                                    : state.medium_term_summary)}});
  return out;
}

// Step 4.
Json project(const ContextState& state, const std::vector<ContextMessage>& unsummarized) {
  Json out = state.has_summary() ? summary_messages(state) : Json::array();
  for (const ContextMessage& message : unsummarized) {
    // The id and the time stay behind; they serve the cursor and the metadata and are not part of
    // what is sent.
    Json entry{{"role", message.role}, {"content", message.content}};
    if (!message.images.is_null()) entry["images"] = message.images;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string transcript(const std::vector<ContextMessage>& messages, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += "\n";
    // Collapsing the blanks keeps each message on one line, which mechanical_summary needs because
    // it splits its source at line breaks.
    out += messages[i].role + ": " + text::collapse_whitespace(messages[i].content);
  }
  return out;
}

// Takes whole lines from the start for as long as they fit together. The first is taken whatever
// its size and left to the final cut. With a budget of 10 and lines of 20 bytes, one line counts 5
// tokens, but two joined by a line break are 41 bytes and count 11, so the result is the first
// line.
std::string mechanical_summary(std::string_view source, std::int64_t token_budget) {
  std::vector<std::string> taken;
  std::string joined;
  for (const std::string& raw : text::split(source, "\n")) {
    std::string line = text::collapse_whitespace(raw);
    if (line.empty()) continue;
    std::string candidate = taken.empty() ? line : joined + "\n" + line;
    if (!taken.empty() && estimate_text_tokens(candidate) > token_budget) break;
    taken.push_back(std::move(line));
    joined = std::move(candidate);
  }
  return cut_text_to_tokens(taken.empty() ? source : joined, token_budget);
}

std::string summarize(std::string_view label, std::string_view source, std::int64_t token_budget,
                      const SummaryBuilder& summary_builder) {
  // A first compaction has no earlier summaries to fold, and this leaves its long-term summary
  // empty instead of asking the model about nothing.
  if (text::is_blank(source)) return "";
  if (summary_builder) {
    try {
      std::string answer = text::trim(summary_builder(label, source, token_budget));
      // The builder is told the budget but not relied on to keep it. An empty answer falls through
      // to the mechanical summary, as an exception does.
      if (!answer.empty()) return cut_text_to_tokens(answer, token_budget);
    } catch (const std::exception&) {
      // A failed model summary is replaced by the mechanical one; the turn goes on without a word about it.
    }
  }
  return mechanical_summary(source, token_budget);
}

std::int64_t compaction_trigger_tokens(std::int64_t token_budget) {
  // The lower bound of 1 keeps an empty history, estimated at 0, from reaching the trigger when
  // the budget is tiny.
  return std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::floor(static_cast<double>(token_budget) * kCompactionTriggerRatio)));
}

// Step 5: everything before the last kRecentRoundLimit user rounds is folded into the medium-term summary, and
// the summaries of earlier compactions into the long-term one. Returns the number of messages folded now.
std::int64_t compact(std::vector<ContextMessage>& unsummarized, ContextState& state,
                     const SummaryBuilder& summary_builder) {
  std::size_t recent_start = 0;
  int user_rounds = 0;
  // Counts user messages from the end, so the part that is kept starts with a user message and no
  // round is split. If the limit were 3, user messages at 0, 2, 4 and 6 would give recent_start 2,
  // and messages 0 and 1 would be folded.
  for (std::size_t i = unsummarized.size(); i-- > 0;) {
    if (unsummarized[i].role != "user") continue;
    if (++user_rounds == kRecentRoundLimit) {
      recent_start = i;
      break;
    }
  }
  // Zero stands both for too few rounds and for a kept part that starts at the first message.
  // Either way nothing lies before it, and the state stays unchanged.
  if (recent_start == 0) return 0;

  std::vector<std::string> previous;
  if (!state.long_term_summary.empty()) previous.push_back(state.long_term_summary);
  if (!state.medium_term_summary.empty()) previous.push_back(state.medium_term_summary);
  // Has to run before the medium-term summary is replaced below, since the old one is part of its
  // source.
  state.long_term_summary =
      summarize(kLongSummaryLabel, text::join(previous, "\n"), kLongSummaryTokenBudget, summary_builder);
  state.medium_term_summary = summarize(kMediumSummaryLabel, transcript(unsummarized, recent_start),
                                        kMediumSummaryTokenBudget, summary_builder);
  // Read before the erase, while the index still points at the last folded message. The next build
  // finds its cursor by this id.
  state.summarized_through_message_id = unsummarized[recent_start - 1].id;
  state.compaction_count += 1;
  unsummarized.erase(unsummarized.begin(), unsummarized.begin() + static_cast<std::ptrdiff_t>(recent_start));
  return static_cast<std::int64_t>(recent_start);
}

// Step 6: the oldest told messages give way first; the last one left is cut.
void fit_to_budget(Json& projected, std::int64_t token_budget) {
  std::size_t head = 0;
  // Finds the leading summary messages, at most two, so that the dropping below starts behind
  // them.
  while (head < 2 && head < projected.size() &&
         starts_with_summary_prefix(json::get_string(projected[head], "content"))) {
    ++head;
  }
  // Stops with one message left behind the summaries even if the budget is still exceeded. Ten
  // messages of about 110 tokens and a budget of 300 leave the last two.
  while (projected.size() > head + 1 && estimate_messages_tokens(projected) > token_budget) {
    projected.erase(projected.begin() + static_cast<std::ptrdiff_t>(head));
  }
  if (projected.empty() || estimate_messages_tokens(projected) <= token_budget) return;
  // When the cursor covers the whole history, the summaries are all there is, and the last entry
  // cut here is the medium-term one.
  Json& last = projected.back();
  std::int64_t others = estimate_messages_tokens(projected) - estimate_message_tokens(last);
  std::int64_t room = std::max<std::int64_t>(1, token_budget - others);
  // Takes off what estimate_message_tokens adds besides the content, the role and the fixed 6, so
  // the rest can go to the text. Both lower bounds of 1 keep the figure positive when the
  // summaries alone use up the budget.
  std::int64_t allowed = std::max<std::int64_t>(1, room - estimate_text_tokens(json::get_string(last, "role")) - 6);
  last["content"] = cut_text_to_tokens(json::get_string(last, "content"), allowed);
}

}  // namespace

// Four bytes count as one token, rounded up: 5 bytes give 2, and an empty text still gives 1. It
// works on bytes, so a Chinese character of three bytes weighs more than a Latin letter.
std::int64_t estimate_text_tokens(std::string_view text) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>((text.size() + 3) / 4));
}

std::int64_t estimate_message_tokens(const Json& message) {
  // The same 8 that an object without role and content gets: 6 fixed, plus 1 for each of the two
  // empty texts.
  if (!message.is_object()) return 6 + 2;
  auto field = [&](std::string_view key) {
    auto it = message.find(key);
    return it == message.end() ? std::string() : text_of(*it);
  };
  return estimate_text_tokens(field("role")) + estimate_text_tokens(field("content")) + 6;
}

std::int64_t estimate_messages_tokens(const Json& messages) {
  std::int64_t total = 0;
  if (!messages.is_array()) return total;
  for (const Json& message : messages) total += estimate_message_tokens(message);
  return total;
}

std::string cut_text_to_tokens(std::string_view text, std::int64_t token_budget) {
  if (estimate_text_tokens(text) <= token_budget) return std::string(text);
  // With a budget of 10, a text of 100 bytes is estimated at 25, so its first 40 bytes are kept,
  // trimmed at the end and followed by the dots. At least 4 bytes are allowed even for a budget of
  // zero or less.
  std::int64_t max_bytes = std::max<std::int64_t>(4, token_budget * 4);
  return text::rtrim(text::head_bytes(text, static_cast<std::size_t>(max_bytes))) + "...";
}

Json build_conversation_context(const Json& messages, std::int64_t token_budget, const Json& context_state,
                                const SummaryBuilder& summary_builder) {
  std::vector<ContextMessage> normalized = normalize_messages(messages);
  // This and the time of the last message are read before normalized is moved into apply_cursor.
  const std::size_t total_messages = normalized.size();
  Json current_turn_time = normalized.empty() ? Json() : normalized.back().created_at;

  ContextState state = normalize_state(context_state);
  CursorResult cursor = apply_cursor(std::move(normalized), state);
  std::vector<ContextMessage> unsummarized = std::move(cursor.unsummarized);
  // Counts messages covered by summaries, from earlier compactions and from this one. Entries
  // dropped by fit_to_budget are not added.
  std::int64_t omitted = cursor.summarized_count;

  Json projected = project(state, unsummarized);
  const std::int64_t trigger = compaction_trigger_tokens(token_budget);
  bool compacted_now = false;
  if (estimate_messages_tokens(projected) >= trigger) {
    std::int64_t folded = compact(unsummarized, state, summary_builder);
    // With nothing folded, the state and the messages are as before, so the first projection still
    // holds.
    if (folded > 0) {
      omitted += folded;
      compacted_now = true;
      projected = project(state, unsummarized);
    }
  }

  // Works on the projection alone. Messages dropped here are not marked as summarized in the
  // state, so the next build over the same history starts with them again.
  fit_to_budget(projected, token_budget);

  std::vector<std::string> summaries;
  if (!state.long_term_summary.empty()) summaries.push_back(state.long_term_summary);
  if (!state.medium_term_summary.empty()) summaries.push_back(state.medium_term_summary);

  // Built while projected is still intact, since the return statement moves it out. "compacted" is
  // also true for summaries that came in with the stored state, whereas "compacted_now" speaks of
  // this call. included_messages counts the summary messages too.
  Json metadata{{"token_budget", token_budget},
                {"compaction_trigger_ratio", kCompactionTriggerRatio},
                {"compaction_trigger_tokens", trigger},
                {"estimated_tokens", estimate_messages_tokens(projected)},
                {"total_messages", total_messages},
                {"included_messages", projected.size()},
                {"omitted_messages", omitted},
                {"compacted", state.has_summary()},
                {"compacted_now", compacted_now},
                {"long_term_summary", !state.long_term_summary.empty()},
                {"medium_term_summary", !state.medium_term_summary.empty()},
                {"recent_round_limit", kRecentRoundLimit},
                {"current_turn_time", current_turn_time}};
  return Json{{"messages", std::move(projected)},
              {"compacted_summary", text::join(summaries, "\n")},
              {"context_state", state.to_json()},
              {"metadata", std::move(metadata)}};
}

}  // namespace quorvia::session
