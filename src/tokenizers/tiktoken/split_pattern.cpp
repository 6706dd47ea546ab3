// Pre-tokenising regexes on PCRE2.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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
  bool in_class = false;
  for (std::size_t idx = 0; idx < pattern.size(); ++idx) {
    const char c = pattern[idx];
    if (c == '\\' && idx + 1 < pattern.size()) {
      const char next = pattern[++idx];
      if (next == 's') {
        out += in_class ? std::string(kWhiteSpaceItems) : fmt::format("[{}]", kWhiteSpaceItems);
      } else if (next == 'S' && !in_class) {
        out += fmt::format("[^{}]", kWhiteSpaceItems);
      } else if (next == 'p' && idx + 1 < pattern.size() && pattern[idx + 1] == '{' &&
                 pattern.find('}', idx) != std::string_view::npos) {
        const std::size_t close = pattern.find('}', idx);
        const std::string_view property = pattern.substr(idx + 2, close - idx - 2);
        const std::string_view extra = unicode_additions(property);
        const std::string base = fmt::format("\\p{{{}}}", property);
        out += in_class || extra.empty() ? base + std::string(extra) : fmt::format("[{}{}]", base, extra);
        idx = close;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A `]` right after `[` or `[^` is a literal member, not the end of the class.
      if (idx + 1 < pattern.size() && pattern[idx + 1] == '^') out += pattern[++idx];
      if (idx + 1 < pattern.size() && pattern[idx + 1] == ']') out += pattern[++idx];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    if (!in_class && c == '$') {
      out += "\\z";
      continue;
    }
    out += c;
  }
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
