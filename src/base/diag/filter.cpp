// Parsing and matching of the console subscriber's filter directives.
#include "base/diag/filter.h"

#include <algorithm>

namespace travik::diag {
namespace {

// A lone digit must be 0 to 5. "6" is no level here, so as a whole piece it goes on to be read as
// a target named "6", while "net=6" fails.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<std::uint8_t>(text[0] - '0');
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t idx = 0; idx < 6; ++idx) {
    const auto name = kNames[idx];
    // Only the input is lowered, which is enough because kNames is lower case. The index found is
    // the level itself, so the order of kNames must stay: "WARN" gives 2.
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
      return idx;
  }
  return std::nullopt;
}

// Word characters, ':' and '-'; bytes of multi-byte UTF-8 sequences count as word characters.
bool is_target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-';
}

std::optional<Directive> parse_directive(std::string_view text) {
  // The level reading comes first, so a bare "info" sets the level for every target and can't name
  // a target called info.
  if (auto level = parse_level(text)) return Directive{"", "", *level};
  Directive directive{"", "", 5};
  std::string_view rest = text;
  // An '=' with a ']' after it lies inside the brackets and is left for the span check to refuse.
  // Otherwise the last '=' splits off the level: "net[conn]=debug" leaves "net[conn]" and level 4.
  if (auto eq = rest.rfind('='); eq != std::string_view::npos && rest.find(']', eq) == std::string_view::npos) {
    auto level_text = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
    // "net=" keeps the default of 5, the same as a bare "net".
    if (!level_text.empty()) {
      auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      directive.level = *level;
    }
  }
  auto bracket = rest.find('[');
  auto target = rest.substr(0, bracket);
  // Blanks are not target characters, so the space in "warn, net=debug" makes the whole filter
  // fail. A second '=', as in "a=b=info", is caught here too.
  if (!std::all_of(target.begin(), target.end(), is_target_char)) return std::nullopt;
  directive.target = std::string(target);
  if (bracket != std::string_view::npos) {
    auto span = rest.substr(bracket + 1);
    if (span.empty() || span.back() != ']') return std::nullopt;
    span.remove_suffix(1);
    // Field matchers ({field=value}) are not supported; such a directive does not parse.
    if (span.empty() || span.find_first_of("[]{}=,") != std::string_view::npos) return std::nullopt;
    directive.span = std::string(span);
  }
  // Refuses "=info": a level for every target has to be written without the '='.
  if (directive.target.empty() && directive.span.empty()) return std::nullopt;
  return directive;
}

// Longest target first, then directives with a span; later equal directives replace earlier ones.
void add_sorted(std::vector<Directive>& list, Directive directive) {
  // Overwriting in place keeps the order, since the level plays no part in it. "info,debug" leaves
  // one directive, at debug.
  for (auto& existing : list) {
    if (existing.target == directive.target && existing.span == directive.span) {
      existing.level = directive.level;
      return;
    }
  }
  // Finds the first entry that must come after the new one; enabled() and span_interest() stop at
  // their first match and rely on this order. With "net,net::http=info", the 9-character target
  // goes before the 3-character one.
  auto pos = std::find_if(list.begin(), list.end(), [&](const Directive& other) {
    if (other.target.size() != directive.target.size()) return other.target.size() < directive.target.size();
    return other.span.empty() && !directive.span.empty();
  });
  list.insert(pos, std::move(directive));
}

bool target_matches(const Directive& directive, std::string_view target) {
  // substr stops at the end of a shorter target, which then compares unequal. The prefix is plain
  // text, so "net" matches "network" as well as "net::http", and an empty target matches
  // everything.
  return target.substr(0, directive.target.size()) == directive.target;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      if (directive->span.empty()) add_sorted(filter.statics_, std::move(*directive));
      else add_sorted(filter.dynamics_, std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // static_max_ covers only directives without a span, while max_level_ covers both lists:
  // "warn,[req]=debug" gives 2 and 4.
  for (const auto& d : filter.statics_) filter.static_max_ = std::max(filter.static_max_, d.level);
  filter.max_level_ = filter.static_max_;
  for (const auto& d : filter.dynamics_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

// One bad piece drops the whole value in favour of "warn". An empty string does parse, so it
// enables nothing instead of falling back.
Filter Filter::from_env_value(const char* value) {
  if (value != nullptr) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  return *parse("warn");
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto wanted = static_cast<std::uint8_t>(level);
  // Skips the search when no directive without a span reaches this level.
  if (wanted > static_max_) return false;
  for (const auto& directive : statics_) {
    // The first match decides even when it refuses: under "debug,net=warn", an info event (3) from
    // net is turned down although the general directive would allow it.
    if (target_matches(directive, target)) return wanted <= directive.level;
  }
  return false;
}

SpanInterest Filter::span_interest(Level level, std::string_view target, std::string_view name) const noexcept {
  SpanInterest interest{enabled(level, target), 0};
  for (const auto& directive : dynamics_) {
    // Span names must be equal, unlike targets, which match by prefix.
    if (directive.span == name && target_matches(directive, target)) {
      // A matching directive above off enables the span whatever the span's own level. "[req]=off"
      // doesn't disable a span that enabled() already accepted; it only leaves scope_level at 0.
      interest.enabled = interest.enabled || directive.level > 0;
      interest.scope_level = directive.level;
      break;
    }
  }
  return interest;
}

}  // namespace travik::diag
