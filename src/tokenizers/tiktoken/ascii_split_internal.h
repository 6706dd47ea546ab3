#pragma once
// The cl100k and o200k split patterns run by hand where the text is ASCII: most pieces of prose and code are
// decided by ASCII bytes alone, and a hand-written scan finds them many times faster than the regex engine.
// Wherever a byte of 0x80 or more would take part in deciding a match (a letter, digit or space outside ASCII
// may continue a run, a case-insensitive letter may fold to one), the scan gives up and the regex decides.
#include <cstddef>
#include <string_view>

namespace travik::tokenizers::tiktoken {

enum class AsciiRules : unsigned char { None, Cl100k, O200k };

// The rules that give exactly the pattern's matches on ASCII text; None for any other pattern.
AsciiRules ascii_rules_for(std::string_view pattern);

// The end of the pattern's first match in `segment` at or after `pos` (pos < segment.size()), when ASCII bytes
// alone decide it (the match then starts at `pos`); 0 when the regex must decide.
std::size_t ascii_match_end(AsciiRules rules, std::string_view segment, std::size_t pos);

}  // namespace travik::tokenizers::tiktoken
