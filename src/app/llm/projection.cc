/*
 * Turns a Payload into the message list of a model request and shrinks that list to a token
 * budget. prepare_user_input() splits the payload into history and current input,
 * request_messages() puts the system prompt before them, and fit_request_messages() drops or
 * shortens messages until the estimate fits or nothing more may go. Stage exchanges recorded by
 * record_stage_exchange() come back as marked history in later stage calls; the fitter uses the
 * mark to drop them last and then strips it.
 */
#include "app/llm/projection.h"

#include <algorithm>
#include <array>
#include <queue>
#include <utility>

#include "app/common/text.h"
#include "app/llm/stage_protocol.h"

namespace quorvia::llm {

namespace {

// Charged on top of the text for every message, so many short messages are not counted as nearly
// free.
constexpr std::int64_t kMessageOverheadTokens = 6;
constexpr std::size_t kBytesPerToken = 4;
// Counted in code points, while the token estimate counts bytes.
constexpr std::size_t kStageTrimThresholdChars = 512;
constexpr std::int64_t kStageFloorTokens = 128;
// cut_text_bytes() keeps at least this much of the text, even when the trim marker alone fills the
// limit.
constexpr std::size_t kMinKeptBytes = 8;
constexpr std::array<std::string_view, 2> kSummaryOpenings = {"历史的信息可以被总结为：", "近期的历史信息总结为："};
constexpr std::string_view kImagePlaceholder = "（用户上传了图片附件）";
constexpr std::string_view kCurrentInputPrefix = "本轮输入（仅用于当前调用，不写入对话历史）：\n";

// The view points into `obj` and is valid only while that stays alive and unchanged. An absent
// member and one that is not a string both give an empty view.
std::string_view string_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Reads three shapes: a bare string, {"text": "..."} and {"text": {"value": "..."}}. Anything
// else, such as an image part, gives an empty text.
std::string text_of_part(const Json& part) {
  if (part.is_string()) return part.get<std::string>();
  if (!part.is_object()) return "";
  const auto it = part.find("text");
  if (it == part.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return std::string(string_member(*it, "value"));
}

Json text_part(std::string text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

std::string text_member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? "" : value_text(*it);
}

// Only well-formed image parts survive, rebuilt with their trimmed url and (when given) detail.
Json normalized_images(const Json& record) {
  Json images = Json::array();
  const auto it = record.find("images");
  if (it == record.end() || !it->is_array()) return images;
  for (const Json& item : *it) {
    if (!item.is_object() || string_member(item, "type") != "image_url") continue;
    const auto image_url = item.find("image_url");
    if (image_url == item.end() || !image_url->is_object()) continue;
    std::string url = text::trim(text_member(*image_url, "url"));
    if (url.empty()) continue;
    Json inner = Json::object();
    inner["url"] = std::move(url);
    if (std::string detail = text::trim(text_member(*image_url, "detail")); !detail.empty()) {
      inner["detail"] = std::move(detail);
    }
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(inner);
    images.push_back(std::move(part));
  }
  return images;
}

Json chat_message(std::string role, Json content) {
  Json message = Json::object();
  message["role"] = std::move(role);
  message["content"] = std::move(content);
  return message;
}

// Projects the stored records to plain chat messages, leaving out other roles and records with
// neither text nor a usable image. Only user messages carry their images along.
Messages project_history(const Json* context) {
  Messages history;
  if (context == nullptr || !context->is_object()) return history;
  const auto messages = context->find("messages");
  if (messages == context->end() || !messages->is_array()) return history;
  for (const Json& record : *messages) {
    if (!record.is_object()) continue;
    std::string role = text::trim(text_member(record, "role"));
    std::string content = text::trim(text_member(record, "content"));
    Json images = normalized_images(record);
    if (role != "user" && role != "assistant") continue;
    if (content.empty() && images.empty()) continue;
    if (role == "user" && !images.empty()) {
      Json parts = Json::array();
      // An image without words gets the placeholder, so a projected user message always has some
      // text. That is also why an empty user_message never matches one in prepare_stage_payload().
      parts.push_back(text_part(content.empty() ? std::string(kImagePlaceholder) : std::move(content)));
      for (Json& image : images) parts.push_back(std::move(image));
      history.push_back(chat_message(std::move(role), std::move(parts)));
    } else {
      history.push_back(chat_message(std::move(role), std::move(content)));
    }
  }
  return history;
}

// Both the replay in prepare_stage_payload() and the header choice in record_stage_exchange() rest
// on this test; they must agree on what counts as an earlier exchange.
bool is_usable_stage_exchange(const Json& element) {
  if (!element.is_object()) return false;
  const std::string_view role = string_member(element, "role");
  if (role != "user" && role != "assistant") return false;
  const auto content = element.find("content");
  return content != element.end() && !text::is_blank(text_of_content(*content));
}

const Json* turn_list(const Json* context) {
  if (context == nullptr || !context->is_object()) return nullptr;
  const auto it = context->find(kTurnStageMessagesKey);
  if (it == context->end() || !it->is_array()) return nullptr;
  return &*it;
}

bool has_usable_stage_exchange(const Json* context) {
  const Json* list = turn_list(context);
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(), is_usable_stage_exchange);
}

PreparedInput prepare_stage_payload(const Payload& payload) {
  PreparedInput prepared;
  const Json* context = payload.context();
  prepared.history = project_history(context);
  const std::string user_message = text::trim(text_member(payload.value, "user_message"));

  Json current_images = Json::array();
  // Looks at the newest user message only. If it repeats the payload's user_message, it leaves the
  // history and its images move to the current input; an older message with the same text stays.
  for (auto it = prepared.history.rbegin(); it != prepared.history.rend(); ++it) {
    if (string_member(*it, "role") != "user") continue;
    const Json& content = (*it)["content"];
    if (text::trim(text_of_content(content)) == user_message) {
      if (content.is_array()) {
        for (const Json& part : content) {
          if (string_member(part, "type") == "image_url") current_images.push_back(part);
        }
      }
      // std::next(it).base() is the forward iterator to the element `it` refers to. The erase
      // invalidates `it` and `content`, so the images are copied first and the loop is left right
      // after.
      prepared.history.erase(std::next(it).base());
    }
    break;
  }

  bool appended = false;
  if (const Json* list = turn_list(payload.exchange_context())) {
    for (const Json& element : *list) {
      if (!is_usable_stage_exchange(element)) continue;
      Json message = chat_message(element["role"].get<std::string>(), element["content"]);
      // Lets the fitter tell stage exchanges from conversation history; Fitter::result() takes the
      // mark off again.
      message[std::string(kTurnStageMessageMarker)] = true;
      prepared.history.push_back(std::move(message));
      appended = true;
    }
  }

  // The turn header goes into the first stage message of a turn only; once an earlier exchange has
  // been replayed, it is left out.
  std::string rendered = render_stage_user_message(payload, /*include_turn_header=*/!appended);
  if (current_images.empty()) {
    prepared.current_input = std::move(rendered);
    prepared.is_stage_text = true;
  } else {
    Json parts = Json::array();
    parts.push_back(text_part(std::move(rendered)));
    for (Json& image : current_images) parts.push_back(std::move(image));
    prepared.current_input = std::move(parts);
  }
  return prepared;
}

PreparedInput prepare_mapping_payload(const Payload& payload) {
  PreparedInput prepared;
  // A copy, since members are removed below and the payload must stay as it was. The context is
  // taken out because it is sent as history.
  Json rest = payload.value;
  rest.erase("conversation_context");
  prepared.history = project_history(payload.context());

  const std::string user_message = text::trim(text_member(rest, "user_message"));
  if (!user_message.empty()) {
    for (auto it = prepared.history.rbegin(); it != prepared.history.rend(); ++it) {
      if (string_member(*it, "role") != "user") continue;
      // Dropped when the newest user message in the history already says the same, so the text is
      // not sent twice.
      if (text::trim(text_of_content((*it)["content"])) == user_message) rest.erase("user_message");
      break;
    }
  }
  prepared.current_input = json::dump_display(drop_empty_values(rest));
  return prepared;
}

// --- fitting ---

struct Entry {
  Json message;
  std::int64_t tokens = 0;
  std::size_t chars = 0;  // code points of the text, for the stage-message trim
  bool stage = false;
  bool summary = false;
  // A removed entry keeps its slot, so indices held by the passes stay valid.
  bool alive = true;
};

// Rounds up: 10 bytes are (10 + 3) / 4 = 3 tokens, plus 6 makes 9. An empty text still costs 1 + 6
// = 7. Callers pass the text size only, so images add nothing.
std::int64_t estimate_text_tokens(std::size_t bytes) {
  const auto tokens = static_cast<std::int64_t>((bytes + kBytesPerToken - 1) / kBytesPerToken);
  return std::max<std::int64_t>(1, tokens) + kMessageOverheadTokens;
}

bool is_stage_message(const Json& message) {
  if (!message.is_object()) return false;
  const auto it = message.find(kTurnStageMessageMarker);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

bool is_history_summary(std::string_view text) {
  const std::string opening = text::ltrim(text);
  return std::any_of(kSummaryOpenings.begin(), kSummaryOpenings.end(),
                     [&](std::string_view prefix) { return std::string_view(opening).starts_with(prefix); });
}

const Json& content_of(const Json& message) {
  // Static, so the reference returned for a message without content stays valid.
  static const Json kNull;
  if (!message.is_object()) return kNull;
  const auto it = message.find("content");
  return it == message.end() ? kNull : *it;
}

// Must run whenever the message changes; tokens and chars describe the text as it stands now.
void measure(Entry& entry) {
  const std::string text = text_of_content(content_of(entry.message));
  entry.tokens = estimate_text_tokens(text.size());
  entry.chars = text::length(text);
}

Entry make_entry(const Json& message) {
  Entry entry;
  entry.message = message;
  entry.stage = is_stage_message(message);
  measure(entry);
  entry.summary = is_history_summary(text_of_content(content_of(message)));
  return entry;
}

// A copy of the message whose text (or first text part) is cut to the token target.
Json shortened(const Json& message, std::int64_t target_tokens) {
  const std::size_t max_bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(4, target_tokens * static_cast<std::int64_t>(kBytesPerToken)));
  Json copy = message;
  if (!copy.is_object()) return copy;
  auto content = copy.find("content");
  if (content == copy.end()) return copy;
  if (content->is_string()) {
    *content = cut_text_bytes(content->get_ref<const std::string&>(), max_bytes);
  } else if (content->is_array()) {
    for (Json& part : *content) {
      if (!part.is_object() || string_member(part, "type") != "text") continue;
      if (auto text = part.find("text"); text != part.end() && text->is_string()) {
        *text = cut_text_bytes(text->get_ref<const std::string&>(), max_bytes);
      }
      // Only the first text part is cut; later parts and images pass through whole, so the copy
      // can stay above the target.
      break;
    }
  }
  return copy;
}

// Shrinks a request in passes that cost more and more context, each stopping once the budget is
// met. total_ is the token sum of the living entries and alive_ their number; remove() and
// replace() keep both true. The first and last messages are never dropped, so the result can still
// be over budget when those alone are too large.
class Fitter {
 public:
  Fitter(const Messages& messages, std::int64_t budget) : budget_(budget) {
    entries_.reserve(messages.size());
    for (const Json& message : messages) {
      entries_.push_back(make_entry(message));
      total_ += entries_.back().tokens;
    }
    alive_ = entries_.size();
  }

