/*
 * Sends the process's diagnostics through one installed forwarder whose atomic target tests can
 * swap. A DiagCapture makes itself the target when built and puts the earlier one back when
 * destroyed, so nested captures must end in reverse order of creation. capture_log points the
 * forwarder at a console formatter instead and leaves it there. Both sinks append lines under a
 * mutex, and take hands the lines over and leaves the list empty.
 */
#include "support/diag_capture.h"

namespace travik::testing {

bool ForwardingSubscriber::enabled(diag::Level level, std::string_view target) const noexcept {
  auto* to = target_.load(std::memory_order_acquire);
  return to != nullptr && to->enabled(level, target);
}

diag::SpanInterest ForwardingSubscriber::span_interest(diag::Level level, std::string_view target,
                                                       std::string_view name) const noexcept {
  auto* to = target_.load(std::memory_order_acquire);
  return to != nullptr ? to->span_interest(level, target, name) : diag::SpanInterest{};
}

void ForwardingSubscriber::event(const diag::Event& event) noexcept {
  if (auto* to = target_.load(std::memory_order_acquire)) to->event(event);
}

diag::Subscriber* ForwardingSubscriber::forward_to(diag::Subscriber* to) {
  auto* previous = target_.exchange(to, std::memory_order_acq_rel);
  // Must follow the exchange: a rebuild before it would collect the old target's answers.
  diag::rebuild_interest();
  return previous;
}

ForwardingSubscriber& test_default_subscriber() {
  static ForwardingSubscriber* installed = [] {
    auto owned = std::make_unique<ForwardingSubscriber>();
    // Taken before the move empties owned; the slot keeps the object alive.
    auto* raw = owned.get();
    return diag::default_slot().install(std::move(owned)) ? raw : nullptr;
  }();
  if (installed == nullptr) std::abort();  // the slot holds a subscriber the tests cannot steer
  return *installed;
}

DiagCapture::DiagCapture(diag::Level level) : level_(level) { previous_ = test_default_subscriber().forward_to(this); }

DiagCapture::~DiagCapture() { test_default_subscriber().forward_to(previous_); }

bool DiagCapture::enabled(diag::Level level, std::string_view) const noexcept { return level <= level_; }

diag::SpanInterest DiagCapture::span_interest(diag::Level level, std::string_view, std::string_view) const noexcept {
  return {level <= level_, 0};
}

// The level is not checked again here: filtering rests on enabled and span_interest, asked
// beforehand. The line is built outside the lock, which covers just the append.
void DiagCapture::event(const diag::Event& event) noexcept {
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

std::vector<std::string> DiagCapture::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

std::chrono::system_clock::time_point fixed_log_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714566896)) + std::chrono::microseconds(12345);
}

std::vector<std::string> CapturedLog::take() {
  std::lock_guard lock(mutex);
  return std::exchange(lines, {});
}

CapturedLog& capture_log() {
  // Neither object is deleted, so the forwarder's target stays valid while the process exits.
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
  // The buffer is shared by all callers, so lines left by an earlier test are dropped.
  captured->lines.clear();
  return *captured;
}

}  // namespace travik::testing
