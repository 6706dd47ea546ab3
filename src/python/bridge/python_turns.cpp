// Python work handed over in turns by the runtime threads.
#include "python/bridge/python_turns.h"

#include <nanobind/nanobind.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/kept_worker.h"
#include "base/runtime/runtime.h"
#include "python/bridge/kept_thread_state.h"
#include "python/bridge/py_ref.h"

namespace nb = nanobind;

namespace travik::python::bridge {
namespace {

struct Turn {
  std::move_only_function<void()> job;
  std::move_only_function<void(std::exception_ptr)> resume;  // hands the task back to its executor
};

// A task whose job has run, with what its job threw.
struct Done {
  std::move_only_function<void(std::exception_ptr)> resume;
  std::exception_ptr failure;
};

using Clock = std::chrono::steady_clock;

// A job that has kept its deliverer this long is taken to be waiting with the lock let go (a callback that sleeps
// or blocks on I/O): another thread then delivers the turns queued behind it and resumes the tasks whose jobs have
// run, as they went on when every thread took the lock for its own jobs (and a deliverer that is a worker has its
// shard lent meanwhile: KeptWorker). It is the interpreter's own switch interval: a thread waiting for the lock
// waits as long before it asks for it.
constexpr auto kStuck = std::chrono::milliseconds(5);

class TurnQueue {
 public:
  // Queues `turn` and delivers it on this thread when no other thread is free to.
  void queue(Turn turn) {
    Deliverer self;
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(turn));
      if (has_free_deliverer(Clock::now())) return;
      deliverers_.push_back(&self);
      arm_watch();
    }
    deliver(self);
  }

 private:
  struct Deliverer {
    Clock::time_point job_started{};
    bool in_job = false;
  };

  // Mutex held: whether a deliverer other than `self` is between jobs or in one that has not kept it long.
  bool has_free_deliverer(Clock::time_point now, const Deliverer* self = nullptr) const {
    for (const Deliverer* deliverer : deliverers_) {
      if (deliverer == self) continue;
      if (!deliverer->in_job || now - deliverer->job_started < kStuck) return true;
    }
    return false;
  }

  // Mutex held: while anyone delivers, a look every kStuck for deliverers that are stuck. Its shard goes on when a
  // stuck deliverer is that shard's worker: the job that keeps it has the shard lent (KeptWorker).
  void arm_watch() {
    if (watch_armed_) return;
    watch_armed_ = true;
    watch_.expires_after(kStuck);
    watch_.async_wait([this](std::error_code) { on_watch(); });
  }

  void on_watch() {
    Deliverer self;
    std::vector<Done> stranded;
    bool delivers = false;
    {
      std::lock_guard lock(mutex_);
      watch_armed_ = false;
      if (deliverers_.empty()) return;
      if (!has_free_deliverer(Clock::now())) {
        stranded.swap(done_);
        if (!queued_.empty()) {
          deliverers_.push_back(&self);
          delivers = true;
        }
      }
      arm_watch();
    }
    resume_all(stranded);
    if (delivers) deliver(self);
  }

  static void resume_all(std::vector<Done>& done) {
    for (Done& task : done) task.resume(std::move(task.failure));
    done.clear();
  }

  // Runs queued jobs one at a time until none is left, in rounds: a round is the jobs queued when it starts, run
  // under one taking of the lock for at most kStuck. The lock is let go after each, so the loop's thread waits for
  // it no longer than the interpreter lets any thread keep it, and the round's tasks are then resumed together:
  // resumed one by one as their jobs end, each would wake a sleeping runtime thread on its own.
  void deliver(Deliverer& self) {
    bridge::keep_thread_state();
    std::optional<nb::gil_scoped_acquire> gil;
    Clock::time_point round_started;
    std::vector<Done> resuming;
    std::size_t round_left = 0;
    std::optional<Done> ran;
    while (true) {
      Turn turn;
      bool ends = false;
      {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        self.in_job = false;
        if (ran) done_.push_back(std::move(*ran));
        ran.reset();
        if (queued_.empty() || round_left == 0 || now - round_started >= kStuck) {
          resuming.swap(done_);
          // A thread that came in for a stuck deliverer leaves once another one is free again: two deliverers
          // would hand the lock to and fro.
          ends = queued_.empty() || has_free_deliverer(now, &self);
          if (ends) std::erase(deliverers_, &self);
          round_left = queued_.size();
          round_started = now;
        } else {
          --round_left;
          turn = std::move(queued_.front());
          queued_.pop_front();
          self.in_job = true;
          self.job_started = now;
        }
      }
      if (!turn.job) {
        gil.reset();
        resume_all(resuming);
        if (ends) return;
        continue;
      }
      if (!gil) {
        gil.emplace();
        bridge::drain_pending_releases();
      }
      std::exception_ptr failure;
      try {
        runtime::KeptWorker kept;
        turn.job();
      } catch (...) {
        failure = std::current_exception();
      }
      turn.job = nullptr;  // what it holds goes while the lock is held
      ran.emplace(Done{std::move(turn.resume), std::move(failure)});
    }
  }

  std::mutex mutex_;
  std::deque<Turn> queued_;
  std::vector<Done> done_;              // tasks whose jobs have run, to be resumed
  std::vector<Deliverer*> deliverers_;  // the threads delivering now
  asio::steady_timer watch_{runtime::executor()};
  bool watch_armed_ = false;
};

TurnQueue& turns() {
  static auto* queue = new TurnQueue();  // never destroyed: runtime threads may still queue at exit
  return *queue;
}

// Posts the task on, as HandlerCompletion in the HTTP engine does: the work is held until the task is queued on
// its executor, and the executor's own queue (not this thread's) takes it, so an idle thread can resume it.
template <class Handler>
std::move_only_function<void(std::exception_ptr)> resume_of(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), work = std::move(work)](std::exception_ptr failure) mutable {
    auto held = std::move(work);
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), failure = std::move(failure)]() mutable {
      std::move(handler)(std::move(failure));
    });
  };
}

}  // namespace

asio::awaitable<void> run_in_python_turn(std::move_only_function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [job = std::move(job)](auto handler) mutable {
        turns().queue(Turn{std::move(job), resume_of(std::move(handler))});
      },
      asio::use_awaitable);
}

}  // namespace travik::python::bridge