  Messages run() {
    // Plain history goes first, oldest first, then the history summaries. Stage exchanges are
    // shortened before any is dropped, and the last message is touched only when all that was not
    // enough. result() moves the messages out, so run() works once.
    drop_middle([](const Entry& e) { return !e.summary && !e.stage; });
    drop_middle([](const Entry& e) { return !e.stage; });
    trim_long_stage_messages();
    drop_stage_exchanges();
    shorten_last_message();
    return result();
  }

 private:
  bool over_budget() const { return total_ > budget_; }
  // Positions 1 to n-2: never the system message, never the last message.
  bool in_middle(std::size_t i) const { return i >= 1 && i + 1 < entries_.size(); }

  // The entry must still be alive, or its tokens would be subtracted twice.
  void remove(std::size_t i) {
    entries_[i].alive = false;
    total_ -= entries_[i].tokens;
    --alive_;
  }

  void replace(std::size_t i, Json message) {
    Entry& entry = entries_[i];
    // The old cost has to come off before measure() overwrites it.
    total_ -= entry.tokens;
    entry.message = std::move(message);
    measure(entry);
    total_ += entry.tokens;
  }

  // Removes the first middle message matching `pick` while over budget; what was skipped once stays skipped.
  template <class Pick>
  void drop_middle(Pick pick) {
    // The cursor never moves back, so the pass is linear and removes from the oldest end.
    std::size_t cursor = 1;
    while (alive_ > 2 && over_budget()) {
      while (in_middle(cursor) && !(entries_[cursor].alive && pick(entries_[cursor]))) ++cursor;
      if (!in_middle(cursor)) return;
      remove(cursor);
    }
  }

