/*
 * Turns the fingerprint texts of an entry into numbers. EntryCodes::of tries the ELID first,
 * through elid_code, then the SimHash text, and the first one that reads fixes the kind by which
 * SearchCodes::distance later compares.
 */
#include "memory/search_codes.h"

#include <optional>

#include "memory/hash/elid.h"

namespace travik::memory {

std::optional<hash::u128> elid_code(const std::string& elid) {
  // Comparing the text with itself serves as the validity test.
  if (!hash::elid_hamming_distance(elid, elid)) return std::nullopt;
  const auto bytes = hash::base32hex_decode(elid);
  if (!bytes || bytes->size() != 18) return std::nullopt;
  hash::u128 code = 0;
  // Bytes 0 and 1 are not payload; the other 16 fill the 128 bits, first byte highest.
  for (std::size_t i = 2; i < 18; ++i) code = (code << 8) | (*bytes)[i];
  return code;
}

EntryCodes EntryCodes::of(const StoredEntry& entry) {
  EntryCodes codes;
  // Set for every kind, because a text-only search compares it whatever the kind is.
  codes.text_simhash = entry.text_simhash;
  if (entry.elid) {
    if (auto payload = elid_code(*entry.elid)) {
      codes.kind = CodeKind::Elid;
      codes.code = *payload;
      return codes;
    }
  }
  // An ELID still present here did not read.
  if (entry.simhash_hex || entry.elid) {
    auto simhash =
        entry.simhash_hex && !entry.simhash_hex->empty() ? hash::parse_simhash_hex(*entry.simhash_hex) : std::nullopt;
    codes.kind = simhash ? CodeKind::Simhash : CodeKind::Zero;
    codes.code = simhash.value_or(0);
    return codes;
  }
  codes.kind = CodeKind::Text;
  return codes;
}

SearchCodes SearchCodes::for_text(std::uint64_t text_simhash) {
  SearchCodes codes;
  codes.text_only = true;
  codes.text_simhash = text_simhash;
  return codes;
}

}  // namespace travik::memory
