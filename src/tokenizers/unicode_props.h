#pragma once
// Unicode character classes and normal forms the normalizers and pre-tokenizers rely on, through ICU.

#include <string>
#include <vector>

#include "tokenizers/normalized.h"

namespace travik::tokenizers {

bool is_whitespace(char32_t c);   // the White_Space property
bool is_control(char32_t c);      // categories Cc, Cf, Cs, Co, Cn, except tab, line feed and carriage return
bool is_punctuation(char32_t c);  // the P categories
bool is_ascii_punctuation(char32_t c);
bool is_mark_nonspacing(char32_t c);    // category Mn
bool is_cjk(char32_t c);                // the CJK ideograph blocks that get spaces around them
bool is_alphanumeric_word(char32_t c);  // letters, marks, digits, connectors: what `\w` matches

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Normalizes the characters, keeping each output character tied to the original range it came from.
std::vector<AlignedChar> normalize_aligned(const std::vector<AlignedChar>& chars, NormalForm form);
// Full lower-case mapping of one code point, without context.
void lowercase_into(char32_t c, std::u32string& out);

}  // namespace travik::tokenizers
