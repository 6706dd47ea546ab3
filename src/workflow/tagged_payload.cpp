// Type-tagged payloads written and read, and the tags a snapshot records.
#include "workflow/tagged_payload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace travik::workflow {

namespace {
// Puts a type tag in front of a body, splits such a payload again, and collects the tags noted in
// a snapshot's metadata. Writer and reader share this width, so changing it makes payloads already
// written unreadable.
constexpr std::size_t kTagLengthWidth = 4;
}  // namespace

Result<std::string, std::string> write_tagged_payload(std::string_view tag, std::string_view body) {
  if (tag.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string("type tag longer than u32::MAX bytes"));
  }
  const auto length = static_cast<std::uint32_t>(tag.size());
  std::string payload;
  payload.reserve(kTagLengthWidth + tag.size() + body.size());
  // Highest byte first: a tag of 300 bytes is written as 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(length >> shift & 0xFF);
  payload += tag;
  payload += body;
  return payload;
}

Result<TaggedPayload, std::string> read_tagged_payload(std::string_view payload) {
  if (payload.size() < kTagLengthWidth) return fail(std::string("payload too short to contain type tag prefix"));
  std::uint32_t length = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and set the higher
  // bits.
  for (std::size_t i = 0; i < kTagLengthWidth; ++i) length = length << 8 | static_cast<unsigned char>(payload[i]);
  // Subtracting from the size, known to be at least 4 here, cannot wrap, whereas adding 4 to a
  // huge declared length could.
  if (payload.size() - kTagLengthWidth < length) {
    return fail(std::string("payload shorter than declared type tag length"));
  }
  return TaggedPayload{payload.substr(kTagLengthWidth, length), payload.substr(kTagLengthWidth + length)};
}

std::vector<std::string> serialized_ref_tags(const MetadataMap& metadata) {
  std::vector<std::string> tags;
  auto member = metadata.find(std::string(kSerializedRefsKey));
  if (member == metadata.end() || !member->second.is_object()) return tags;
  // A malformed record is passed over without an error, so the result may be shorter than the
  // member.
  for (const auto& [key, record] : member->second.items()) {
    if (!record.is_object()) continue;
    auto tag = record.find("type_tag");
    if (tag != record.end() && tag->is_string()) tags.push_back(tag->get<std::string>());
  }
  return tags;
}

}  // namespace travik::workflow
