#pragma once
// The regular expressions a tokenizer.json names (split patterns, replacements), on PCRE2 with JIT. Every
// match runs under match and depth limits, so a hostile text ends in an error instead of running away.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizers/error.h"

namespace travik::tokenizers {

class Pattern {
 public:
  // A regular expression, or (literal = true) a plain string matched as is.
  static TokenizerResult<Pattern> compile(std::string_view source, bool literal);

  // The byte ranges of all non-overlapping matches, left to right. An empty match is skipped.
  TokenizerResult<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace travik::tokenizers
