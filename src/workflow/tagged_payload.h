#pragma once
// Serialized session references in a snapshot: the type-tagged payload of one reference and the tags the
// snapshot's metadata records.
//
// Payload layout (integers big-endian): 4 bytes tag length N, N bytes type tag (UTF-8, no terminator), then
// the body. No version, no body length, no checksum.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/snapshot.h"

namespace travik::workflow {

// The metadata member holding one record ({"type_tag", "data"}) per serialized reference, by key.
inline constexpr std::string_view kSerializedRefsKey = "__travik_serialized_session_refs";

struct TaggedPayload {
  std::string_view tag;
  std::string_view body;
};

// Fails with "type tag longer than u32::MAX bytes".
[[nodiscard]] Result<std::string, std::string> write_tagged_payload(std::string_view tag, std::string_view body);
// Views into `payload`. Fails with "payload too short to contain type tag prefix" or "payload shorter than
// declared type tag length"; the tag's text is not checked.
[[nodiscard]] Result<TaggedPayload, std::string> read_tagged_payload(std::string_view payload);

// The type tags of the metadata's serialized-reference records, in key order; records of another shape
// are skipped.
[[nodiscard]] std::vector<std::string> serialized_ref_tags(const MetadataMap& metadata);

}  // namespace travik::workflow
