#pragma once
// The process-wide diagnostics subscriber of the test binary. A process installs one default subscriber
// for good, so every test that reads what was logged goes through this one: it keeps the console lines
// (filter "info,[traced]=trace", no colour, a fixed time stamp) for the test to compare.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/diag/console.h"
#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"

namespace travik::testing {

// 2024-05-01T12:34:56.012345Z
inline std::chrono::system_clock::time_point fixed_log_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714566896)) + std::chrono::microseconds(12345);
}

struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;  // each with its newline

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Installs the capturing subscriber on first use and empties the capture.
inline CapturedLog& capture_log() {
  static CapturedLog* captured = [] {
    auto* log = new CapturedLog();
    auto subscriber = std::make_unique<diag::ConsoleSubscriber>(
        *diag::Filter::parse("info,[traced]=trace"), false,
        [log](std::string_view line) {
          std::lock_guard lock(log->mutex);
          log->lines.emplace_back(line);
        },
        [] { return fixed_log_time(); });
    EXPECT_TRUE(diag::default_slot().install(std::move(subscriber)));
    return log;
  }();
  std::lock_guard lock(captured->mutex);
  captured->lines.clear();
  return *captured;
}

}  // namespace travik::testing
