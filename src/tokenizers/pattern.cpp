// Compiles a regular expression or plain string once, then finds its matches in any number of
// texts. compile builds the PCRE2 code and a match context holding the limits, tries JIT, and puts
// both behind a shared pointer, so copies of a Pattern share them. find_all scans with match data
// of its own and only reads the shared state. The macro must be defined before pcre2.h is
// included, which picks the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizers/pattern.h"

#include <pcre2.h>

namespace travik::tokenizers {

namespace {
// Generous for any real split pattern on any real text, small enough to stop catastrophic backtracking.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
}  // namespace

struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  // PCRE2's free functions ignore null, so this also works when compile fails halfway.
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

TokenizerResult<Pattern> Pattern::compile(std::string_view source, bool literal) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF a text with broken UTF-8 is still searched; the broken bytes just
  // match nothing.
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  // PCRE2_UCP makes classes such as \s follow Unicode. PCRE2 refuses it together with
  // PCRE2_LITERAL, so just one of them is set.
  options |= literal ? PCRE2_LITERAL : PCRE2_UCP;
  auto code = std::make_shared<Code>();
  code->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset, nullptr);
  if (code->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return fail(TokenizerError::load("invalid pattern `" + std::string(source) + "` at offset " +
                                     std::to_string(offset) + ": " + reinterpret_cast<const char*>(message)));
  }
  // A failed JIT compile is no error: find_all then uses the interpreter.
  code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
  code->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  Pattern p;
  p.code_ = std::move(code);
  return p;
}

TokenizerResult<std::vector<std::pair<std::size_t, std::size_t>>> Pattern::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // A default-constructed Pattern matches nothing.
  if (!code_) return out;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (data == nullptr) return fail(TokenizerError::encode("out of memory matching a pattern"));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t from = 0;
  std::uint32_t options = 0;
  while (from <= text.size()) {
    // Passes the whole text with a start offset, so that lookbehinds still see what comes before
    // `from`.
    const int rc = code_->jit ? pcre2_jit_match(code_->code, subject, text.size(), from, options, data, code_->context)
                              : pcre2_match(code_->code, subject, text.size(), from, options, data, code_->context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      pcre2_match_data_free(data);
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      return fail(
          TokenizerError::encode(std::string("pattern match failed: ") + reinterpret_cast<const char*>(message)));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::size_t start = ov[0];
    const std::size_t end = ov[1];
    if (end > start) {
      out.emplace_back(start, end);
      from = end;
    } else {
      // An empty match: step over one character.
      if (from >= text.size()) break;
      // Without this step the same empty match would come back forever. Continuation bytes are
      // skipped too: before a two-byte character `from` moves by 2.
      ++from;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
  pcre2_match_data_free(data);
  return out;
}

}  // namespace travik::tokenizers
