/*
 * Lower-cases UTF-8 text, byte by byte when it is all ASCII and through ICU otherwise.
 */
#include "base/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace travik {

std::string to_lower_unicode(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {  // the common case needs no ICU round trip
    out.reserve(utf8.size());
    for (char c : utf8) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
  return out;
}

}  // namespace travik
