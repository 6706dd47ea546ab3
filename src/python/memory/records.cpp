// The Python memory records: StoredEntry and MemoryEntry (value holders for user code) and MemoryResult
// (made only by searches). Immutable; every getter builds a new Python value.
#include "python/memory/records.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/debug_text.h"
#include "base/utf8_chars.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/bridge/to_py.h"
#include "python/convert/json_value.h"

namespace travik::python::memory {

namespace nb = nanobind;
using travik::memory::MemoryEntry;
using travik::memory::MemoryResult;
using travik::memory::StoredEntry;

// Turns a core memory error into the Python MemoryError. The header declares it noreturn, and
// callers such as compute_elid_similarity read their result right after calling it on failure, so
// every path through here must throw.
void raise_memory_error(const travik::memory::MemoryError& error) {
  bridge::raise_family_error("MemoryError", error.display());
}

// All three record classes reach their metadata through this conversion. Each call converts the
// boxed JSON again, so a caller who edits the returned dict does not change the record, and
// reading the attribute twice costs two conversions.
nb::object metadata_to_py(const BoxedJson& metadata) { return convert::json_to_plain_py(metadata.get()); }

namespace {

// The first `max_bytes` bytes and "...", cut back to a character boundary; shorter texts whole.
std::string shortened(std::string_view text, std::size_t max_bytes) {
  // The limit counts bytes, not characters, and a text of exactly max_bytes is returned without
  // dots.
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of the limit, so the result can be up to max_bytes + 3 bytes long. With a
  // limit of 40, a text of 39 ASCII letters and then a two-byte character has 41 bytes; a cut at
  // 40 would split that character, so 39 bytes are kept and the result has 42.
  return std::string(utf8_first_bytes(text, max_bytes)) + "...";
}

// An entry id: None for one generated when the entry is added (held as the empty id).
std::string id_arg(nb::handle value, const char* name) { return bridge::arg_opt_str(value, name).value_or(""); }

// One getter body for the three records; it works for any type with a metadata member and is
// instantiated by name, as in metadata_of<StoredEntry>.
nb::object metadata_of(const auto& record) { return metadata_to_py(record.metadata); }

// The first line up to the two dashes is CPython's text signature convention: it has to start with
// the class name and stay ahead of the prose. It is plain text that nothing checks against the
// init call, so a changed argument or default must be edited in both places.
const char* const kStoredEntryDoc =
    "StoredEntry(*, id, text, text_simhash=0, elid=None, simhash_hex=None, bands=..., metadata=None)\n--\n\n"
    "An entry as persisted in a backend, including ELID and LSH band data.\n\n"
    "This is the shape the backends persist: the text, its fingerprints and the user metadata.\n\n"
    "Example:\n"
    "    >>> entry = StoredEntry(id=\"doc1\", text=\"Paris is the capital of France\",\n"
    "    ...                     text_simhash=12345, bands=[\"0abc123\", \"0def456\"],\n"
    "    ...                     metadata={\"source\": \"wiki\"})\n"
    "    >>> entry.id\n"
    "    'doc1'";

void register_stored_entry(nb::module_& m) {
  bridge::RecordClass<PyStoredEntry> cls(m, "StoredEntry", kStoredEntryDoc);
  // The member list and the nb::arg list are matched by position, so a new field goes to the same
  // place in both. Callers pass keywords only, which leaves that order free to change without
  // affecting them. The default for bands is an empty tuple, one object shared by all calls, which
  // is harmless because a tuple cannot be modified.
  cls.init<&StoredEntry::id, &StoredEntry::text, &StoredEntry::text_simhash, &StoredEntry::elid,
           &StoredEntry::simhash_hex, bridge::Converted<&StoredEntry::bands, &bridge::arg_str_list>{},
           &StoredEntry::metadata>(nb::kw_only(), nb::arg("id").none(), nb::arg("text").none(),
                                   nb::arg("text_simhash").none() = 0, nb::arg("elid").none() = nb::none(),
                                   nb::arg("simhash_hex").none() = nb::none(), nb::arg("bands").none() = nb::tuple(),
                                   nb::arg("metadata").none() = nb::none());
  cls.field<&StoredEntry::id>("id", "Unique identifier for this entry.")
      .field<&StoredEntry::text>("text", "The original text content.")
      .field<&StoredEntry::elid>("elid", "ELID-encoded embedding string (None when running in local-only mode).")
      .field<&StoredEntry::simhash_hex>("simhash_hex", "128-bit `SimHash` of the embedding, as a 32-char hex string.")
      .getter(
          "text_simhash", [](const StoredEntry& e) -> nb::object { return bridge::to_py(e.text_simhash); },
          "String-level `SimHash` of the raw text (always available, for local search).")
      .field<&StoredEntry::bands>("bands", "LSH band strings derived from the embedding `SimHash`.")
      .getter("metadata", &metadata_of<StoredEntry>, "Arbitrary user metadata (returned as a Python dict / value).")
      .repr([](const StoredEntry& e) {
        // The text is cut to 40 bytes and bands appear as a count, which keeps the line short for
        // long entries. Quotes inside id or text are not escaped here.
        return fmt::format("StoredEntry(id='{}', text='{}', text_simhash={}, bands={} entries)", e.id,
                           shortened(e.text, 40), e.text_simhash, e.bands.size());
      });
}

// Has no signature line, unlike the other two docs, in keeping with a class that gets no init
// below.
const char* const kMemoryResultDoc =
    "A single search result from a Memory search.\n\n"
    "Example:\n"
    "    >>> results = await memory.search(\"capital of France\", limit=5)\n"
    "    >>> results[0].id\n"
    "    'doc1'\n"
    "    >>> results[0].text\n"
    "    'Paris is the capital of France'\n"
    "    >>> results[0].score\n"
    "    0.85";

void register_memory_result(nb::module_& m) {
  bridge::RecordClass<PyMemoryResult> cls(m, "MemoryResult", kMemoryResultDoc);
  cls.field<&MemoryResult::id>("id", "The entry's unique identifier.")
      .field<&MemoryResult::text>("text", "The original text content.")
      .field<&MemoryResult::score>("score", "Similarity score in [0.0, 1.0], higher means more similar.")
      .getter("metadata", &metadata_of<MemoryResult>, "Arbitrary user metadata (returned as a Python dict/value).")
      .repr([](const MemoryResult& r) {
        // The score is rounded to four decimals for display only: 0.85 prints as 0.8500, while the
        // score attribute keeps the full value.
        return fmt::format("MemoryResult(id='{}', score={:.4f}, text='{}')", r.id, r.score, shortened(r.text, 50));
      });
}

const char* const kMemoryEntryDoc =
    "MemoryEntry(*, text, id=None, metadata=None)\n--\n\n"
    "A lightweight input record for adding entries to a [`Memory`] store.\n\n"
    "Args:\n"
    "    text: The text content to store.\n"
    "    id: Optional identifier; one is generated when the entry is added if omitted.\n"
    "    metadata: Optional arbitrary user metadata (any JSON-serializable Python value).\n\n"
    "Example:\n"
    "    >>> entry = MemoryEntry(text=\"Paris is the capital of France\", id=\"doc1\",\n"
    "    ...                     metadata={\"source\": \"wiki\"})";

void register_memory_entry(nb::module_& m) {
  bridge::RecordClass<PyMemoryEntry> cls(m, "MemoryEntry", kMemoryEntryDoc);
  // Only text is required. The id goes through id_arg, so an omitted id, None and an explicit
  // empty string all end up as the same empty id, and reading it back gives an empty string rather
  // than None.
  cls.init<&MemoryEntry::text, bridge::Converted<&MemoryEntry::id, &id_arg>{}, &MemoryEntry::metadata>(
      nb::kw_only(), nb::arg("text").none(), nb::arg("id").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.field<&MemoryEntry::text>("text", "The text content stored under this entry.")
      .field<&MemoryEntry::id>("id", "The entry id. Empty string when one will be generated server-side.")
      .getter("metadata", &metadata_of<MemoryEntry>, "User metadata associated with this entry.")
      .repr([](const MemoryEntry& e) {
        // An empty id means none was chosen, so it is left out instead of being shown as an empty
        // pair of quotes. Unlike the other two records, the text is quoted by debug_quoted and
        // printed in full.
        if (e.id.empty()) return fmt::format("MemoryEntry(text={})", debug_quoted(e.text));
        return fmt::format("MemoryEntry(id={}, text={})", debug_quoted(e.id), debug_quoted(e.text));
      });
}

}  // namespace

// None of the three registrations uses another's class, so their order does not matter.
void register_memory_records(nb::module_& m) {
  register_stored_entry(m);
  register_memory_result(m);
  register_memory_entry(m);
}

}  // namespace travik::python::memory
