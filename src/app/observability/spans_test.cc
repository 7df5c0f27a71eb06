/*
 * Exercises spans through the events that reach a sink: their order, key order, parent ids, and
 * how success and failure end them. Most tests bind a Collector, run spans or emit events, then
 * inspect a copy of what was collected. The rest cover the thread's state itself: what a new
 * thread sees, what a captured context carries over, and how nested scopes and sink tokens restore
 * earlier values.
 */
#include "app/observability/spans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/text.h"

namespace quorvia::observability {
namespace {

struct Event {
  std::string type;
  Json payload;
};

// Collects the events handed to it; safe to call from several threads.
class Collector {
 public:
  // The returned function holds a pointer to this collector, so the collector has to outlive the
  // binding. The tests declare it before the BindSpanSink, which is therefore destroyed first.
  SpanSink sink() {
    return [this](const std::string& type, const Json& payload) {
      std::lock_guard guard(lock_);
      events_.push_back({type, payload});
    };
  }
  // Hands out a copy made under the lock, so a test can index it freely while the sink stays
  // bound.
  std::vector<Event> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

// Lists keys in the object's iteration order, so comparing the result with a vector checks their
// order as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The tolerance is needed because most three-decimal values have no exact binary form, so
// multiplying by 1000 may miss the whole number by a tiny amount.
bool has_at_most_3_decimals(double value) { return std::abs(value * 1000.0 - std::round(value * 1000.0)) < 1e-6; }

TEST(SpansTest, FinishInsideBodyEmitsOneFinishedEventInKeyOrder) {
  Collector collector;
  BindSpanSink bind(collector.sink());
  int result =
      observed_span("knowledge_span", "knowledge.search", Json{{"query", "q"}, {"hits", 0}}, [](ManualSpan& span) {
        // Ends the span with its own status; the finish() that observed_span calls after the body
        // then does nothing, which is why two events are expected and not three.
        span.finish("partial", Json{{"hits", 3}, {"extra", true}});
        return 7;
      });
  EXPECT_EQ(result, 7);

  std::vector<Event> events = collector.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "knowledge_span_started");
  EXPECT_EQ(keys_of(events[0].payload),
            (std::vector<std::string>{"span_id", "parent_span_id", "operation", "started_at", "query", "hits"}));
  EXPECT_EQ(events[1].type, "knowledge_span_finished");
  const Json& done = events[1].payload;
  // "hits" of the ending call replaces the start value where it stood.
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"span_id", "parent_span_id", "operation", "started_at", "query",
                                                     "hits", "extra", "finished_at", "duration_ms", "status"}));
  EXPECT_EQ(done["hits"], 3);
  EXPECT_EQ(done["status"], "partial");
  EXPECT_EQ(done["operation"], "knowledge.search");
  EXPECT_TRUE(done["parent_span_id"].is_null());
  EXPECT_EQ(done["span_id"], events[0].payload["span_id"]);
  const std::string span_id = done["span_id"];
  // The id is the 5 characters of "span_" plus 16 more, 21 in all.
  EXPECT_EQ(span_id.size(), std::string("span_").size() + 16);
  EXPECT_EQ(span_id.rfind("span_", 0), 0u);
  EXPECT_EQ(done["started_at"], events[0].payload["started_at"]);
  EXPECT_EQ(std::string(done["started_at"]).find(' '), std::string::npos);  // ISO form
  EXPECT_TRUE(has_at_most_3_decimals(done["duration_ms"].get<double>()));
}

