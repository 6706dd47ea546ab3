#pragma once
// The cl100k and o200k split patterns run by hand on any valid UTF-8, alternative by alternative, with the
// character classes read from the regex engine (char_table_internal.h). Text in scripts beyond ASCII (CJK,
// Cyrillic, accented Latin) is split here instead of by the regex. Where bytes that are not valid UTF-8 would
// take part in deciding a match, or after an apostrophe a letter outside ASCII might fold to one of the
// contractions' letters, the scan gives up and the regex decides.
#include <cstddef>
#include <string_view>

#include "tokenizers/tiktoken/ascii_split_internal.h"
#include "tokenizers/tiktoken/char_table_internal.h"

namespace travik::tokenizers::tiktoken {

// The end of the pattern's first match in `segment` at or after `pos` (pos < segment.size()), when it is
// decided without the regex (the match then starts at `pos`); 0 when the regex must decide.
std::size_t unicode_match_end(const CharTable& table, AsciiRules rules, std::string_view segment, std::size_t pos);

}  // namespace travik::tokenizers::tiktoken
