/*
 * Checks diagnostics from the text of a filter down to the written line. The first tests take the
 * parts alone: filters parsed from strings, events formatted at a fixed time, and a local
 * subscriber slot. The later ones go through the process-wide path, where macros and spans meet
 * the filter and the thread's span context and the output is captured. They call capture_log()
 * before emitting anything and mostly compare whole lists of lines, so one extra or missing event
 * fails them. Block scopes matter throughout, because closing a span or dropping a collector
 * changes what the next statement sees.
 */
#include "base/diag/diagnostics.h"
#include "base/diag/console.h"
#include "base/diag/filter.h"
#include "support/diag_capture.h"
#include "support/span_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace diag = travik::diag;
using diag::Level;

namespace {

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool enabled;
};

TEST(DiagnosticsFilter, DirectivesDecideByMostSpecificTarget) {
  // A bare word is a level if it names one, otherwise a target enabled down to trace. Numbers work
  // as levels too: 4 lets debug through and 0 nothing. With "warn,travik_llm::http=debug", the
  // target travik_llm::http::sse matches both directives and the longer one decides, so debug
  // passes; travik_llm::providers matches only the plain warn. An empty filter parses, but enables
  // nothing, not even errors.
  const FilterCase cases[] = {
      {"warn", Level::warn, "travik_llm::http", true},
      {"warn", Level::info, "travik_llm::http", false},
      {"warn", Level::error, "anything", true},
      {"debug", Level::debug, "x", true},
      {"debug", Level::trace, "x", false},
      {"DEBUG", Level::debug, "x", true},
      {"4", Level::debug, "x", true},
      {"0", Level::error, "x", false},
      {"off", Level::error, "x", false},
      {"travik_llm", Level::trace, "travik_llm::providers::openai", true},
      {"travik_llm", Level::error, "travik_core", false},
      {"travik_llm=", Level::trace, "travik_llm", true},
      {"warn,travik_llm::http=debug", Level::debug, "travik_llm::http::sse", true},
      {"warn,travik_llm::http=debug", Level::debug, "travik_llm::providers", false},
      {"warn,travik_llm::http=debug", Level::warn, "travik_llm::providers", true},
      {"trace,travik_llm=off", Level::error, "travik_llm::x", false},
      {"trace,travik_llm=off", Level::trace, "travik_core", true},
      {"travik=info", Level::info, "travik_llm", true},  // targets match by prefix
      {"info,debug", Level::debug, "x", true},           // a later equal directive replaces an earlier one
      {"debug,info", Level::debug, "x", false},
      {",,warn,,", Level::warn, "x", true},
      {"", Level::error, "x", false},
      {",", Level::error, "x", false},
  };
  for (const auto& c : cases) {
    auto filter = diag::Filter::parse(c.filter);
    // Stops the test here, since the next check dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << "filter '" << c.filter << "'";
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << "filter '" << c.filter << "' level " << diag::level_name(c.level) << " target " << c.target;
  }
}

// One bad directive rejects the whole value: "warn,foo bar" does not keep its valid first half.
// Spaces are not trimmed, so " warn" fails as well.
TEST(DiagnosticsFilter, InvalidValuesDoNotParseAndFallBackToWarn) {
  for (const char* text :
       {"foo=bar", "warn,foo bar", "=debug", "x[span{a=1}]=debug", "travik=verbose", "[]", "a]=info", " warn"}) {
    EXPECT_FALSE(diag::Filter::parse(text).has_value()) << "filter '" << text << "'";
    auto fallback = diag::Filter::from_env_value(text);
    ASSERT_EQ(fallback.directives().size(), 1u) << text;
    // Level 2 is warn, on the scale where 4 is debug.
    EXPECT_EQ(fallback.directives()[0], (diag::Directive{"", "", 2})) << text;
  }
  // An unset variable and an empty one differ: null falls back to warn, while "" is a valid filter
  // without directives and silences even errors.
  auto unset = diag::Filter::from_env_value(nullptr);
  EXPECT_TRUE(unset.enabled(Level::warn, "x"));
  EXPECT_FALSE(unset.enabled(Level::info, "x"));
  auto empty = diag::Filter::from_env_value("");
  EXPECT_TRUE(empty.directives().empty());
  EXPECT_FALSE(empty.enabled(Level::error, "x"));
}

