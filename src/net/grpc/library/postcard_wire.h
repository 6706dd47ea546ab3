#pragma once
// The peer service's one message (proto/travik/peer/v1/peer.proto: `bytes postcard_payload = 1`) in protobuf's
// wire encoding, written out here so that the library needs no protobuf runtime: a process often holds another
// copy of protobuf (grpcio-tools carries one), and two in one process meet through symbols the dynamic linker
// shares across every copy. Reads what a protobuf parser reads: the last field 1 wins, other fields are skipped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace travik::net::grpc::wire {

inline constexpr std::uint8_t PAYLOAD_TAG = 0x0A;  // field 1, length-delimited
inline constexpr int MAX_GROUP_DEPTH = 100;        // protobuf's default recursion limit

// The bytes of the varint of `value`.
inline std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes the varint of `value` at `out`; the end of what was written.
inline char* write_varint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

// The encoded size of a message holding `payload` (an empty one encodes to nothing, as proto3 leaves it out).
inline std::size_t encoded_size(std::string_view payload) {
  return payload.empty() ? 0 : 1 + varint_size(payload.size()) + payload.size();
}

// Writes the message holding `payload` at `out`, which has room for encoded_size(payload) bytes.
inline void encode_to(std::string_view payload, char* out) {
  if (payload.empty()) return;
  *out++ = static_cast<char>(PAYLOAD_TAG);
  out = write_varint(out, payload.size());
  payload.copy(out, payload.size());
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return at_ == end_; }

  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(*at_++);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool take(std::size_t size, std::string_view& out) {
    if (static_cast<std::size_t>(end_ - at_) < size) return false;
    out = std::string_view(at_, size);
    at_ += size;
    return true;
  }

  // Skips the value of a field of `wire_type` whose tag was just read (`field` for a group's end tag).
  bool skip(std::uint32_t field, std::uint32_t wire_type, int depth) {
    std::uint64_t value = 0;
    std::string_view bytes;
    switch (wire_type) {
      case 0: return varint(value);
      case 1: return take(8, bytes);
      case 2: return varint(value) && take(value, bytes);
      case 5: return take(4, bytes);
      case 3: {
        if (depth >= MAX_GROUP_DEPTH) return false;
        for (;;) {
          std::uint32_t inner_field = 0;
          std::uint32_t inner_type = 0;
          if (!tag(inner_field, inner_type)) return false;
          if (inner_type == 4) return inner_field == field;
          if (!skip(inner_field, inner_type, depth + 1)) return false;
        }
      }
      default: return false;  // an end of group outside one, or no wire type
    }
  }

  bool tag(std::uint32_t& field, std::uint32_t& wire_type) {
    std::uint64_t value = 0;
    if (!varint(value) || value > UINT32_MAX) return false;
    field = static_cast<std::uint32_t>(value >> 3);
    wire_type = static_cast<std::uint32_t>(value & 7);
    return field != 0;
  }

 private:
  const char* at_;
  const char* end_;
};

// Reads a message into `payload`; false when the bytes are not a well-formed message.
inline bool decode(std::string_view bytes, std::string& payload) {
  Reader reader(bytes);
  payload.clear();
  while (!reader.done()) {
    std::uint32_t field = 0;
    std::uint32_t wire_type = 0;
    if (!reader.tag(field, wire_type)) return false;
    if (field == 1 && wire_type == 2) {
      std::uint64_t size = 0;
      std::string_view value;
      if (!reader.varint(size) || !reader.take(size, value)) return false;
      payload.assign(value);
    } else if (!reader.skip(field, wire_type, 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace travik::net::grpc::wire
