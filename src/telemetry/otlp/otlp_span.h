#pragma once
// A finished span in the shape OTLP carries it, and the encoding of an export request for the trace
// service ("opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest") in protobuf wire format.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace travik::telemetry::otlp {

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

enum class StatusCode : std::uint8_t { unset = 0, ok = 1, error = 2 };

struct FinishedSpan {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::optional<std::array<std::uint8_t, 8>> parent_span_id;
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<std::pair<std::string, AttributeValue>> attributes;
  std::uint32_t dropped_attributes = 0;
  StatusCode status = StatusCode::unset;
};

// One resource (its "service.name") with one instrumentation scope holding `spans`; the spans are
// INTERNAL spans.
std::string encode_export_request(const std::string& service_name, const std::string& scope_name,
                                  const std::vector<FinishedSpan>& spans);

}  // namespace travik::telemetry::otlp
