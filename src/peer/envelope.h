#pragma once
// The peer envelopes: the seven records peers exchange, and their compact binary encoding.
//
// Layout: a record is its fields in declaration order, with no tags, padding or overall length.
//   u32, u64, lengths, counts  unsigned LEB128 varint (u32 at most 5 bytes, the rest at most 10)
//   bool                       0x00 / 0x01
//   text, bytes                varint length, then the bytes (text must be UTF-8)
//   optional X                 0x00, or 0x01 then X
//   list of X                  varint count, then the elements
//   map K to V                 varint count, then K V per entry
//   UUID                       0x10 (its length), then the 16 bytes, most significant first
// Bytes after the last field of a record are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"

namespace travik::peer {

inline constexpr std::uint32_t ENVELOPE_VERSION = 1;

// The codec's failure kinds.
enum class PeerCodecError { BufferFull, UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, BadValue };

std::string_view codec_error_text(PeerCodecError kind);

struct PeerRemoteRefDescriptor {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
  friend bool operator==(const PeerRemoteRefDescriptor&, const PeerRemoteRefDescriptor&) = default;
};

struct SubWorkflowRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::string workflow_name;
  std::vector<std::string> step_ids;
  std::string input_json;  // raw bytes
  std::optional<std::uint64_t> timeout_secs;
  friend bool operator==(const SubWorkflowRequest&, const SubWorkflowRequest&) = default;
};

struct SubWorkflowResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::map<std::string, std::string> state_json;  // values are raw bytes
  std::optional<std::string> result_json;         // raw bytes
  std::map<Uuid, PeerRemoteRefDescriptor> remote_refs;
  std::optional<std::string> error;
  friend bool operator==(const SubWorkflowResponse&, const SubWorkflowResponse&) = default;
};

struct DerefRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  Uuid ref_uuid;
  friend bool operator==(const DerefRequest&, const DerefRequest&) = default;
};

struct DerefResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::string payload;  // raw bytes
  friend bool operator==(const DerefResponse&, const DerefResponse&) = default;
};

struct ReleaseRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  Uuid ref_uuid;
  friend bool operator==(const ReleaseRequest&, const ReleaseRequest&) = default;
};

struct ReleaseResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  bool released = false;
  friend bool operator==(const ReleaseResponse&, const ReleaseResponse&) = default;
};

// Encoding into a growable buffer cannot fail; the Result keeps the codec's one failure kind in the type.
[[nodiscard]] Result<std::string, PeerCodecError> encode_envelope(const SubWorkflowRequest& record);
[[nodiscard]] Result<std::string, PeerCodecError> encode_envelope(const SubWorkflowResponse& record);
[[nodiscard]] Result<std::string, PeerCodecError> encode_envelope(const DerefRequest& record);
[[nodiscard]] Result<std::string, PeerCodecError> encode_envelope(const DerefResponse& record);
[[nodiscard]] Result<std::string, PeerCodecError> encode_envelope(const ReleaseRequest& record);
[[nodiscard]] Result<std::string, PeerCodecError> encode_envelope(const ReleaseResponse& record);

// Decodes a record of type T (one of the six above) from the front of `bytes`; the version is not checked.
template <class T>
[[nodiscard]] Result<T, PeerCodecError> decode_envelope(std::string_view bytes);
template <>
Result<SubWorkflowRequest, PeerCodecError> decode_envelope<SubWorkflowRequest>(std::string_view bytes);
template <>
Result<SubWorkflowResponse, PeerCodecError> decode_envelope<SubWorkflowResponse>(std::string_view bytes);
template <>
Result<DerefRequest, PeerCodecError> decode_envelope<DerefRequest>(std::string_view bytes);
template <>
Result<DerefResponse, PeerCodecError> decode_envelope<DerefResponse>(std::string_view bytes);
template <>
Result<ReleaseRequest, PeerCodecError> decode_envelope<ReleaseRequest>(std::string_view bytes);
template <>
Result<ReleaseResponse, PeerCodecError> decode_envelope<ReleaseResponse>(std::string_view bytes);

// Versions 0 and 1 pass; a newer one fails with "envelope version {} is newer than supported {}".
[[nodiscard]] Result<void, std::string> check_envelope_version(std::uint32_t version);

}  // namespace travik::peer
