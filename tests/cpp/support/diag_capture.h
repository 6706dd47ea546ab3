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

// The binary's process default. With no target every event and span is disabled.
class ForwardingSubscriber final : public diag::Subscriber {
 public:
  bool enabled(diag::Level level, std::string_view target) const noexcept override {
    auto* to = target_.load(std::memory_order_acquire);
    return to != nullptr && to->enabled(level, target);
  }
  diag::SpanInterest span_interest(diag::Level level, std::string_view target,
                                   std::string_view name) const noexcept override {
    auto* to = target_.load(std::memory_order_acquire);
    return to != nullptr ? to->span_interest(level, target, name) : diag::SpanInterest{};
  }
  void event(const diag::Event& event) noexcept override {
    if (auto* to = target_.load(std::memory_order_acquire)) to->event(event);
  }
  // Returns the previous target. Call sites look their interest up again, since the answers change.
  diag::Subscriber* forward_to(diag::Subscriber* to) {
    auto* previous = target_.exchange(to, std::memory_order_acq_rel);
    diag::rebuild_interest();
    return previous;
  }

 private:
  std::atomic<diag::Subscriber*> target_{nullptr};
};

// Installed on first use; fails the calling test if something else took the slot first.
inline ForwardingSubscriber& test_default_subscriber() {
  static ForwardingSubscriber* installed = [] {
    auto owned = std::make_unique<ForwardingSubscriber>();
    auto* raw = owned.get();
    return diag::default_slot().install(std::move(owned)) ? raw : nullptr;
  }();
  if (installed == nullptr) std::abort();  // the slot holds a subscriber the tests cannot steer
  return *installed;
}

// Records every event at `level` or more severe, on any target, as one line:
// "WARN target: message name=value ..." (quoted fields in double quotes, unescaped).
class DiagCapture final : public diag::Subscriber {
 public:
  explicit DiagCapture(diag::Level level = diag::Level::trace) : level_(level) {
    previous_ = test_default_subscriber().forward_to(this);
  }
  ~DiagCapture() override { test_default_subscriber().forward_to(previous_); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  bool enabled(diag::Level level, std::string_view) const noexcept override { return level <= level_; }
  diag::SpanInterest span_interest(diag::Level level, std::string_view, std::string_view) const noexcept override {
    return {level <= level_, 0};
  }
  void event(const diag::Event& event) noexcept override {
    std::string line(diag::level_name(event.level));
    line.append(" ").append(event.target).append(": ").append(event.message);
    for (const auto& f : event.fields) {
      line.append(" ").append(f.name).append("=");
      if (f.quoted) line.append("\"").append(f.value).append("\"");
      else line.append(f.value);
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  // The lines so far, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  diag::Level level_;
  diag::Subscriber* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// 2024-05-01T12:34:56.012345Z
inline std::chrono::system_clock::time_point fixed_log_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714566896)) + std::chrono::microseconds(12345);
}

// Console lines as a user would see them (filter "info,[traced]=trace", no colour, a fixed time stamp), each with
// its newline, for tests that compare whole log lines.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Points the binary's subscriber at the console capture and empties it.
inline CapturedLog& capture_log() {
  static CapturedLog* captured = new CapturedLog();
  static diag::ConsoleSubscriber* console = new diag::ConsoleSubscriber(
      *diag::Filter::parse("info,[traced]=trace"), false,
      [](std::string_view line) {
        std::lock_guard lock(captured->mutex);
        captured->lines.emplace_back(line);
      },
      [] { return fixed_log_time(); });
  test_default_subscriber().forward_to(console);
  std::lock_guard lock(captured->mutex);
  captured->lines.clear();
  return *captured;
}

}  // namespace travik::testing
