// Shards lent while foreign code keeps their workers.
#include "base/runtime/kept_worker.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime/fork_guard.h"
#include "base/runtime/process_exit.h"
#include "base/runtime/runtime.h"

namespace travik::runtime {
namespace {

// The calls that keep a worker now, and a watch on the blocking pool (a worker may be the one kept) that looks at
// them every kKeptFor while there are any.
class KeptCalls {
 public:
  void add(KeptWorker::Entry* entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    if (std::exchange(watching_, true)) return;
    detail::post_blocking([this] { watch(); });
  }

  // What the worker held back and nobody queued comes back to it.
  detail::HeldWorkPtr remove(KeptWorker::Entry* entry) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, entry);
    if (entry->loan) entry->loan->store(true, std::memory_order_release);
    return std::move(entry->held);
  }

 private:
  void watch() {
    while (true) {
      std::this_thread::sleep_for(KeptWorker::kKeptFor);
      std::lock_guard lock(mutex_);
      if (entries_.empty() || exiting()) {
        watching_ = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      for (KeptWorker::Entry* entry : entries_) {
        if (entry->loan || now - entry->since < KeptWorker::kKeptFor) continue;
        entry->loan = std::make_shared<std::atomic<bool>>(false);
        detail::lend_shard(entry->shard, entry->loan, std::move(entry->held));
      }
    }
  }

  std::mutex mutex_;
  std::vector<KeptWorker::Entry*> entries_;
  bool watching_ = false;
};

KeptCalls& kept_calls() {
  static PerProcess<KeptCalls> calls;  // never destroyed: workers may still be kept at exit
  return calls.get([] { return new KeptCalls(); });
}

}  // namespace

KeptWorker::KeptWorker() {
  entry_.shard = own_shard();
  if (entry_.shard < 0) return;
  entry_.since = std::chrono::steady_clock::now();
  detail::stop_polling_here();
  entry_.held = detail::take_held_work();
  kept_calls().add(&entry_);
  registered_ = true;
  detail::enter_kept_scope();
}

KeptWorker::~KeptWorker() {
  if (!registered_) return;
  detail::leave_kept_scope();
  detail::restore_held_work(kept_calls().remove(&entry_));
}

}  // namespace travik::runtime
