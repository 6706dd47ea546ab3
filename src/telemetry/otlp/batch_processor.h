#pragma once
// The batch span processor: finished spans queue up from any thread; one dedicated thread exports them
// in batches when a batch is full, when the schedule delay has passed, or when a flush asks for it.
// Settings follow OTEL_BSP_*; a span that finds the queue full is dropped (one warning per drop run).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"
#include "telemetry/otlp/otlp_span.h"

namespace travik::telemetry::otlp {

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::size_t max_concurrent_exports = 1;  // read for completeness; exports run one at a time

  static BatchSettings from_env();
};

class BatchProcessor {
 public:
  using Export = std::function<Result<void, std::string>(const std::vector<FinishedSpan>&)>;

  BatchProcessor(BatchSettings settings, Export exporter);
  ~BatchProcessor();  // shuts down with the export time limit as bound

  void on_end(FinishedSpan span);
  // Exports every span queued before the call; false when `timeout` passed first.
  bool force_flush(std::chrono::milliseconds timeout);
  // Exports what is queued, then stops the thread (bounded by `timeout`; the thread is detached if late).
  bool shutdown(std::chrono::milliseconds timeout);

 private:
  void run();

  BatchSettings settings_;
  Export export_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::deque<FinishedSpan> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t settled_total_ = 0;
  std::uint64_t flush_until_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  bool dropping_ = false;
  std::thread thread_;
};

}  // namespace travik::telemetry::otlp
