// Spans: "_started", "_finished" and "_failed" events of named operations (above all every model call), handed to
// the span sink bound for the current thread. The span state (sink, operation name, span attributes, parent span
// id) is per thread: a new thread starts from the defaults, and work moved to another thread takes the creator's
// state along only when it is handed over explicitly (capture_span_context / SpanContextScope).
//
// Payloads begin with span_id, parent_span_id, operation and started_at, then the span's attributes, then the
// attributes of the ending call, then the ending keys. A later key of the same name replaces the value of the
// earlier one where that earlier one stands (the key keeps its first place), so the leading keys always lead.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/common/json.h"

namespace quorvia::observability {

inline constexpr const char* kDefaultLlmOperation = "llm.request";
inline constexpr std::size_t kSpanErrorMaxChars = 500;

using SpanSink = std::function<void(const std::string& event_type, const Json& payload)>;

// The span state of one thread, as a value that can be carried to another thread.
struct SpanContext {
  SpanSink sink;  // empty: span events go nowhere
  std::string operation = kDefaultLlmOperation;
  Json attributes = Json::object();
  std::optional<std::string> parent_span_id;
};

// A copy of the calling thread's span state.
SpanContext capture_span_context();

// Installs a span state on the calling thread for a scope (a captured one, or SpanContext{} for the defaults) and
// restores the previous state at its end. A copy: changes made inside stay on this thread.
class SpanContextScope {
 public:
  explicit SpanContextScope(SpanContext context);
  ~SpanContextScope();
  SpanContextScope(const SpanContextScope&) = delete;
  SpanContextScope& operator=(const SpanContextScope&) = delete;

 private:
  SpanContext previous_;
};

// Hands the event to the thread's sink; nothing happens without one. Whatever the sink throws is swallowed:
// observation never breaks the observed work.
void emit_span_event(const std::string& event_type, const Json& payload);

// The sink holds for a scope; the previous one is restored after it.
class BindSpanSink {
 public:
  explicit BindSpanSink(SpanSink sink);
  ~BindSpanSink();
  BindSpanSink(const BindSpanSink&) = delete;
  BindSpanSink& operator=(const BindSpanSink&) = delete;

 private:
  SpanSink previous_;
};

// For code that binds a sink across a long body: reset_span_sink(token) restores the sink that was bound before
// the set_span_sink call that gave the token. Use both on the same thread.
struct SpanSinkToken {
  SpanSink previous;
};
SpanSinkToken set_span_sink(SpanSink sink);
void reset_span_sink(SpanSinkToken token);

// Names the model operation for a scope and merges the attributes into the span attributes (new values win);
// both are restored after it.
class LlmOperation {
 public:
  explicit LlmOperation(std::string operation, const Json& attributes = Json::object());
  ~LlmOperation();
  LlmOperation(const LlmOperation&) = delete;
  LlmOperation& operator=(const LlmOperation&) = delete;

 private:
  std::string previous_operation_;
  Json previous_attributes_;
};

// Merges attributes into the span attributes for a scope, leaving the operation name alone.
class LlmSpanAttributes {
 public:
  explicit LlmSpanAttributes(const Json& attributes);
  ~LlmSpanAttributes();
  LlmSpanAttributes(const LlmSpanAttributes&) = delete;
  LlmSpanAttributes& operator=(const LlmSpanAttributes&) = delete;

 private:
  Json previous_attributes_;
};

// The model operation name of the calling thread (the model client picks its output cap by it).
std::string current_llm_operation();
Json current_span_attributes();
std::optional<std::string> current_parent_span_id();

// One span. Making it emits prefix + "_started"; the first finish() or fail() emits the ending event, later ones
// do nothing. A span ended by neither emits nothing more. Movable (a moved-from span is inert), not copyable, so
// one span can never end twice.
class ManualSpan {
 public:
  // The parent is the thread's current parent span id.
  ManualSpan(std::string event_prefix, std::string operation, Json attributes = Json::object());
  ManualSpan(ManualSpan&& other) noexcept;
  ManualSpan& operator=(ManualSpan&& other) noexcept;
  ManualSpan(const ManualSpan&) = delete;
  ManualSpan& operator=(const ManualSpan&) = delete;
  ~ManualSpan() = default;

  const std::string& event_prefix() const { return event_prefix_; }
  const std::string& operation() const { return operation_; }
  const Json& attributes() const { return attributes_; }
  const std::string& span_id() const { return span_id_; }
  const std::optional<std::string>& parent_span_id() const { return parent_span_id_; }
  const std::string& started_at() const { return started_at_; }
  bool finished() const { return finished_; }

  // Milliseconds since the start, rounded to 3 decimals.
  double elapsed_ms() const;

  void finish(const std::string& status = "success", const Json& attributes = Json::object());
  // The error text is cut to 500 characters.
  void fail(const std::string& error_type, std::string_view error_text, const Json& attributes = Json::object());
  // error_type is the exception's (demangled) type name, error its what().
  void fail(const std::exception& error, const Json& attributes = Json::object());

 private:
  Json payload_head(const Json& ending_attributes) const;
  void end(const std::string& suffix, Json&& payload);

  std::string event_prefix_;
  std::string operation_;
  Json attributes_;
  std::string span_id_;
  std::optional<std::string> parent_span_id_;
  std::string started_at_;
  std::chrono::steady_clock::time_point start_instant_;
  bool finished_ = false;
};

// A model-call span: prefix "llm_call", the current operation name, the current span attributes merged with the
// given ones (given ones win), the current parent.
ManualSpan start_llm_call(const Json& attributes = Json::object());

// A span whose id is the thread's parent span id for the scope (spans made inside are its children); the previous
// parent is restored at its end. It neither finishes nor fails the span by itself: observed_span() does that, since
// a destructor cannot see the exception that ends a scope.
class ObservedSpan {
 public:
  ObservedSpan(std::string event_prefix, std::string operation, Json attributes = Json::object());
  ~ObservedSpan();
  ObservedSpan(const ObservedSpan&) = delete;
  ObservedSpan& operator=(const ObservedSpan&) = delete;

  ManualSpan& span() { return span_; }

 private:
  ManualSpan span_;
  std::optional<std::string> previous_parent_;
};

namespace detail {
// Fails the span with the exception being handled when it is no std::exception (its type name, no text); call only
// inside a catch block.
void fail_with_unknown_exception(ManualSpan& span);
}  // namespace detail

// Runs body(span) inside an observed span and returns what body returns. An exception of any kind fails the span
// (type name, text cut to 500 characters) and goes on to the caller; a normal end finishes the span unless body
// already ended it (e.g. with a status of its own).
template <class Body>
auto observed_span(std::string event_prefix, std::string operation, Json attributes, Body&& body)
    -> std::invoke_result_t<Body&, ManualSpan&> {
  ObservedSpan scope(std::move(event_prefix), std::move(operation), std::move(attributes));
  using Result = std::invoke_result_t<Body&, ManualSpan&>;
  try {
    if constexpr (std::is_void_v<Result>) {
      body(scope.span());
      scope.span().finish();
    } else {
      Result result = body(scope.span());
      scope.span().finish();
      return result;
    }
  } catch (const std::exception& error) {
    scope.span().fail(error);
    throw;
  } catch (...) {
    detail::fail_with_unknown_exception(scope.span());
    throw;
  }
}

}  // namespace quorvia::observability