TEST(SpansTest, FailureCutsTheErrorTextTo500CharactersAndRethrows) {
  Collector collector;
  BindSpanSink bind(collector.sink());
  std::string long_text;
  // Each of these characters takes 3 bytes in UTF-8, so the text is 1000 characters but 3000
  // bytes. A cut counted in bytes would keep far fewer than the 500 characters expected below.
  for (int i = 0; i < 1000; ++i) long_text += "错";
  EXPECT_THROW(observed_span("knowledge_span", "knowledge.search", Json{{"q", 1}},
                             [&](ManualSpan&) { throw std::runtime_error(long_text); }),
               std::runtime_error);
  // An int is no std::exception, so this goes through the catch-all branch, which reports the type
  // name and an empty text, and still rethrows the int.
  EXPECT_THROW(observed_span("custom", "op", Json::object(), [](ManualSpan&) { throw 42; }), int);

  std::vector<Event> events = collector.events();
  // Two spans with a start and a failure each, so the failures sit at indexes 1 and 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].type, "knowledge_span_failed");
  const Json& failed = events[1].payload;
  EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"span_id", "parent_span_id", "operation", "started_at", "q",
                                                       "finished_at", "duration_ms", "status", "error_type", "error"}));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error_type"], "std::runtime_error");
  EXPECT_EQ(failed["error"], text::head(long_text, 500));
  EXPECT_EQ(text::length(failed["error"].get<std::string>()), 500u);

  EXPECT_EQ(events[3].type, "custom_failed");
  EXPECT_EQ(events[3].payload["error_type"], "int");
  EXPECT_EQ(events[3].payload["error"], "");
  EXPECT_FALSE(current_parent_span_id().has_value());  // restored on the failure path too
}

TEST(SpansTest, OnlyTheFirstEndingCallEmits) {
  Collector collector;
  BindSpanSink bind(collector.sink());
  ManualSpan span("llm_call", "x");
  span.fail(std::invalid_argument("bad"));
  span.finish();
  span.fail("E", "again");
  // Moving carries the finished flag along, so the finish() on the new object is silent too and
  // the count stays at 2.
  ManualSpan moved = std::move(span);
  moved.finish();
  std::vector<Event> events = collector.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "llm_call_failed");
  EXPECT_EQ(events[1].payload["error_type"], "std::invalid_argument");
  EXPECT_EQ(events[1].payload["error"], "bad");
}

TEST(SpansTest, NestedSpansAndModelCallsNameTheirParents) {
  Collector collector;
  BindSpanSink bind(collector.sink());
  std::string outer_id, inner_id;
  observed_span("outer", "a", Json::object(), [&](ManualSpan& outer) {
    outer_id = outer.span_id();
    observed_span("inner", "b", Json::object(), [&](ManualSpan& inner) {
      inner_id = inner.span_id();
      EXPECT_EQ(inner.parent_span_id(), outer_id);
      LlmOperation op("router.scene", Json{{"agent_id", "a1"}, {"stage", "router"}});
      // "stage" is set both by the scope and by the call: the call's "given" wins but stays in
      // second place, where the scope's "router" stood, and "attempt" is appended.
      ManualSpan call = start_llm_call(Json{{"stage", "given"}, {"attempt", 1}});
      EXPECT_EQ(call.parent_span_id(), inner_id);
      EXPECT_EQ(call.operation(), "router.scene");
      EXPECT_EQ(json::dump_compact(call.attributes()), R"({"agent_id":"a1","stage":"given","attempt":1})");
      call.finish();
    });
    // The inner span's scope is over, so the parent is the outer span again, not empty.
    EXPECT_EQ(current_parent_span_id(), outer_id);
  });
  EXPECT_FALSE(current_parent_span_id().has_value());

  std::vector<std::string> types;
  for (const Event& e : collector.events()) types.push_back(e.type);
  // Endings arrive innermost first, so each child's events lie between the start and the finish of
  // its parent.
  EXPECT_EQ(types, (std::vector<std::string>{"outer_started", "inner_started", "llm_call_started", "llm_call_finished",
                                             "inner_finished", "outer_finished"}));
  EXPECT_EQ(collector.events()[1].payload["parent_span_id"], outer_id);
  EXPECT_EQ(collector.events()[2].payload["parent_span_id"], inner_id);
  EXPECT_EQ(collector.events()[2].payload["stage"], "given");
}

TEST(SpansTest, SinkExceptionsAreSwallowed) {
  BindSpanSink bind([](const std::string&, const Json&) { throw std::runtime_error("sink down"); });
  int result = 0;
  EXPECT_NO_THROW(result = observed_span("s", "op", Json::object(), [](ManualSpan&) { return 5; }));
  EXPECT_EQ(result, 5);
  EXPECT_NO_THROW(emit_span_event("x", Json::object()));
  // Throws something that is no std::exception, which a handler for that type alone would let
  // through.
  BindSpanSink odd([](const std::string&, const Json&) { throw 1; });
  EXPECT_NO_THROW(emit_span_event("x", Json::object()));
}

