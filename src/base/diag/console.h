#pragma once
// The console subscriber installed at import: one line per event in the usual "full" layout
//   2024-05-01T12:00:00.123456Z  WARN outer{a=1}:inner: travik_llm::http: message key=value
// (UTC time with microseconds, level right-aligned in five columns, span context, target, message,
// fields), with ANSI colour when asked for (colour_for says when to ask).

#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace travik::diag {

// Whether a console writing to the file descriptor `fd` shows colour: only when `fd` is a terminal, and
// not when NO_COLOR is set to valid, non-empty text. Log lines sent to a pipe or a file stay plain.
bool colour_for(int fd) noexcept;

// Formats one event as a line, without the trailing newline.
std::string format_full_line(const Event& event, std::chrono::system_clock::time_point when, bool ansi);

class ConsoleSubscriber final : public Subscriber {
 public:
  using Writer = std::function<void(std::string_view line)>;  // receives the line with its newline
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error unless a writer is given; takes the time from the system clock unless a
  // clock is given. The writer is called under a lock, one line at a time.
  ConsoleSubscriber(Filter filter, bool ansi, Writer writer = {}, Clock clock = {});

  bool enabled(Level level, std::string_view target) const noexcept override;
  SpanInterest span_interest(Level level, std::string_view target, std::string_view name) const noexcept override;
  void event(const Event& event) noexcept override;

  const Filter& filter() const noexcept { return filter_; }
  bool ansi() const noexcept { return ansi_; }

 private:
  Filter filter_;
  bool ansi_;
  Writer writer_;
  Clock clock_;
  std::mutex write_mutex_;
};

}  // namespace travik::diag
