#pragma once
// The Prometheus scrape endpoint: an HTTP listener that answers every request, whatever its path, with
// the process recorder's metrics in the text exposition format. It binds 127.0.0.1 unless an address is
// given, so metrics are not offered to the network by default.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace travik::telemetry {

// Binds now (a bind failure is this call's error), serves on the library's runtime, and installs the
// recorder. Errors: "failed to create HTTP listener: {reason}", "failed to install exporter as global
// recorder: attempted to set a recorder after the metrics system was already initialized".
Result<void, std::string> install_prometheus_exporter(std::uint16_t port,
                                                      std::optional<std::string> address = std::nullopt);

}  // namespace travik::telemetry