  void trim_long_stage_messages() {
    // Longest first; on equal length the later one (the pair order does both).
    std::priority_queue<std::pair<std::size_t, std::size_t>> longest;
    for (std::size_t i = 1; in_middle(i); ++i) {
      const Entry& e = entries_[i];
      if (e.alive && e.stage && e.chars > kStageTrimThresholdChars) longest.emplace(e.chars, i);
    }
    while (over_budget() && !longest.empty()) {
      const auto [chars, i] = longest.top();
      longest.pop();
      if (entries_[i].chars != chars) continue;  // a stale entry of a message shortened before
      const std::int64_t excess = total_ - budget_;
      const auto own_tokens = static_cast<std::int64_t>((chars + 3) / 4);
      // Aims to save the whole excess on this one message, down to the floor. With 2000 ASCII
      // characters and an excess of 100, own_tokens is 500 and the target 400; with an excess of
      // 450 the difference is 50, so the floor of 128 applies.
      const std::int64_t target = std::max(kStageFloorTokens, own_tokens - excess);
      Json copy = shortened(entries_[i].message, target);
      const std::size_t new_chars = text::length(text_of_content(content_of(copy)));
      // Without this exit, a message that cannot get shorter would be queued again and again.
      if (new_chars >= chars) return;
      replace(i, std::move(copy));
      if (entries_[i].chars > kStageTrimThresholdChars) longest.emplace(entries_[i].chars, i);
    }
  }

