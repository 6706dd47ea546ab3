#pragma once
// The records every part of the memory exchanges: StoredEntry (what a backend keeps, with its
// fingerprints), MemoryEntry (what a caller adds) and MemoryResult (one search hit).
//
// StoredEntry's JSON text is a stored format (a JSON-lines line, a Valkey value): compact, the keys
// "id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata" always written in that order,
// absent options as null, metadata objects with sorted keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "memory/memory_error.h"

namespace travik::memory {

struct StoredEntry {
  std::string id;
  std::string text;
  std::optional<std::string> elid;
  std::optional<std::string> simhash_hex;
  std::uint64_t text_simhash = 0;
  std::vector<std::string> bands;
  BoxedJson metadata;

  static const json::RecordSpec& json_spec();
  std::string to_json() const;  // never fails
  // A reader failure as MemoryError::serialization with the reader's text (and its position).
  [[nodiscard]] static Result<StoredEntry, MemoryError> from_json(std::string_view text);
};

struct MemoryEntry {
  std::string id;  // empty: the store generates one
  std::string text;
  BoxedJson metadata;
};

struct MemoryResult {
  std::string id;
  std::string text;
  double score = 0.0;
  BoxedJson metadata;
};

}  // namespace travik::memory