TEST(SpansTest, SinksArePerThreadAndHandedOverExplicitly) {
  Collector collector;
  {
    BindSpanSink bind(collector.sink());
    LlmOperation op("memory.capture");
    // A new thread starts with an empty sink, so "fresh_event" goes nowhere even though the
    // creating thread has one bound. The single event expected at the end depends on that.
    std::thread fresh([] {
      EXPECT_EQ(current_llm_operation(), kDefaultLlmOperation);
      emit_span_event("fresh_event", Json::object());
    });
    fresh.join();

    // Captured on the creating thread while the sink and the operation name are still bound; the
    // lambda then carries its own copy across.
    SpanContext handed = capture_span_context();
    std::thread carried([handed] {
      SpanContextScope scope(handed);
      EXPECT_EQ(current_llm_operation(), "memory.capture");
      emit_span_event("carried_event", Json::object());
      LlmOperation own("other");  // changes stay on this thread
    });
    carried.join();
    EXPECT_EQ(current_llm_operation(), "memory.capture");
  }
  // The binding ended with the block above, so this event must not reach the collector.
  emit_span_event("unbound_event", Json::object());
  std::vector<Event> events = collector.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "carried_event");
}

TEST(SpansTest, SetAndResetTokensRestoreThePreviousSink) {
  Collector first, second;
  SpanSinkToken outer = set_span_sink(first.sink());
  SpanSinkToken inner = set_span_sink(second.sink());
  emit_span_event("to_second", Json::object());
  // Restores the sink saved by the second set call, the first collector; the outer token then
  // restores the empty sink, so "nowhere" is recorded by neither.
  reset_span_sink(std::move(inner));
  emit_span_event("to_first", Json::object());
  reset_span_sink(std::move(outer));
  emit_span_event("nowhere", Json::object());
  ASSERT_EQ(first.events().size(), 1u);
  EXPECT_EQ(first.events()[0].type, "to_first");
  ASSERT_EQ(second.events().size(), 1u);
  EXPECT_EQ(second.events()[0].type, "to_second");
}

TEST(SpansTest, OperationScopesNestAndRestore) {
  EXPECT_EQ(current_llm_operation(), "llm.request");
  {
    LlmOperation a("session.title", Json{{"x", 1}, {"y", 1}});
    {
      LlmOperation b("router.scene", Json{{"y", 2}});
      EXPECT_EQ(current_llm_operation(), "router.scene");
      EXPECT_EQ(json::dump_compact(current_span_attributes()), R"({"x":1,"y":2})");
      // Adds to the merged attributes of both operations. At the end of the block this scope is
      // undone before b, which takes the attributes back to {"x":1,"y":2} and then to
      // {"x":1,"y":1}.
      LlmSpanAttributes extra(Json{{"z", 3}});
      EXPECT_EQ(current_llm_operation(), "router.scene");
      EXPECT_EQ(json::dump_compact(current_span_attributes()), R"({"x":1,"y":2,"z":3})");
    }
    EXPECT_EQ(current_llm_operation(), "session.title");
    EXPECT_EQ(json::dump_compact(current_span_attributes()), R"({"x":1,"y":1})");
  }
  EXPECT_EQ(current_llm_operation(), "llm.request");
  EXPECT_EQ(current_span_attributes(), Json::object());
}

TEST(SpansTest, DurationsAreRoundedToThreeDecimals) {
  Collector collector;
  BindSpanSink bind(collector.sink());
  ManualSpan span("s", "op");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const double elapsed = span.elapsed_ms();
  // sleep_for waits at least the given time, so 3 ms is a lower bound; no upper bound is checked,
  // as a busy machine may take longer.
  EXPECT_GE(elapsed, 3.0);
  EXPECT_TRUE(has_at_most_3_decimals(elapsed));
  span.finish();
  const double duration = collector.events().back().payload["duration_ms"].get<double>();
  // Both values count from the same start and finish() measures later. Rounding keeps their order,
  // so the duration can equal the earlier reading but not fall below it.
  EXPECT_GE(duration, elapsed);
  EXPECT_TRUE(has_at_most_3_decimals(duration));
}

}  // namespace
}  // namespace quorvia::observability
