// Spans for tasks that hop threads: an explicit parent, never current on the opening thread, entered only
// for a stretch that does not suspend, and no fields built when nobody listens.
#include <gtest/gtest.h>

#include <thread>

#include "base/diag/diagnostics.h"
#include "support/diag_capture.h"
#include "support/span_collector.h"

using namespace travik;
using diag::Level;

namespace {

TEST(DiagDetachedSpan, FieldsAreBuiltOnlyWhenSomeoneListens) {
  travik::testing::DiagCapture capture(Level::warn);  // info spans are below the filter; no layer is added
  int built = 0;
  auto make = [&] {
    ++built;
    return std::vector<diag::Field>{diag::field("k", 1)};
  };
  auto quiet = diag::Span::open_under(nullptr, Level::info, "t", "quiet", make);
  EXPECT_FALSE(quiet.is_enabled());
  EXPECT_EQ(built, 0);
  {
    travik::testing::SpanCollector spans;  // a layer that wants every span
    auto heard = diag::Span::open_under(nullptr, Level::info, "t", "heard", make);
    EXPECT_TRUE(heard.is_enabled());
  }
  EXPECT_EQ(built, 1);
}

TEST(DiagDetachedSpan, ParentIsExplicitAndEnteringIsScoped) {
  auto& captured = travik::testing::capture_log();
  travik::testing::SpanCollector spans;
  {
    auto root = diag::Span::open_under(nullptr, Level::info, "t", "root",
                                       [] { return std::vector<diag::Field>{diag::field("id", 1)}; });
    TRAVIK_INFO("t", "outside");  // the span is not current where it was opened
    diag::Span plain(Level::info, "t", "plain");
    std::thread([&] {
      auto child = diag::Span::open_under(root.record_ptr(), Level::info, "t", "child",
                                          [] { return std::vector<diag::Field>{diag::field("n", 2)}; });
      {
        auto in = child.enter();
        TRAVIK_INFO("t", "inside");
        diag::Span nested(Level::info, "t", "nested");
      }
      TRAVIK_INFO("t", "after");
    }).join();
  }
  EXPECT_EQ(captured.take(), (std::vector<std::string>{
                                 "2024-05-01T12:34:56.012345Z  INFO t: outside\n",
                                 "2024-05-01T12:34:56.012345Z  INFO root{id=1}:child{n=2}: t: inside\n",
                                 "2024-05-01T12:34:56.012345Z  INFO t: after\n",
                             }));
  std::map<std::string, std::string> parents;
  for (const auto& span : spans.take()) parents[span.name] = span.parent;
  EXPECT_EQ(parents,
            (std::map<std::string, std::string>{{"root", ""}, {"plain", ""}, {"child", "root"}, {"nested", "child"}}));
}

}  // namespace