  void drop_stage_exchanges() {
    std::size_t stage_count = 0;
    for (std::size_t i = 1; in_middle(i); ++i) {
      if (entries_[i].alive && entries_[i].stage) ++stage_count;
    }
    std::size_t cursor = 1;
    // Stops at two or fewer stage messages, so the latest exchange is normally kept.
    while (over_budget() && stage_count > 2) {
      while (in_middle(cursor) && !(entries_[cursor].alive && entries_[cursor].stage)) ++cursor;
      if (!in_middle(cursor)) return;
      const bool user_side = string_member(entries_[cursor].message, "role") == "user";
      remove(cursor);
      --stage_count;
      if (!user_side) continue;
      // The answer goes together with its question: the next living entry is removed as well if it
      // is a stage message from the assistant, so no answer is left without what it replied to.
      std::size_t next = cursor + 1;
      while (next < entries_.size() && !entries_[next].alive) ++next;
      if (in_middle(next) && entries_[next].stage && string_member(entries_[next].message, "role") == "assistant") {
        remove(next);
        --stage_count;
      }
    }
  }

  void shorten_last_message() {
    if (!over_budget() || entries_.empty()) return;
    const std::size_t last = entries_.size() - 1;
    // The last message gets what the others leave over; the lower bound of 1 keeps the target
    // positive when they already fill the budget.
    const std::int64_t others = total_ - entries_[last].tokens;
    replace(last, shortened(entries_[last].message, std::max<std::int64_t>(1, budget_ - others)));
  }

  Messages result() {
    Messages out;
    out.reserve(alive_);
    for (Entry& entry : entries_) {
      if (!entry.alive) continue;
      if (entry.message.is_object()) entry.message.erase(std::string(kTurnStageMessageMarker));
      out.push_back(std::move(entry.message));
    }
    return out;
  }

  std::vector<Entry> entries_;
  std::int64_t budget_;
  std::int64_t total_ = 0;
  std::size_t alive_ = 0;
};

}  // namespace

// Accepts a string, a list of parts or a single part. Parts are joined without a separator.
std::string text_of_content(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const Json& part : content) out += text_of_part(part);
    return out;
  }
  return text_of_part(content);
}

