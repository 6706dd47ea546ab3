#pragma once
// Turning OTLP export on for the whole process: an exporter to the collector, a batch processor on its
// own thread, and a layer added beside whatever subscriber is installed (the console one when none is),
// so a set-up made after the import-time console still sees every later span.
#include <chrono>
#include <string>

#include "base/result.h"

namespace travik::telemetry {

struct OtlpSettings {
  std::string endpoint;  // the collector's gRPC URL: scheme, host and port
  std::string service_name;
};

// The error is the failing component's own text; nothing is started when the exporter cannot be built.
// A second call replaces the first set-up (which is flushed, bounded, and removed).
Result<void, std::string> install_otlp_subscriber(const OtlpSettings& settings);

// Exports every span finished so far, waiting at most `timeout`; true when nothing is left (or no set-up).
bool flush_otlp(std::chrono::milliseconds timeout);
// Flushes, then stops the processor thread and removes the layer; bounded by `timeout`.
bool shutdown_otlp(std::chrono::milliseconds timeout);

}  // namespace travik::telemetry
