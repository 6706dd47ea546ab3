#pragma once
// The OTLP/gRPC span exporter: one channel to the collector and one unary Export call per batch. Time
// limit, compression and headers follow the standard OTEL_EXPORTER_OTLP_* variables.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/grpc/transport.h"
#include "telemetry/otlp/otlp_span.h"

namespace travik::telemetry::otlp {

struct ExporterOptions {
  std::chrono::milliseconds timeout{10'000};
  bool gzip = false;
  std::vector<std::pair<std::string, std::string>> headers;

  // OTEL_EXPORTER_OTLP_TRACES_* first, then OTEL_EXPORTER_OTLP_*; unusable values keep the default.
  static ExporterOptions from_env();
};

class SpanExporter {
 public:
  // Fails when `endpoint` is not an http:// or https:// URI with a host, or when gRPC support cannot be loaded.
  static Result<std::unique_ptr<SpanExporter>, std::string> create(const std::string& endpoint,
                                                                   std::string service_name, ExporterOptions options);
  ~SpanExporter();

  // Sends one batch; the error is the call's status text.
  Result<void, std::string> export_spans(const std::vector<FinishedSpan>& spans);

 private:
  SpanExporter(std::unique_ptr<net::grpc::OtlpChannel> channel, std::string service_name, ExporterOptions options);

  std::unique_ptr<net::grpc::OtlpChannel> channel_;
  std::string service_name_;
  ExporterOptions options_;
};

}  // namespace travik::telemetry::otlp
