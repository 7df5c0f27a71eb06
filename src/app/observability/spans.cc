/*
 * Keeps a thread's span state in one thread_local value and builds the span events from it. The
 * scope classes swap a new value in when they are made and put the old one back when destroyed, so
 * scopes on a thread have to end in reverse order. A span copies the parent id when it is made,
 * while the sink is looked up anew for each event. Both endings share the finished flag and the
 * payload head, and go out through emit_span_event.
 */
#include "app/observability/spans.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/runtime_logging/crash_hooks.h"

namespace quorvia::observability {

namespace {

thread_local SpanContext t_context;

// Scales to thousandths, rounds and scales back: 1.23456 becomes 1234.56, then 1235, then 1.235.
double round_ms(double ms) { return std::round(ms * 1000.0) / 1000.0; }

}  // namespace

SpanContext capture_span_context() { return t_context; }

SpanContextScope::SpanContextScope(SpanContext context) : previous_(std::exchange(t_context, std::move(context))) {}
SpanContextScope::~SpanContextScope() { t_context = std::move(previous_); }

void emit_span_event(const std::string& event_type, const Json& payload) {
  if (!t_context.sink) return;
  // The copy of the sink is inside the try too, since copying a std::function can throw.
  try {
    // A copy, so a sink that rebinds the thread's sink cannot destroy itself while it runs.
    SpanSink sink = t_context.sink;
    sink(event_type, payload);
  } catch (...) {
  }
}

BindSpanSink::BindSpanSink(SpanSink sink) : previous_(std::exchange(t_context.sink, std::move(sink))) {}
BindSpanSink::~BindSpanSink() { t_context.sink = std::move(previous_); }

// Nested tokens must be given back newest first. After binding A and then B, resetting the outer
// token before the inner one would leave A bound.
SpanSinkToken set_span_sink(SpanSink sink) { return SpanSinkToken{std::exchange(t_context.sink, std::move(sink))}; }
void reset_span_sink(SpanSinkToken token) { t_context.sink = std::move(token.previous); }

// The overlay is computed from the old attributes before the exchange stores its result. With
// {"x":1,"y":1} in place, adding {"y":2} gives {"x":1,"y":2}, and the destructor brings back the
// first object whole.
LlmOperation::LlmOperation(std::string operation, const Json& attributes)
    : previous_operation_(std::exchange(t_context.operation, std::move(operation))),
      previous_attributes_(std::exchange(t_context.attributes, json::overlay(t_context.attributes, attributes))) {}
LlmOperation::~LlmOperation() {
  t_context.operation = std::move(previous_operation_);
  t_context.attributes = std::move(previous_attributes_);
}

LlmSpanAttributes::LlmSpanAttributes(const Json& attributes)
    : previous_attributes_(std::exchange(t_context.attributes, json::overlay(t_context.attributes, attributes))) {}
LlmSpanAttributes::~LlmSpanAttributes() { t_context.attributes = std::move(previous_attributes_); }

std::string current_llm_operation() { return t_context.operation; }
Json current_span_attributes() { return t_context.attributes; }
std::optional<std::string> current_parent_span_id() { return t_context.parent_span_id; }

ManualSpan::ManualSpan(std::string event_prefix, std::string operation, Json attributes)
    : event_prefix_(std::move(event_prefix)),
      operation_(std::move(operation)),
      attributes_(attributes.is_object() ? std::move(attributes) : Json::object()),
      span_id_(new_id("span")),
      parent_span_id_(t_context.parent_span_id),
      started_at_(timefmt::to_iso(utc_now())),
      start_instant_(std::chrono::steady_clock::now()) {
  // Runs in the body, once the members that payload_head reads are all set.
  emit_span_event(event_prefix_ + "_started", payload_head(Json::object()));
}

ManualSpan::ManualSpan(ManualSpan&& other) noexcept
    : event_prefix_(std::move(other.event_prefix_)),
      operation_(std::move(other.operation_)),
      attributes_(std::move(other.attributes_)),
      span_id_(std::move(other.span_id_)),
      parent_span_id_(std::move(other.parent_span_id_)),
      started_at_(std::move(other.started_at_)),
      start_instant_(other.start_instant_),
      finished_(std::exchange(other.finished_, true)) {}

// The span that is overwritten gets no ending event; end it first if one is wanted.
ManualSpan& ManualSpan::operator=(ManualSpan&& other) noexcept {
  if (this != &other) {
    event_prefix_ = std::move(other.event_prefix_);
    operation_ = std::move(other.operation_);
    attributes_ = std::move(other.attributes_);
    span_id_ = std::move(other.span_id_);
    parent_span_id_ = std::move(other.parent_span_id_);
    started_at_ = std::move(other.started_at_);
    start_instant_ = other.start_instant_;
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

double ManualSpan::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_instant_;
  return round_ms(std::chrono::duration<double, std::milli>(elapsed).count());
}

Json ManualSpan::payload_head(const Json& ending_attributes) const {
  Json payload = Json::object();
  payload["span_id"] = span_id_;
  payload["parent_span_id"] = parent_span_id_ ? Json(*parent_span_id_) : Json(nullptr);
  payload["operation"] = operation_;
  payload["started_at"] = started_at_;
  return json::overlay(json::overlay(payload, attributes_), ending_attributes);
}

void ManualSpan::end(const std::string& suffix, Json&& payload) { emit_span_event(event_prefix_ + suffix, payload); }

void ManualSpan::finish(const std::string& status, const Json& attributes) {
  if (finished_) return;
  // Set before the event goes out, so a sink that calls finish or fail on this same span cannot
  // cause a second ending.
  finished_ = true;
  Json payload = payload_head(attributes);
  // The ending keys are written after the attributes are merged, so an attribute named "status" or
  // "duration_ms" loses to the value set here.
  payload["finished_at"] = timefmt::to_iso(utc_now());
  payload["duration_ms"] = elapsed_ms();
  payload["status"] = status;
  end("_finished", std::move(payload));
}

void ManualSpan::fail(const std::string& error_type, std::string_view error_text, const Json& attributes) {
  if (finished_) return;
  finished_ = true;
  Json payload = payload_head(attributes);
  payload["finished_at"] = timefmt::to_iso(utc_now());
  payload["duration_ms"] = elapsed_ms();
  payload["status"] = "failed";
  payload["error_type"] = error_type;
  payload["error"] = text::head(error_text, kSpanErrorMaxChars);
  end("_failed", std::move(payload));
}

void ManualSpan::fail(const std::exception& error, const Json& attributes) {
  fail(runtime_logging::type_name(typeid(error)), error.what(), attributes);
}

ManualSpan start_llm_call(const Json& attributes) {
  return ManualSpan("llm_call", t_context.operation, json::overlay(t_context.attributes, attributes));
}

ObservedSpan::ObservedSpan(std::string event_prefix, std::string operation, Json attributes)
    : span_(std::move(event_prefix), std::move(operation), std::move(attributes)),
      previous_parent_(std::exchange(t_context.parent_span_id, span_.span_id())) {}

ObservedSpan::~ObservedSpan() { t_context.parent_span_id = std::move(previous_parent_); }

namespace detail {
void fail_with_unknown_exception(ManualSpan& span) { span.fail(runtime_logging::current_exception_type_name(), ""); }
}  // namespace detail

}  // namespace quorvia::observability