// A directive in brackets names a span, not a target, so it leaves debug events outside that span
// disabled.
TEST(DiagnosticsFilter, SpanDirectiveEnablesEventsInsideTheSpan) {
  auto filter = diag::Filter::parse("warn,[workflow.run]=debug");
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->enabled(Level::debug, "travik_core"));
  auto interest = filter->span_interest(Level::trace, "travik_core", "workflow.run");
  EXPECT_TRUE(interest.enabled);
  // The span itself is wanted even at trace level, and events inside it are let through up to 4,
  // debug.
  EXPECT_EQ(interest.scope_level, 4);
  EXPECT_FALSE(filter->span_interest(Level::trace, "travik_core", "other").enabled);
  // The maximum counts span directives too: it is 4 here although events outside the span stop at
  // warn, 2. A limit of 2 would rule out the debug events the directive asks for.
  EXPECT_EQ(filter->max_level(), 4);
}

TEST(DiagnosticsFormat, FullLineWithoutColour) {
  diag::SpanRecord outer;
  outer.name = "workflow.run";
  outer.fields = {diag::field("run_id", "r-1"), diag::field("steps", 3)};
  diag::SpanRecord inner;
  inner.name = "step";
  // These are pointers to the local records, which therefore have to outlive the formatting call.
  const diag::SpanRecord* spans[] = {&outer, &inner};
  const diag::Field fields[] = {diag::field("attempt", 2), diag::field("error", "bad \"gateway\"\n"),
                                diag::field("ratio", 1.0), diag::field("ok", true), diag::display("delay", "1.5s")};
  diag::Event event{Level::warn, "travik_llm::http", "retrying", fields, spans};
  EXPECT_EQ(diag::format_full_line(event, travik::testing::fixed_log_time(), false),
            "2024-05-01T12:34:56.012345Z  WARN workflow.run{run_id=\"r-1\" steps=3}:step: travik_llm::http: retrying "
            "attempt=2 error=\"bad \\\"gateway\\\"\\n\" ratio=1.0 ok=true delay=1.5s");

  // Level names are right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR, DEBUG and TRACE.
  diag::Event bare{Level::info, "t", "hello", {}, {}};
  EXPECT_EQ(diag::format_full_line(bare, travik::testing::fixed_log_time(), false),
            "2024-05-01T12:34:56.012345Z  INFO t: hello");
  for (auto [level, text] : {std::pair{Level::error, "ERROR"}, {Level::debug, "DEBUG"}, {Level::trace, "TRACE"}}) {
    diag::Event e{level, "t", "m", {}, {}};
    EXPECT_EQ(diag::format_full_line(e, travik::testing::fixed_log_time(), false),
              std::string("2024-05-01T12:34:56.012345Z ") + text + " t: m");
  }
}

// The escape codes are 2 for dim, 31 for red, 1 for bold and 3 for italic, each ended by a reset
// before the next piece. Field values stay uncoloured.
TEST(DiagnosticsFormat, FullLineWithColour) {
  diag::SpanRecord span;
  span.name = "s";
  span.fields = {diag::field("k", 1)};
  const diag::SpanRecord* spans[] = {&span};
  const diag::Field fields[] = {diag::field("a", "b")};
  diag::Event event{Level::error, "t", "m", fields, spans};
  EXPECT_EQ(diag::format_full_line(event, travik::testing::fixed_log_time(), true),
            "\x1b[2m2024-05-01T12:34:56.012345Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[1ms\x1b[0m\x1b[1m{\x1b[0m\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m \x1b[3ma\x1b[0m\x1b[2m=\x1b[0m\"b\"");
}

