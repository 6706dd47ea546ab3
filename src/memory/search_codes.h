#pragma once
// The fingerprints a search scores entries by, as numbers: the query's codes (SearchCodes) and each stored
// entry's (EntryCodes). A score is 1 - d / 128 for an integer distance d in [0, 128] (a text SimHash distance
// counts twice, so 1 - d / 64 is the same double), which lets a backend that keeps EntryCodes in memory rank a
// million entries by a scan of 16-byte codes with the very scores, order and ties of the scoring by text.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/hash/simhash.h"
#include "memory/stored_entry.h"

namespace travik::memory {

// How a stored entry is scored against an embedding query, fixed by which of its fingerprints read.
enum class CodeKind : std::uint8_t {
  Elid,     // a valid ELID: its payload against the query's ELID payload
  Simhash,  // no valid ELID but a readable SimHash text: against the query's SimHash
  Zero,     // an unreadable ELID with no SimHash, or an empty or unreadable SimHash: score 0
  Text,     // neither: the text SimHashes
};

struct EntryCodes {
  hash::u128 code = 0;  // the ELID payload or the SimHash, per kind
  std::uint64_t text_simhash = 0;
  CodeKind kind = CodeKind::Text;

  static EntryCodes of(const StoredEntry& entry);
};

// The 128 payload bits of an ELID that compares; none for one that would fail to.
std::optional<hash::u128> elid_code(const std::string& elid);

struct SearchCodes {
  // Embedding searches score by kind; text searches score every entry by its text SimHash.
  bool text_only = false;
  hash::u128 elid = 0;     // payload of the query's ELID
  hash::u128 simhash = 0;  // the query's SimHash as its text reads back
  std::uint64_t text_simhash = 0;
  std::vector<std::string> bands;  // the query's bands; empty for a text search

  static SearchCodes for_text(std::uint64_t text_simhash);

  // Distance in [0, 128].
  std::uint32_t distance(CodeKind kind, hash::u128 code, std::uint64_t entry_text_simhash) const {
    if (text_only || kind == CodeKind::Text) {
      return 2 * static_cast<std::uint32_t>(std::popcount(text_simhash ^ entry_text_simhash));
    }
    switch (kind) {
      case CodeKind::Elid: return code_distance(elid ^ code);
      case CodeKind::Simhash: return code_distance(simhash ^ code);
      case CodeKind::Zero:
      case CodeKind::Text: break;
    }
    return 128;
  }
  std::uint32_t distance(const EntryCodes& entry) const { return distance(entry.kind, entry.code, entry.text_simhash); }

  // The score of an entry read from its texts (backends that keep no codes).
  double score(const StoredEntry& entry) const { return score_of_distance(distance(EntryCodes::of(entry))); }

  static double score_of_distance(std::uint32_t distance) { return 1.0 - static_cast<double>(distance) / 128.0; }

 private:
  static std::uint32_t code_distance(hash::u128 diff) {
    return static_cast<std::uint32_t>(std::popcount(static_cast<std::uint64_t>(diff)) +
                                      std::popcount(static_cast<std::uint64_t>(diff >> 64)));
  }
};

}  // namespace travik::memory
