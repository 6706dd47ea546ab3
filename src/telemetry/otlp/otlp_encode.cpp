// Protobuf wire encoding of the trace export request: varints, fixed64 and length-delimited fields only.
#include "telemetry/otlp/otlp_span.h"

#include <bit>
#include <cstring>

namespace travik::telemetry::otlp {
namespace {

// Builds the bytes of a trace export request by hand, without generated protobuf classes. The
// small writers append a tag and a value to a string; any_value(), key_value() and span() each
// return the body of one message, without its own length. encode_export_request() nests these
// bodies from the inside out, because a nested message is preceded by its length and so must be
// complete before its parent can take it.
enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// AC 02.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 1 with a length-delimited value gives 1 << 3 | 2, the single byte 0A; field numbers from
// 16 on need a longer tag.
void tag(std::string& out, std::uint32_t field, WireType type) { varint(out, (std::uint64_t{field} << 3) | type); }

void bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  tag(out, field, kLengthDelimited);
  varint(out, bytes.size());
  out.append(bytes);
}

void varint_field(std::string& out, std::uint32_t field, std::uint64_t v) {
  tag(out, field, kVarint);
  varint(out, v);
}

void fixed64_field(std::string& out, std::uint32_t field, std::uint64_t v) {
  tag(out, field, kFixed64);
  // Fixed64 is little-endian on the wire; shifting gives that order whatever the host's own.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

template <std::size_t N>
std::string_view raw(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// common.v1.AnyValue
std::string any_value(const AttributeValue& value) {
  // The chosen field is written even when its value is false, zero or empty, since its presence
  // tells the reader the type. A negative integer becomes a large unsigned one and takes ten
  // varint bytes.
  std::string out;
  if (const auto* s = std::get_if<std::string>(&value)) bytes_field(out, 1, *s);
  else if (const auto* b = std::get_if<bool>(&value)) varint_field(out, 2, *b ? 1 : 0);
  else if (const auto* i = std::get_if<std::int64_t>(&value)) varint_field(out, 3, static_cast<std::uint64_t>(*i));
  else fixed64_field(out, 4, std::bit_cast<std::uint64_t>(std::get<double>(value)));
  return out;
}

// common.v1.KeyValue
std::string key_value(const std::string& key, const AttributeValue& value) {
  std::string out;
  bytes_field(out, 1, key);
  bytes_field(out, 2, any_value(value));
  return out;
}

// trace.v1.Span
std::string span(const FinishedSpan& s) {
  std::string out;
  bytes_field(out, 1, raw(s.trace_id));
  bytes_field(out, 2, raw(s.span_id));
  // Left out for a span without a parent, which is how a root span is told.
  if (s.parent_span_id) bytes_field(out, 4, raw(*s.parent_span_id));
  bytes_field(out, 5, s.name);
  varint_field(out, 6, 1);  // SPAN_KIND_INTERNAL
  fixed64_field(out, 7, s.start_unix_nano);
  fixed64_field(out, 8, s.end_unix_nano);
  for (const auto& [key, value] : s.attributes) bytes_field(out, 9, key_value(key, value));
  if (s.dropped_attributes != 0) varint_field(out, 10, s.dropped_attributes);
  std::string status;
  if (s.status != StatusCode::unset) varint_field(status, 3, static_cast<std::uint8_t>(s.status));
  // With an unset status the inner message is empty, and this writes just the tag 7A and the
  // length 00.
  bytes_field(out, 15, status);
  return out;
}

}  // namespace

std::string encode_export_request(const std::string& service_name, const std::string& scope_name,
                                  const std::vector<FinishedSpan>& spans) {
  std::string resource;  // resource.v1.Resource
  bytes_field(resource, 1, key_value("service.name", service_name));

  std::string scope;  // common.v1.InstrumentationScope
  bytes_field(scope, 1, scope_name);

  std::string scope_spans;  // trace.v1.ScopeSpans
  bytes_field(scope_spans, 1, scope);
  for (const auto& s : spans) bytes_field(scope_spans, 2, span(s));

  std::string resource_spans;  // trace.v1.ResourceSpans
  bytes_field(resource_spans, 1, resource);
  bytes_field(resource_spans, 2, scope_spans);

  std::string request;  // collector.trace.v1.ExportTraceServiceRequest
  bytes_field(request, 1, resource_spans);
  return request;
}

}  // namespace travik::telemetry::otlp