PreparedInput prepare_user_input(const Payload& payload) {
  // Tested first, because a stage payload is a mapping too and would otherwise be sent as plain
  // JSON.
  if (payload.is_stage_payload()) return prepare_stage_payload(payload);
  if (payload.value.is_object()) return prepare_mapping_payload(payload);
  PreparedInput prepared;
  prepared.current_input = text::trim(value_text(payload.value));
  return prepared;
}

Messages request_messages(std::string_view system_prompt, const PreparedInput& input) {
  Messages messages;
  messages.reserve(input.history.size() + 2);
  messages.push_back(chat_message("system", text::rtrim(system_prompt)));
  messages.insert(messages.end(), input.history.begin(), input.history.end());

  const Json& current = input.current_input;
  const bool is_empty_mapping_text = current.is_string() && current.get_ref<const std::string&>() == "{}";
  // "{}" means the mapping held nothing beyond the history. The history then ends the request by
  // itself; with no history either, "{}" is sent so that the request has a user message.
  if (is_empty_mapping_text) {
    if (input.history.empty()) messages.push_back(chat_message("user", "{}"));
    return messages;
  }
  // The prefix separates a one-off input from the conversation before it. Stage texts and lists of
  // parts go without it, as does an input with no history.
  if (current.is_string() && !input.is_stage_text && !input.history.empty()) {
    messages.push_back(chat_message("user", std::string(kCurrentInputPrefix) + current.get<std::string>()));
  } else {
    messages.push_back(chat_message("user", current));
  }
  return messages;
}

// Expects the order request_messages() builds: the system message first and the current input
// last, since position alone protects them.
Messages fit_request_messages(const Messages& messages, std::int64_t token_budget) {
  return Fitter(messages, token_budget).run();
}

std::int64_t request_tokens(const Messages& messages) {
  std::int64_t total = 0;
  // Uses the fitter's own estimate, so the sum can be compared with the budget given to it.
  for (const Json& message : messages) total += estimate_text_tokens(text_of_content(content_of(message)).size());
  return total;
}

std::string cut_text_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t marker_bytes = kTrimMarker.size();
  // The marker's size comes out of the limit, but at least 8 bytes of text are kept, so with a
  // very small limit the result is longer than max_bytes. Those 8 split into 8 * 7 / 10 = 5 for
  // the head and 3 for the tail.
  const std::size_t kept = std::max(kMinKeptBytes, max_bytes > marker_bytes ? max_bytes - marker_bytes : 0);
  const std::size_t head = kept * 7 / 10;  // the head share, 0.7, in whole bytes
  std::string out = text::head_bytes(text, head);
  out += kTrimMarker;
  out += text::tail_bytes(text, kept - head);
  return out;
}

// Appends the question and answer of a finished stage call as a pair to the turn's shared list.
// Nothing is recorded for an empty answer, a payload that is not a stage payload, or a list member
// of another type, which is left untouched.
void record_stage_exchange(const Payload& payload, std::string_view answer,
                           const std::optional<Json>& request_user_content) {
  try {
    if (!payload.is_stage_payload()) return;
    Json* context = payload.writable_exchange_context();
    if (context == nullptr || !context->is_object()) return;
    const auto existing = context->find(kTurnStageMessagesKey);
    if (existing != context->end() && !existing->is_array()) return;
    std::string trimmed = text::trim(answer);
    if (trimmed.empty()) return;

    Json user_side;
    // Prefers the content that was really sent; without it the message is rendered anew under the
    // same header rule as in prepare_stage_payload(). This has to happen before the pair is
    // appended, or the exchange would count as its own predecessor and lose the header.
    if (request_user_content.has_value() && !text::is_blank(text_of_content(*request_user_content))) {
      user_side = *request_user_content;
    } else {
      user_side = render_stage_user_message(payload, /*include_turn_header=*/!has_usable_stage_exchange(context));
    }
    Json& list = (*context)[std::string(kTurnStageMessagesKey)];
    // operator[] creates a missing member as null, so the first exchange of a turn starts the list
    // here.
    if (list.is_null()) list = Json::array();
    list.push_back(chat_message("user", std::move(user_side)));
    list.push_back(chat_message("assistant", std::move(trimmed)));
  } catch (...) {
    // Recording serves later stages only; a failure here must never cost the answer already received.
  }
}

}  // namespace quorvia::llm