TEST(DiagnosticsSlot, InstallsOnlyTheFirstSubscriber) {
  diag::DefaultSlot slot;
  auto first = std::make_unique<diag::ConsoleSubscriber>(*diag::Filter::parse("warn"), false);
  // Taken before the move, which leaves the unique_ptr empty; it later shows that the refused
  // second install did not replace the first subscriber.
  auto* first_ptr = first.get();
  EXPECT_TRUE(slot.install(std::move(first)));
  EXPECT_FALSE(slot.install(std::make_unique<diag::ConsoleSubscriber>(*diag::Filter::parse("trace"), false)));
  EXPECT_EQ(slot.get(), first_ptr);
  // A slot never frees what it installed (the process-wide one serves events until the very end); this local
  // one's subscriber is the test's to free.
  delete slot.get();
}

TEST(DiagnosticsDefault, MacrosSpansAndFilter) {
  auto& captured = travik::testing::capture_log();
  // Counts how often the message text is built, to show that the macro evaluates its argument only
  // for an enabled event.
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("built");
  };
  TRAVIK_DEBUG("travik_core", message());  // filtered: the message is never built
  EXPECT_EQ(built, 0);
  {
    diag::Span run(Level::info, "travik_core", "workflow.run", {diag::field("run_id", "r1")});
    diag::Span hidden(Level::debug, "travik_core", "hidden");  // below the filter: not in the context
    TRAVIK_INFO("travik_core::event_loop", "started", diag::field("steps", 2));
    {
      // Passes the filter at trace level only through a directive for its name, and lifts the
      // limit for events inside it. Once this block ends the limit is back, so the trace event
      // "after" is missing from the expected lines.
      diag::Span traced(Level::trace, "travik_core", "traced");
      TRAVIK_TRACE("travik_core", "inside");  // enabled by the span directive
      EXPECT_TRUE(traced.is_enabled());
    }
    TRAVIK_TRACE("travik_core", "after");
    EXPECT_FALSE(hidden.is_enabled());
  }
  TRAVIK_WARN("travik_core", "plain");
  std::lock_guard lock(captured.mutex);
  const std::vector<std::string> expected = {
      "2024-05-01T12:34:56.012345Z  INFO workflow.run{run_id=\"r1\"}: travik_core::event_loop: started steps=2\n",
      "2024-05-01T12:34:56.012345Z TRACE workflow.run{run_id=\"r1\"}:traced: travik_core: inside\n",
      "2024-05-01T12:34:56.012345Z  WARN travik_core: plain\n",
  };
  EXPECT_EQ(captured.lines, expected);
}

// The span is opened on this thread and destroyed on another, yet must leave the context of the
// thread that opened it. Otherwise the line would start with "moved:". The join makes sure the
// close is complete before the event.
TEST(DiagnosticsDefault, SpanClosedOnAnotherThreadLeavesTheContext) {
  auto& captured = travik::testing::capture_log();
  auto span = std::make_unique<diag::Span>(Level::info, "t", "moved");
  std::thread([&] { span.reset(); }).join();
  TRAVIK_WARN("t", "after");
  std::lock_guard lock(captured.mutex);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "2024-05-01T12:34:56.012345Z  WARN t: after\n");
}

// A call site keeps its answer until the subscriber or the layers change, then asks again.
TEST(DiagnosticsCallsite, InterestFollowsSubscriberAndLayers) {
  // The site is static and asked repeatedly, so each check after the first would fail if an answer
  // kept from an earlier block were still in use. That is why the refusals come first and are
  // checked again after each block.
  static constinit diag::Callsite site(Level::debug, "travik_core", "probe");
  travik::testing::capture_log();  // console at info: debug spans and events are not wanted
  EXPECT_FALSE(site.span_wanted());
  EXPECT_FALSE(site.event_enabled());
  {
    travik::testing::SpanCollector layer;
    EXPECT_TRUE(site.span_wanted());
    EXPECT_FALSE(site.event_enabled());  // layers see spans, never events
  }
  EXPECT_FALSE(site.span_wanted());
  {
    // For this block debug is let through to events as well, unlike with the span collector, which
    // changes only the answer for spans.
    travik::testing::DiagCapture capture(Level::debug);
    EXPECT_TRUE(site.span_wanted());
    EXPECT_TRUE(site.event_enabled());
  }
  EXPECT_FALSE(site.span_wanted());
}

