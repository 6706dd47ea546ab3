#pragma once
// KeptWorker: a worker's shard lent to a stand-in while foreign code keeps the worker. A shard's tasks, timers and
// transfers all run on its one worker, so code that is not the runtime's and may wait (a Python callable doing
// I/O, or waiting for another task) would hold them all up. Around such a call, on a worker, a KeptWorker lends
// the shard once the call has kept the worker kKeptFor, and ends the loan when the call returns; a short call
// costs a lock and no thread.

#include <atomic>
#include <chrono>
#include <memory>

#include "base/runtime/runtime.h"

namespace travik::runtime {

class KeptWorker {
 public:
  // How long a call may keep its worker before the shard is lent: the interpreter's own switch interval.
  static constexpr auto kKeptFor = std::chrono::milliseconds(5);

  KeptWorker();  // anywhere; does nothing off the pool
  ~KeptWorker();
  KeptWorker(const KeptWorker&) = delete;
  KeptWorker& operator=(const KeptWorker&) = delete;

  struct Entry {
    int shard = -1;
    std::chrono::steady_clock::time_point since{};
    std::shared_ptr<std::atomic<bool>> loan;  // set to end the stand-in lent for this call
    detail::HeldWorkPtr held;                 // what the worker posted to its shard just before the call
  };

 private:
  Entry entry_;
  bool registered_ = false;
};

}  // namespace travik::runtime
