#pragma once
// The process-wide metrics facade: counters and gauges by name and labels. Until a recorder is installed
// (install_prometheus_exporter installs one) recording does nothing; afterwards every value lands in that
// one recorder, which renders them in the Prometheus text exposition format.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travik::telemetry::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

void increment_counter(std::string_view name, std::uint64_t by = 1, Labels labels = {});
void set_gauge(std::string_view name, double value, Labels labels = {});

class Recorder {
 public:
  void increment_counter(std::string_view name, std::uint64_t by, Labels labels);
  void set_gauge(std::string_view name, double value, Labels labels);
  // "# TYPE name counter\nname{a=\"b\"} 3\n\n" per family, families in name order; empty when nothing
  // was recorded.
  std::string render() const;

 private:
  struct Family {
    bool counter = true;
    std::map<Labels, double> values;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Family> families_;
};

// Installs the process recorder; false when one is installed already.
bool install_recorder(std::shared_ptr<Recorder> recorder);
std::shared_ptr<Recorder> recorder();

}  // namespace travik::telemetry::metrics
