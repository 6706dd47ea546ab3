// The batch processor's queue and export thread.
#include "telemetry/otlp/batch_processor.h"

#include <pthread.h>

#include "base/diag/diagnostics.h"
#include "base/env.h"

namespace travik::telemetry::otlp {
namespace {

// Moves finished spans from the threads that end them to one export thread, in batches. on_end()
// queues a span and wakes the thread at a full batch; run() exports on that wake, on the schedule
// tick, for a flush or at the stop. The queue, flags and totals are shared under mutex_.
// queued_total_ counts accepted spans and settled_total_ those whose export call has returned, so
// the difference is what is still queued or in flight.
constexpr std::string_view kTarget = "travik_telemetry::otlp";

template <class T>
void read_number(const char* name, T& out) {
  const auto n = env_u64(name);
  if (n && *n > 0) out = static_cast<T>(*n);
}

void read_ms(const char* name, std::chrono::milliseconds& out) {
  std::uint64_t n = static_cast<std::uint64_t>(out.count());
  read_number(name, n);
  out = std::chrono::milliseconds(n);
}

}  // namespace

// Each setting keeps its default unless its variable gives a number above zero. The clamp matters
// to on_end(): with a queue of 100 and the default batch of 512 the queue could never hold a full
// batch, so the batch becomes 100.
BatchSettings BatchSettings::from_env() {
  BatchSettings s;
  read_number("OTEL_BSP_MAX_QUEUE_SIZE", s.max_queue_size);
  read_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", s.max_export_batch_size);
  read_ms("OTEL_BSP_SCHEDULE_DELAY", s.schedule_delay);
  read_ms("OTEL_BSP_EXPORT_TIMEOUT", s.export_timeout);
  read_number("OTEL_BSP_MAX_CONCURRENT_EXPORTS", s.max_concurrent_exports);
  // A batch never exceeds the queue.
  s.max_export_batch_size = std::min(s.max_export_batch_size, s.max_queue_size);
  return s;
}

BatchProcessor::BatchProcessor(BatchSettings settings, Export exporter)
    : settings_(settings), export_(std::move(exporter)) {
  thread_ = std::thread([this] {
    // Thread names hold 15 bytes: the standard name is cut to fit.
    pthread_setname_np(pthread_self(), std::string("OpenTelemetry.Traces.BatchProcessor").substr(0, 15).c_str());
    run();
  });
}

BatchProcessor::~BatchProcessor() { shutdown(settings_.export_timeout); }

void BatchProcessor::on_end(FinishedSpan span) {
  bool full_batch = false;
  {
    std::lock_guard lock(mutex_);
    // Refusing spans once the stop has begun means the queue can only shrink, so run() reaches its
    // exit.
    if (stopping_) return;
    if (queue_.size() >= settings_.max_queue_size) {
      if (!dropping_) {
        dropping_ = true;
        TRAVIK_WARN(kTarget, "OTLP span queue is full; dropping spans",
                    diag::field("max_queue_size", settings_.max_queue_size));
      }
      return;
    }
    // Accepting a span ends the drop run, so the next full queue warns again.
    dropping_ = false;
    queue_.push_back(std::move(span));
    ++queued_total_;
    full_batch = queue_.size() >= settings_.max_export_batch_size;
  }
  if (full_batch) wake_.notify_one();
}

bool BatchProcessor::force_flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Only spans accepted by now count; later ones do not raise this call's target. With 700 queued
  // in total and 512 settled, the thread exports the 188 left without waiting for a full batch.
  const auto target = queued_total_;
  flush_until_ = std::max(flush_until_, target);
  wake_.notify_one();
  return settled_.wait_for(lock, timeout, [&] { return settled_total_ >= target || stopped_; }) &&
         settled_total_ >= target;
}

bool BatchProcessor::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return true;
  stopping_ = true;
  wake_.notify_one();
  const bool done = settled_.wait_for(lock, timeout, [&] { return stopped_; });
  lock.unlock();
  if (done) thread_.join();
  else thread_.detach();  // a hung export must not hold up the process; the thread ends with it
  return done;
}

void BatchProcessor::run() {
  auto deadline = std::chrono::steady_clock::now() + settings_.schedule_delay;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_until(lock, deadline, [&] {
      return stopping_ || queue_.size() >= settings_.max_export_batch_size || flush_until_ > settled_total_;
    });
    // Taken once per wake, so a tick drains the whole queue. Without a tick, flush or stop, 1100
    // queued spans go out as 512 and 512, and 76 stay for later.
    const bool timed = std::chrono::steady_clock::now() >= deadline;
    if (timed) deadline = std::chrono::steady_clock::now() + settings_.schedule_delay;
    // Export full batches, and on a tick, a flush or the stop, whatever remains.
    while (!queue_.empty() &&
           (queue_.size() >= settings_.max_export_batch_size || timed || stopping_ || flush_until_ > settled_total_)) {
      const auto n = std::min(queue_.size(), settings_.max_export_batch_size);
      std::vector<FinishedSpan> batch(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // The lock is released during the export so that on_end() does not wait for the network; the
      // batch is this thread's own by then.
      lock.unlock();
      auto outcome = export_(batch);
      if (!outcome) TRAVIK_WARN(kTarget, "OTLP export failed", diag::field("error", outcome.error()));
      lock.lock();
      // A failed export settles its spans too, so a flush that returns true means they were tried,
      // not that the collector has them.
      settled_total_ += n;
      settled_.notify_all();
    }
    if (flush_until_ > settled_total_ && queue_.empty()) {
      settled_total_ = std::max(settled_total_, flush_until_);  // spans dropped at a full queue never come
      settled_.notify_all();
    }
    if (stopping_ && queue_.empty()) {
      stopped_ = true;
      settled_.notify_all();
      return;
    }
  }
}

}  // namespace travik::telemetry::otlp
