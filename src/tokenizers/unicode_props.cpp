/*
 * Classifies single code points by ICU properties, general categories or fixed ranges, and
 * rewrites text by normalization or lower-casing. normalize_aligned cuts its input where ICU
 * reports that a character cannot interact with what precedes it, and normalize_segment converts
 * each longer or non-ASCII piece through UTF-16 and back. Output characters take their spans from
 * input characters of the same segment, so alignment stays local to it. No function keeps state
 * between calls.
 */
#include "tokenizers/unicode_props.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace travik::tokenizers {

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_control(char32_t c) {
  // These three have category Cc, so they must be let through before the switch would report them
  // as control.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: return true;
    default: return false;
  }
}

bool is_punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION: return true;
    default: return false;
  }
}

bool is_ascii_punctuation(char32_t c) {
  // Includes symbols such as `$` (36), `+` (43) and `^` (94), which Unicode files under the S
  // categories and is_punctuation therefore rejects.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool is_mark_nonspacing(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_alphanumeric_word(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  if (c == '_') return true;
  // The zero-width joiner and non-joiner have category Cf, so neither the alphabetic property nor
  // the mask below would accept them.
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC) || u_hasBinaryProperty(ch, UCHAR_JOIN_CONTROL)) return true;
  const auto mask = U_GET_GC_MASK(ch);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

namespace {

const icu::Normalizer2* instance(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  switch (form) {
    case NormalForm::NFC: return icu::Normalizer2::getNFCInstance(status);
    case NormalForm::NFD: return icu::Normalizer2::getNFDInstance(status);
    case NormalForm::NFKC: return icu::Normalizer2::getNFKCInstance(status);
    case NormalForm::NFKD: return icu::Normalizer2::getNFKDInstance(status);
  }
  return nullptr;
}

// Normalizes one segment (characters between two normalization boundaries) as a whole.
void normalize_segment(const icu::Normalizer2& n, const std::vector<AlignedChar>& in, std::size_t begin,
                       std::size_t end, std::vector<AlignedChar>& out) {
  icu::UnicodeString source;
  for (std::size_t i = begin; i < end; ++i) source.append(static_cast<UChar32>(in[i].c));
  UErrorCode status = U_ZERO_ERROR;
  if (n.isNormalized(source, status) && U_SUCCESS(status)) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(begin),
               in.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
  // ICU calls return at once when handed a failed status, so a failure in the check above must be
  // cleared first.
  status = U_ZERO_ERROR;
  icu::UnicodeString result = n.normalize(source, status);
  if (U_FAILURE(status)) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(begin),
               in.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
  // Decoded to code points because a character above U+FFFF takes two UTF-16 units, and the counts
  // compared below are in characters.
  std::vector<char32_t> produced;
  for (int32_t i = 0; i < result.length();) {
    const UChar32 c = result.char32At(i);
    produced.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  if (produced.size() == end - begin) {  // one for one: each keeps its own range
    for (std::size_t k = 0; k < produced.size(); ++k) out.push_back({produced[k], in[begin + k].span});
    return;
  }
  // One character that expands gives its whole range to each result: U+FB01 under NFKC becomes `f`
  // and `i`, both with the span of the ligature.
  if (end - begin == 1) {
    for (char32_t c : produced) out.push_back({c, in[begin].span});
    return;
  }
  // Several characters composed or expanded: output k stands for input k (the last input for the extra
  // ones); the inputs left over when fewer come out count as removed.
  const std::size_t count = end - begin;
  // With `e` and U+0301 under NFC, one character comes out and takes the span of `e` alone. With
  // two in and three out, the third has k = 2, capped to 1, and shares the second input's span.
  for (std::size_t k = 0; k < produced.size(); ++k)
    out.push_back({produced[k], in[begin + std::min(k, count - 1)].span});
}

}  // namespace

std::vector<AlignedChar> normalize_aligned(const std::vector<AlignedChar>& chars, NormalForm form) {
  const icu::Normalizer2* n = instance(form);
  if (n == nullptr) return chars;
  std::vector<AlignedChar> out;
  out.reserve(chars.size() + 8);
  std::size_t begin = 0;
  // Runs one step past the last character to flush the final segment; the size test comes first so
  // that chars[i] is not read there.
  for (std::size_t i = 1; i <= chars.size(); ++i) {
    if (i == chars.size() || n->hasBoundaryBefore(static_cast<UChar32>(chars[i].c))) {
      // A lone ASCII character is the same in all four forms, so ICU is skipped.
      if (i - begin == 1 && chars[begin].c < 0x80) {
        out.push_back(chars[begin]);
      } else if (begin < i) {
        normalize_segment(*n, chars, begin, i, out);
      }
      begin = i;
    }
  }
  return out;
}

void lowercase_into(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  // The result can be longer than the input: U+0130 becomes `i` followed by U+0307.
  for (int32_t i = 0; i < s.length();) {
    const UChar32 ch = s.char32At(i);
    out.push_back(static_cast<char32_t>(ch));
    i += U16_LENGTH(ch);
  }
}

}  // namespace travik::tokenizers
