#pragma once
// The level filter of the console subscriber: comma-separated directives in the usual form
//   level | target | target=level | [span]=level | target[span]=level
// with levels trace, debug, info, warn, error, off (any case) or 0-5. A bare target enables everything
// under it. Targets match by prefix; the most specific directive decides (longest target first). A
// directive naming a span (`[span]`) enables, at its level, every event emitted inside such a span.

#include "base/diag/diagnostics.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travik::diag {

struct Directive {
  std::string target;  // empty: every target
  std::string span;    // empty: not tied to a span
  std::uint8_t level;  // 0 = off … 5 = trace

  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  // Parses a filter value. nullopt when any non-empty piece is not a directive. An empty value, or one
  // made only of commas, gives a filter with no directives, which enables nothing.
  static std::optional<Filter> parse(std::string_view text);
  // The filter of TRAVIK_LOG: `value` as parsed, or the single directive "warn" when the value is absent
  // or does not parse.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const noexcept;
  SpanInterest span_interest(Level level, std::string_view target, std::string_view name) const noexcept;
  // Most verbose level any directive can enable (0 when none).
  std::uint8_t max_level() const noexcept { return max_level_; }
  const std::vector<Directive>& directives() const noexcept { return statics_; }
  const std::vector<Directive>& span_directives() const noexcept { return dynamics_; }

 private:
  std::vector<Directive> statics_;   // most specific first
  std::vector<Directive> dynamics_;  // most specific first
  std::uint8_t static_max_ = 0;
  std::uint8_t max_level_ = 0;
};

}  // namespace travik::diag
