/*
 * Maps StoredEntry to and from its JSON text. Writing and reading both rest on the one field table
 * in json_spec, so the two directions agree on the keys.
 */
#include "memory/stored_entry.h"

#include "base/json/record.h"

namespace travik::memory {

// The table is built once, on the first call, which C++ makes safe between threads. Its order is
// the key order of the stored text, and renaming a key here changes the format of entries already
// stored under the old name.
const json::RecordSpec& StoredEntry::json_spec() {
  static const json::RecordSpec spec("struct StoredEntry", {
                                                               json::field<&StoredEntry::id>("id"),
                                                               json::field<&StoredEntry::text>("text"),
                                                               json::field<&StoredEntry::elid>("elid"),
                                                               json::field<&StoredEntry::simhash_hex>("simhash_hex"),
                                                               json::field<&StoredEntry::text_simhash>("text_simhash"),
                                                               json::field<&StoredEntry::bands>("bands"),
                                                               json::field<&StoredEntry::metadata>("metadata"),
                                                           });
  return spec;
}

std::string StoredEntry::to_json() const {
  auto text = json::to_json_text(*this);
  // Every field has a JSON form; NaN cannot enter a Json value read or built by this library.
  return text ? std::move(*text) : std::string();
}

Result<StoredEntry, MemoryError> StoredEntry::from_json(std::string_view text) {
  // The reader's own error type stops here; callers see only MemoryError.
  auto entry = json::from_json_text<StoredEntry>(text);
  if (!entry) return fail(MemoryError::serialization(entry.error().display()));
  return std::move(*entry);
}

}  // namespace travik::memory