// A detached span is current nowhere until entered; entering it shows its open ancestors too, and spans
// opened meanwhile hang under it.
TEST(DiagnosticsDefault, DetachedSpanEnteredWithItsAncestors) {
  static constinit diag::Callsite outer_site(Level::info, "t", "outer");
  static constinit diag::Callsite inner_site(Level::info, "t", "inner");
  auto& captured = travik::testing::capture_log();
  travik::testing::SpanCollector collector;
  {
    // A detached span gets its parent explicitly instead of from the thread: outer has none, inner
    // is given outer's record.
    auto outer = diag::Span::detached(outer_site, nullptr, {diag::field("a", 1)});
    auto inner = diag::Span::detached(inner_site, outer.record_ptr());
    TRAVIK_INFO("t", "not entered");
    {
      diag::Entered entered(inner);
      TRAVIK_INFO("t", "entered");
      // Emits no event, so it shows up only in the collector, as a child of inner.
      diag::Span nested(Level::info, "t", "nested");
    }
    TRAVIK_INFO("t", "left");
  }
  // Only the middle event has a prefix. Entering inner alone is enough to show outer as well,
  // because the ancestors come from the parent records.
  const std::vector<std::string> expected = {
      "2024-05-01T12:34:56.012345Z  INFO t: not entered\n",
      "2024-05-01T12:34:56.012345Z  INFO outer{a=1}:inner: t: entered\n",
      "2024-05-01T12:34:56.012345Z  INFO t: left\n",
  };
  EXPECT_EQ(captured.take(), expected);
  std::map<std::string, std::string> parents;
  // Keyed by name, which works because the span names within this test are distinct.
  for (const auto& span : collector.take()) parents[span.name] = span.parent;
  EXPECT_EQ(parents, (std::map<std::string, std::string>{{"outer", ""}, {"inner", "outer"}, {"nested", "inner"}}));
}

// Entered alone, a span is the whole context of the thread: spans another task left open here are hidden, spans
// opened meanwhile hang under it alone (a root without one), and those still open afterwards stay current.
TEST(DiagnosticsDefault, EnteredAloneHidesWhatOtherTasksLeftOpen) {
  static constinit diag::Callsite given_site(Level::info, "t", "given");
  auto& captured = travik::testing::capture_log();
  travik::testing::SpanCollector collector;
  {
    diag::Span left(Level::info, "t", "left");  // a call's span, its task suspended elsewhere
    auto given = diag::Span::detached(given_site, nullptr);
    // Declared outside the next block so that the span opened in there outlives it.
    std::optional<diag::Span> still_open;
    {
      diag::EnteredAlone alone(given.record_ptr());
      TRAVIK_INFO("t", "under given");
      { diag::Span closed_inside(Level::info, "t", "closed_inside"); }
      still_open.emplace(Level::info, "t", "still_open");
    }
    TRAVIK_INFO("t", "after");
    {
      // With no record to enter, the context starts empty: root gets no parent although left and
      // still_open are both open on this thread.
      diag::EnteredAlone alone(nullptr);
      diag::Span root(Level::info, "t", "root");
    }
  }
  // The second line shows that context and parentage are separate: still_open is printed after
  // left, the span that is current again, while its recorded parent below remains given, under
  // which it was opened.
  const std::vector<std::string> expected = {
      "2024-05-01T12:34:56.012345Z  INFO given: t: under given\n",
      "2024-05-01T12:34:56.012345Z  INFO left:still_open: t: after\n",
  };
  EXPECT_EQ(captured.take(), expected);
  std::map<std::string, std::string> parents;
  for (const auto& span : collector.take()) parents[span.name] = span.parent;
  EXPECT_EQ(parents,
            (std::map<std::string, std::string>{
                {"left", ""}, {"given", ""}, {"closed_inside", "given"}, {"still_open", "given"}, {"root", ""}}));
}

}  // namespace
