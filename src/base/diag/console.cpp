// Line formatting and output of the console subscriber.
#include "base/diag/console.h"

#include "base/debug_text.h"
#include "base/env.h"
#include "base/utf8.h"

#include <ctime>
#include <fmt/format.h>
#include <unistd.h>

namespace travik::diag {
namespace {

// Turns an event and its enclosing spans into one line of text, with or without ANSI styling, and
// writes it out. The subscriber asks its filter what is enabled, formats the line on the calling
// thread, then takes a mutex only for the write. Exceptions raised on the way are swallowed.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDimmed = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each styled piece ends with a full reset, so styles do not nest and text added afterwards is
// plain.
void paint(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  if (!ansi) {
    out += text;
    return;
  }
  out += style;
  out += text;
  out += kReset;
}

void append_fields(std::string& out, bool ansi, std::span<const Field> fields, bool first) {
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    paint(out, ansi, kItalic, f.name);
    paint(out, ansi, kDimmed, "=");
    if (f.quoted) append_debug_quoted(out, f.value);
    else out += f.value;
  }
}

void append_level(std::string& out, Level level, bool ansi) {
  static constexpr std::string_view kPadded[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  // The level's numeric value indexes both tables, so their order must follow the enum; slot 0 is
  // blank.
  const auto idx = static_cast<std::size_t>(level);
  paint(out, ansi, kColour[idx], kPadded[idx]);
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. At -1
  // microsecond this borrows a second and gives 23:59:59.999999 on 1969-12-31.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    // write may accept only part of the line, so the loop goes on with what remains.
    auto written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written <= 0) return;  // nowhere to report a failing standard error; drop the line
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string format_full_line(const Event& event, std::chrono::system_clock::time_point when, bool ansi) {
  std::string out;
  out.reserve(128 + event.message.size());
  if (ansi) out += kDimmed;
  append_timestamp(out, when);
  if (ansi) out += kReset;
  out += ' ';
  append_level(out, event.level, ansi);
  out += ' ';
  // Spans come in the order given, as in "load{id=7}:parse: app::io: done n=3".
  if (!event.spans.empty()) {
    for (const SpanRecord* span : event.spans) {
      paint(out, ansi, kBold, span->name);
      std::lock_guard lock(span->mutex);  // fields may be recorded from another thread
      if (!span->fields.empty()) {
        paint(out, ansi, kBold, "{");
        append_fields(out, ansi, span->fields, true);
        paint(out, ansi, kBold, "}");
      }
      paint(out, ansi, kDimmed, ":");
    }
    out += ' ';
  }
  paint(out, ansi, kDimmed, event.target);
  paint(out, ansi, kDimmed, ":");
  out += ' ';
  out += event.message;
  // The space after the target is already there, so with an empty message the first field must not
  // add another.
  append_fields(out, ansi, event.fields, event.message.empty());
  return out;
}

bool colour_for(int fd) noexcept {
  try {
    const auto no_color = env_value("NO_COLOR");
    // An empty or non-UTF-8 NO_COLOR counts as unset, and the terminal check decides.
    if (no_color && !no_color->empty() && valid_utf8(*no_color)) return false;
    return isatty(fd) == 1;
  } catch (...) {
    return false;
  }
}

ConsoleSubscriber::ConsoleSubscriber(Filter filter, bool ansi, Writer writer, Clock clock)
    : filter_(std::move(filter)), ansi_(ansi), writer_(std::move(writer)), clock_(std::move(clock)) {}

bool ConsoleSubscriber::enabled(Level level, std::string_view target) const noexcept {
  return filter_.enabled(level, target);
}

SpanInterest ConsoleSubscriber::span_interest(Level level, std::string_view target,
                                              std::string_view name) const noexcept {
  return filter_.span_interest(level, target, name);
}

void ConsoleSubscriber::event(const Event& event) noexcept {
  try {
    auto line = format_full_line(event, clock_ ? clock_() : std::chrono::system_clock::now(), ansi_);
    line += '\n';
    // The newline is already in the buffer and the lock spans the whole write, so lines from
    // several threads through this subscriber do not mix, even when a write is partial.
    std::lock_guard lock(write_mutex_);
    if (writer_) writer_(line);
    else write_stderr(line);
  } catch (...) {
    // Diagnostics never fail the operation that emits them.
  }
}

}  // namespace travik::diag
