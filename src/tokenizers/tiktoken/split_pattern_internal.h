#pragma once
// SplitPattern: the pre-tokenising regex of an encoding, run with PCRE2 (JIT, UTF, Unicode properties).
//
// The encodings' patterns are written for a regex dialect whose `\s` is the Unicode White_Space property and
// whose `$` matches only at the very end of the text. PCRE2's `\s` also takes U+180E and its `$` also matches
// before a final newline, so the pattern is rewritten before compiling: `\s`/`\S` become explicit White_Space
// classes and `$` becomes `\z`. The patterns' general categories are those of Unicode 16.0, PCRE2's tables
// here are older, so each `\p{..}` is widened with the characters added since (unicode_additions_internal.h).
//
// Thread-safe: a compiled pattern is shared read-only; match scratch space is per thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tokenizers/tiktoken/ascii_split_internal.h"
#include "tokenizers/tiktoken/unicode_split_internal.h"

namespace travik::tokenizers::tiktoken {

// The pattern rewritten for PCRE2 (exposed for tests).
std::string translate_pattern(std::string_view pattern);

class SplitPattern {
  struct Code;

 public:
  // Fails with PCRE2's message and the offset of the fault.
  [[nodiscard]] static Result<SplitPattern, std::string> compile(std::string_view pattern);

  struct Match {
    std::size_t start;
    std::size_t end;
  };

  // Runs the pattern with the calling thread's scratch space, looked up once for many matches.
  class Matcher {
   public:
    // The first match in `segment` at or after `from`; {npos, npos} when there is none. Only the segment is
    // seen, so lookaheads and `\z` stop at its end. Bytes that are not valid UTF-8 are never part of a match.
    Match next(std::string_view segment, std::size_t from) const;

   private:
    friend class SplitPattern;
    Matcher(const Code* code, void* scratch) : code_(code), scratch_(scratch) {}
    const Code* code_;
    void* scratch_;
  };
  Matcher matcher() const;

  // The regex's own match, never the hand-run one (tests compare the two).
  Match next_match(std::string_view segment, std::size_t from) const { return matcher().next(segment, from); }

  // Calls on_piece(std::string_view) for consecutive pieces that cover `segment` exactly: the matches, and
  // any bytes between them that no match covers (only possible with invalid UTF-8) as pieces of their own.
  // The cl100k and o200k patterns are run by hand: a fast scan where ASCII bytes decide the match
  // (ascii_split_internal.h), a scan over decoded characters for other valid UTF-8 (unicode_split_internal.h).
  template <class OnPiece>
  void split(std::string_view segment, OnPiece&& on_piece) const {
    const Matcher match = matcher();
    std::size_t pos = 0;
    while (pos < segment.size()) {
      if (ascii_ != AsciiRules::None) {
        std::size_t end = ascii_match_end(ascii_, segment, pos);
        // The class table is built on the first text beyond ASCII, so ASCII-only use never pays for it.
        if (end == 0) end = unicode_match_end(CharTable::get(), ascii_, segment, pos);
        if (end != 0) {
          on_piece(segment.substr(pos, end - pos));
          pos = end;
          continue;
        }
      }
      const Match m = match.next(segment, pos);
      if (m.start == std::string_view::npos) {
        on_piece(segment.substr(pos));
        return;
      }
      if (m.start > pos) on_piece(segment.substr(pos, m.start - pos));
      // The patterns never match empty text; should one ever do so, take one byte to keep moving.
      const std::size_t end = m.end > m.start ? m.end : m.start + 1;
      on_piece(segment.substr(m.start, end - m.start));
      pos = end;
    }
  }

 private:
  SplitPattern(std::shared_ptr<const Code> code, AsciiRules ascii) : code_(std::move(code)), ascii_(ascii) {}
  std::shared_ptr<const Code> code_;
  AsciiRules ascii_;
};

}  // namespace travik::tokenizers::tiktoken
