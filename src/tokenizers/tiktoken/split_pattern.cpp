// Pre-tokenising regexes on PCRE2.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "tokenizers/tiktoken/split_pattern_internal.h"
#include "tokenizers/tiktoken/unicode_additions_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

// Unicode White_Space, as class items.
constexpr std::string_view kWhiteSpaceItems =
    R"(\x{09}-\x{0D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Scratch space of one thread: the match data (only the whole match is read) and a JIT stack large enough
// that megabyte-long pieces never exhaust it.
struct ThreadScratch {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);

  ThreadScratch() {
    pcre2_jit_stack_assign(context, nullptr, stack);
    // The patterns backtrack at most linearly in the piece length; lift the default limit so a long piece is
    // never cut short by it.
    pcre2_set_match_limit(context, UINT32_MAX);
  }
  ~ThreadScratch() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
};

// The characters a `\p{name}` gained after the Unicode version of PCRE2's tables; empty when none.
std::string_view unicode_additions(std::string_view property) {
  for (const auto& addition : kUnicodeAdditions) {
    if (addition.property == property) return addition.items;
  }
  return {};
}

// The bit of `property` in UnicodeChange's masks; 0 for a property whose members never changed.
std::uint8_t property_bit(std::string_view property) {
  for (std::size_t bit = 0; bit < std::size(kUnicodeProperties); ++bit) {
    if (kUnicodeProperties[bit] == property) return static_cast<std::uint8_t>(1U << bit);
  }
  return 0;
}

// The major Unicode version of PCRE2's tables. 17 moved characters between categories and gave new ones
// categories, which must be taken back; a version past 17 is treated as 17, as its changes are not known here.
int pcre2_unicode_major() {
  static const int major = [] {
    PCRE2_UCHAR version[32] = {};
    if (pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, version) < 0) return 0;
    return std::atoi(reinterpret_cast<const char*>(version));
  }();
  return major;
}

std::string class_item(char32_t first, char32_t last) {
  return first == last ? fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(first))
                       : fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", static_cast<std::uint32_t>(first),
                                     static_cast<std::uint32_t>(last));
}

// For a class whose properties are `mask`, the characters PCRE2's newer tables leave out although the encodings'
// version has them (`missing`), and those they take in although it has not (`extra`), as class items.
struct Correction {
  std::string missing;
  std::string extra;
};

Correction correction_for(std::uint8_t mask) {
  Correction out;
  if (mask == 0 || pcre2_unicode_major() < 17) return out;
  for (const auto& change : kUnicode17Changes) {
    const bool wanted = (change.wanted & mask) != 0;
    const bool next = (change.next & mask) != 0;
    if (wanted != next) (wanted ? out.missing : out.extra) += class_item(change.first, change.last);
  }
  return out;
}

// A character class as PCRE2 must see it: `items` is its translated body, `others` the part of it that is not a
// Unicode property, `mask` the properties it names.
std::string corrected_class(bool negated, const std::string& items, const std::string& others, std::uint8_t mask) {
  const Correction fix = correction_for(mask);
  if (fix.extra.empty()) {
    return fmt::format("[{}{}{}]", negated ? "^" : "", items, fix.missing);
  }
  // Characters the newer tables added to a property: in a plain class they match only as one of the other
  // items; in a negated class they match unless they are one of them.
  if (!negated) {
    if (others.empty()) return fmt::format("(?:(?![{}])[{}{}])", fix.extra, items, fix.missing);
    return fmt::format("(?:(?![{}])[{}{}]|[{}])", fix.extra, items, fix.missing, others);
  }
  if (others.empty()) return fmt::format("(?:[^{}{}]|[{}])", items, fix.missing, fix.extra);
  return fmt::format("(?:[^{}{}]|(?![{}])[{}])", items, fix.missing, others, fix.extra);
}

ThreadScratch& scratch() {
  thread_local ThreadScratch instance;
  return instance;
}

}  // namespace

struct SplitPattern::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() { pcre2_code_free(code); }
};

std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  // The class being read: its whole body, the body without its Unicode properties, the properties' bits.
  bool in_class = false;
  bool negated = false;
  std::string items;
  std::string others;
  std::uint8_t mask = 0;
  for (std::size_t idx = 0; idx < pattern.size(); ++idx) {
    const char c = pattern[idx];
    if (c == '\\' && idx + 1 < pattern.size()) {
      const char next = pattern[++idx];
      if (next == 's') {
        if (in_class) {
          items += kWhiteSpaceItems;
          others += kWhiteSpaceItems;
        } else {
          out += fmt::format("[{}]", kWhiteSpaceItems);
        }
      } else if (next == 'S' && !in_class) {
        out += fmt::format("[^{}]", kWhiteSpaceItems);
      } else if (next == 'p' && idx + 1 < pattern.size() && pattern[idx + 1] == '{' &&
                 pattern.find('}', idx) != std::string_view::npos) {
        const std::size_t close = pattern.find('}', idx);
        const std::string_view property = pattern.substr(idx + 2, close - idx - 2);
        const std::string base = fmt::format("\\p{{{}}}{}", property, unicode_additions(property));
        if (in_class) {
          items += base;
          mask |= property_bit(property);
        } else {
          const std::uint8_t bit = property_bit(property);
          const bool plain = unicode_additions(property).empty() && correction_for(bit).missing.empty() &&
                             correction_for(bit).extra.empty();
          out += plain ? base : corrected_class(false, base, {}, bit);
        }
        idx = close;
      } else if (in_class) {
        items += c;
        items += next;
        others += c;
        others += next;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      negated = false;
      items.clear();
      others.clear();
      mask = 0;
      if (idx + 1 < pattern.size() && pattern[idx + 1] == '^') {
        negated = true;
        ++idx;
      }
      // A `]` right after `[` or `[^` is a literal member, not the end of the class.
      if (idx + 1 < pattern.size() && pattern[idx + 1] == ']') {
        items += ']';
        others += ']';
        ++idx;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') {
        in_class = false;
        out += corrected_class(negated, items, others, mask);
      } else {
        items += c;
        others += c;
      }
      continue;
    }
    if (c == '$') {
      out += "\\z";
      continue;
    }
    out += c;
  }
  // An unclosed class is left for PCRE2 to report.
  if (in_class) out += fmt::format("[{}{}", negated ? "^" : "", items);
  return out;
}

Result<SplitPattern, std::string> SplitPattern::compile(std::string_view pattern) {
  const std::string translated = translate_pattern(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return fail(fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  auto holder = std::make_shared<Code>();
  holder->code = code;
  // Without JIT (an unsupported platform) the interpreter gives the same matches, only slower.
  holder->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return SplitPattern(std::move(holder), ascii_rules_for(pattern));
}

SplitPattern::Matcher SplitPattern::matcher() const { return Matcher(code_.get(), &scratch()); }

SplitPattern::Match SplitPattern::Matcher::next(std::string_view segment, std::size_t from) const {
  auto& s = *static_cast<ThreadScratch*>(scratch_);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(segment.data());
  const int rc = code_->jit ? pcre2_jit_match(code_->code, subject, segment.size(), from, 0, s.data, s.context)
                            : pcre2_match(code_->code, subject, segment.size(), from, 0, s.data, s.context);
  if (rc < 0) {
    // No match, or a resource limit hit: the caller takes the rest of the segment as one piece, which is
    // still counted exactly by byte-pair merging.
    return {std::string_view::npos, std::string_view::npos};
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  return {ovector[0], ovector[1]};
}

}  // namespace travik::tokenizers::tiktoken
