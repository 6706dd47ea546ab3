// The peer binary encoding: writers into one growable buffer and a reader that stops at the first fault.
#include "peer/envelope.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace travik::peer {

// The switch has no default, so a compiler can warn when a new kind lacks a text. The empty text
// after it serves values outside the enumerators.
std::string_view codec_error_text(PeerCodecError kind) {
  switch (kind) {
    case PeerCodecError::BufferFull: return "The serialize buffer is full";
    case PeerCodecError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case PeerCodecError::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case PeerCodecError::BadBool: return "Found a bool that wasn't 0 or 1";
    case PeerCodecError::BadUtf8: return "Tried to parse invalid utf-8";
    case PeerCodecError::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case PeerCodecError::BadValue: return "Serde Deserialization Error";
  }
  return "";
}

Result<void, std::string> check_envelope_version(std::uint32_t version) {
  // Only a newer version is refused. Decoding does not call this, so whoever decodes a record has
  // to make the check.
  if (version > ENVELOPE_VERSION)
    return fail(fmt::format("envelope version {} is newer than supported {}", version, ENVELOPE_VERSION));
  return {};
}

namespace {

// Never reserve more than this much element storage up front: a declared count is only a claim.
constexpr std::size_t kMaxReserveBytes = 1u << 20;

// Appends fields to one string. No names or tags are written, so the order of calls is the format,
// and each call needs its counterpart at the same place in the decoder.
class Writer {
 public:
  // Writes seven bits per byte, lowest first, with the high bit set on each byte but the last. For
  // 300 the first byte is 0x2C with the high bit, 0xAC; 300 >> 7 leaves 2, so the second is 0x02.
  // Zero skips the loop and still takes one byte.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  void boolean(bool value) { out_.push_back(value ? '\x01' : '\x00'); }
  // Also used for text: the length counts bytes, not characters, and UTF-8 is not checked on this
  // side, so invalid text is first noticed by Reader::text.
  void bytes(std::string_view value) {
    varint(value.size());
    out_.append(value);
  }
  void uuid(const Uuid& value) {
    varint(16);
    out_.append(reinterpret_cast<const char*>(value.bytes().data()), 16);
  }
  template <class T, class F>
  void optional(const std::optional<T>& value, F&& write) {
    if (!value) {
      out_.push_back('\x00');
      return;
    }
    out_.push_back('\x01');
    write(*value);
  }
  void descriptor(const PeerRemoteRefDescriptor& d) {
    bytes(d.origin_node_id);
    bytes(d.type_tag);
    varint(d.created_at_epoch_ms);
  }
  // Moves the buffer out, so this has to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Walks the input once from front to back. pos_ does not pass in_.size(), because each read checks
// what is left before it advances; the subtractions in_.size() - pos_ depend on that, as they
// would otherwise wrap to a huge number.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Reads at most max_bytes bytes; last_byte_max bounds the final one so that the value fits its
  // type. A u32 gets 28 bits from four bytes, which leaves 4 bits, hence 0x0F. A u64 gets 63 bits
  // from nine, which leaves 1 bit, hence 0x01. Both limits are below 0x80, so a continuation bit
  // in the final byte fails too. Longer forms of small numbers are accepted: 0x80 0x00 reads as 0.
  Result<std::uint64_t, PeerCodecError> varint(int max_bytes, unsigned last_byte_max) {
    std::uint64_t value = 0;
    for (int index = 0; index < max_bytes; ++index) {
      if (pos_ >= in_.size()) return fail(PeerCodecError::UnexpectedEnd);
      auto byte = static_cast<std::uint8_t>(in_[pos_++]);
      if (index == max_bytes - 1) {
        if (byte > last_byte_max) return fail(PeerCodecError::BadVarint);
      }
      // The cast comes before the shift because the shift reaches 63 for the tenth byte, more than
      // an int can hold.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
      if ((byte & 0x80) == 0) return value;
    }
    return fail(PeerCodecError::BadVarint);
  }
  Result<std::uint32_t, PeerCodecError> u32() {
    auto v = varint(5, 0x0F);
    if (!v) return fail(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  Result<std::uint64_t, PeerCodecError> u64() { return varint(10, 0x01); }
  Result<bool, PeerCodecError> boolean() {
    if (pos_ >= in_.size()) return fail(PeerCodecError::UnexpectedEnd);
    auto byte = in_[pos_++];
    if (byte == 0) return false;
    if (byte == 1) return true;
    return fail(PeerCodecError::BadBool);
  }
  Result<std::string, PeerCodecError> bytes() {
    auto len = u64();
    if (!len) return fail(len.error());
    // Compares the length with what is left instead of adding it to pos_, since a length near the
    // 64-bit maximum would wrap the sum and pass. The check also comes before the copy, so a false
    // length allocates nothing.
    if (*len > in_.size() - pos_) return fail(PeerCodecError::UnexpectedEnd);
    std::string out(in_.substr(pos_, *len));
    pos_ += *len;
    return out;
  }
  Result<std::string, PeerCodecError> text() {
    auto out = bytes();
    if (out && !valid_utf8(*out)) return fail(PeerCodecError::BadUtf8);
    return out;
  }
  Result<Uuid, PeerCodecError> uuid() {
    auto len = u64();
    if (!len) return fail(len.error());
    // The order of the two checks decides the error. A length of 200 with 20 bytes left is
    // UnexpectedEnd; a length of 4 with 20 bytes left is BadValue.
    if (*len > in_.size() - pos_) return fail(PeerCodecError::UnexpectedEnd);
    if (*len != 16) return fail(PeerCodecError::BadValue);
    std::array<std::uint8_t, 16> raw{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(in_.data() + pos_), 16, raw.begin());
    pos_ += 16;
    return Uuid(raw);
  }
  // The option tag: false for absent.
  Result<bool, PeerCodecError> option_tag() {
    if (pos_ >= in_.size()) return fail(PeerCodecError::UnexpectedEnd);
    auto byte = in_[pos_++];
    if (byte == 0) return false;
    if (byte == 1) return true;
    return fail(PeerCodecError::BadOption);
  }
  // Room to reserve for `count` elements of `element_size` bytes, by the rule that a claim larger than
  // the remaining input reserves nothing.
  std::size_t reserve_for(std::uint64_t count, std::size_t element_size) const {
    // Each element takes at least one byte of input, so a count above the bytes left cannot be
    // met. Decoding still goes on and fails with UnexpectedEnd when the input runs out.
    if (count > in_.size() - pos_) return 0;
    // Caps the storage, not the count: with elements of 32 bytes at most 32768 are reserved, and a
    // longer list grows as it is read.
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveBytes / element_size));
  }
  // Reads the three fields in the order Writer::descriptor writes them.
  Result<PeerRemoteRefDescriptor, PeerCodecError> descriptor() {
    PeerRemoteRefDescriptor d;
    auto origin = text();
    if (!origin) return fail(origin.error());
    auto tag = text();
    if (!tag) return fail(tag.error());
    auto at = u64();
    if (!at) return fail(at.error());
    d.origin_node_id = std::move(*origin);
    d.type_tag = std::move(*tag);
    d.created_at_epoch_ms = *at;
    return d;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Declares var in the enclosing scope and returns from the calling function on failure. The value
// is still wrapped, hence the *var at each use. It expands to several statements, so it needs a
// braced block around it and a new name within each scope.
#define PEER_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return fail(std::move(var.error()));

}  // namespace

// The field order here must match decode_envelope for the same record. The count goes before the
// ids because the reader has no other way to tell where the list ends.
Result<std::string, PeerCodecError> encode_envelope(const SubWorkflowRequest& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.bytes(r.workflow_name);
  w.varint(r.step_ids.size());
  for (const auto& id : r.step_ids) w.bytes(id);
  w.bytes(r.input_json);
  w.optional(r.timeout_secs, [&](std::uint64_t v) { w.varint(v); });
  return w.take();
}

Result<std::string, PeerCodecError> encode_envelope(const SubWorkflowResponse& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.varint(r.state_json.size());
  // The map is walked in key order, so equal records give equal bytes. The same holds for
  // remote_refs below.
  for (const auto& [key, value] : r.state_json) {
    w.bytes(key);
    w.bytes(value);
  }
  w.optional(r.result_json, [&](const std::string& v) { w.bytes(v); });
  w.varint(r.remote_refs.size());
  for (const auto& [key, descriptor] : r.remote_refs) {
    w.uuid(key);
    w.descriptor(descriptor);
  }
  w.optional(r.error, [&](const std::string& v) { w.bytes(v); });
  return w.take();
}

Result<std::string, PeerCodecError> encode_envelope(const DerefRequest& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.uuid(r.ref_uuid);
  return w.take();
}

Result<std::string, PeerCodecError> encode_envelope(const DerefResponse& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.bytes(r.payload);
  return w.take();
}

Result<std::string, PeerCodecError> encode_envelope(const ReleaseRequest& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.uuid(r.ref_uuid);
  return w.take();
}

Result<std::string, PeerCodecError> encode_envelope(const ReleaseResponse& r) {
  Writer w;
  w.varint(r.envelope_version);
  w.boolean(r.released);
  return w.take();
}

// Reads the fields in the order encode_envelope writes them and returns the first fault, so a
// caller gets a whole record or none.
template <>
Result<SubWorkflowRequest, PeerCodecError> decode_envelope<SubWorkflowRequest>(std::string_view bytes) {
  Reader r(bytes);
  SubWorkflowRequest out;
  PEER_TRY(version, r.u32());
  out.envelope_version = *version;
  PEER_TRY(name, r.text());
  out.workflow_name = std::move(*name);
  PEER_TRY(count, r.u64());
  out.step_ids.reserve(r.reserve_for(*count, sizeof(std::string)));
  // A false count cannot keep this loop running: each id uses up at least its length byte, so the
  // input ends first.
  for (std::uint64_t k = 0; k < *count; ++k) {
    PEER_TRY(id, r.text());
    out.step_ids.push_back(std::move(*id));
  }
  // Read as bytes, not text, so input_json may hold invalid UTF-8 here.
  PEER_TRY(input, r.bytes());
  out.input_json = std::move(*input);
  PEER_TRY(has_timeout, r.option_tag());
  if (*has_timeout) {
    PEER_TRY(timeout, r.u64());
    out.timeout_secs = *timeout;
  }
  return out;
}

template <>
Result<SubWorkflowResponse, PeerCodecError> decode_envelope<SubWorkflowResponse>(std::string_view bytes) {
  Reader r(bytes);
  SubWorkflowResponse out;
  PEER_TRY(version, r.u32());
  out.envelope_version = *version;
  PEER_TRY(state_count, r.u64());
  for (std::uint64_t k = 0; k < *state_count; ++k) {
    PEER_TRY(key, r.text());
    PEER_TRY(value, r.bytes());
    // When a key occurs twice the later entry replaces the earlier one, so the map can end up
    // smaller than the declared count.
    out.state_json.insert_or_assign(std::move(*key), std::move(*value));
  }
  PEER_TRY(has_result, r.option_tag());
  if (*has_result) {
    PEER_TRY(result, r.bytes());
    out.result_json = std::move(*result);
  }
  PEER_TRY(ref_count, r.u64());
  for (std::uint64_t k = 0; k < *ref_count; ++k) {
    PEER_TRY(key, r.uuid());
    PEER_TRY(descriptor, r.descriptor());
    out.remote_refs.insert_or_assign(*key, std::move(*descriptor));
  }
  // The error is read last and through text(), so it must be UTF-8, unlike the raw result above.
  PEER_TRY(has_error, r.option_tag());
  if (*has_error) {
    PEER_TRY(error, r.text());
    out.error = std::move(*error);
  }
  return out;
}

template <>
Result<DerefRequest, PeerCodecError> decode_envelope<DerefRequest>(std::string_view bytes) {
  Reader r(bytes);
  PEER_TRY(version, r.u32());
  PEER_TRY(key, r.uuid());
  // The braces fill the members by position, so reordering the fields of DerefRequest would break
  // this line.
  return DerefRequest{*version, *key};
}

template <>
Result<DerefResponse, PeerCodecError> decode_envelope<DerefResponse>(std::string_view bytes) {
  Reader r(bytes);
  PEER_TRY(version, r.u32());
  PEER_TRY(payload, r.bytes());
  return DerefResponse{*version, std::move(*payload)};
}

template <>
Result<ReleaseRequest, PeerCodecError> decode_envelope<ReleaseRequest>(std::string_view bytes) {
  Reader r(bytes);
  PEER_TRY(version, r.u32());
  PEER_TRY(key, r.uuid());
  return ReleaseRequest{*version, *key};
}

template <>
Result<ReleaseResponse, PeerCodecError> decode_envelope<ReleaseResponse>(std::string_view bytes) {
  Reader r(bytes);
  PEER_TRY(version, r.u32());
  // Any byte other than 0 or 1 fails with BadBool instead of counting as true.
  PEER_TRY(released, r.boolean());
  return ReleaseResponse{*version, *released};
}

}  // namespace travik::peer
