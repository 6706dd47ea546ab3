#pragma once
// Capturing diagnostics in tests. The process default slot keeps the first subscriber it is given for the
// life of the process, so the test binary installs one forwarding subscriber and tests swap what it
// forwards to: a DiagCapture records events while it lives, and restores the previous target when it ends.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <chrono>

#include <gtest/gtest.h>

#include "base/diag/console.h"
#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"

namespace travik::testing {

// The bodies are in diag_capture.cpp: compiled once, not again in every batch of tests that captures diagnostics.

// The binary's process default. With no target every event and span is disabled.
class ForwardingSubscriber final : public diag::Subscriber {
 public:
  bool enabled(diag::Level level, std::string_view target) const noexcept override;
  diag::SpanInterest span_interest(diag::Level level, std::string_view target,
                                   std::string_view name) const noexcept override;
  void event(const diag::Event& event) noexcept override;
  // Returns the previous target. Call sites look their interest up again, since the answers change.
  diag::Subscriber* forward_to(diag::Subscriber* to);

 private:
  std::atomic<diag::Subscriber*> target_{nullptr};
};

// Installed on first use; fails the calling test if something else took the slot first.
ForwardingSubscriber& test_default_subscriber();

// Records every event at `level` or more severe, on any target, as one line:
// "WARN target: message name=value ..." (quoted fields in double quotes, unescaped).
class DiagCapture final : public diag::Subscriber {
 public:
  explicit DiagCapture(diag::Level level = diag::Level::trace);
  ~DiagCapture() override;
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  bool enabled(diag::Level level, std::string_view) const noexcept override;
  diag::SpanInterest span_interest(diag::Level level, std::string_view, std::string_view) const noexcept override;
  void event(const diag::Event& event) noexcept override;

  // The lines so far, and forgets them.
  std::vector<std::string> take();

 private:
  diag::Level level_;
  diag::Subscriber* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// 2024-05-01T12:34:56.012345Z
std::chrono::system_clock::time_point fixed_log_time();

// Console lines as a user would see them (filter "info,[traced]=trace", no colour, a fixed time stamp), each with
// its newline, for tests that compare whole log lines.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> take();
};

// Points the binary's subscriber at the console capture and empties it.
CapturedLog& capture_log();

}  // namespace travik::testing
