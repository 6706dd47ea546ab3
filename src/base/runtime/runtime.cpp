// The worker and blocking pools behind the runtime helpers.
#include "base/runtime/runtime.h"
#include "base/diag/diagnostics.h"
#include "base/runtime/asio_private_internal.h"
#include "base/runtime/fork_guard.h"
#include "base/runtime/park.h"
#include "base/runtime/process_exit.h"
#include "base/runtime/spawn_here.h"
#include "base/runtime/spawn_in_place.h"
#include "base/runtime/usable_cores.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace travik::runtime {
namespace detail {

struct TaskControl {
  explicit TaskControl(Executor s, std::atomic<int>* load = nullptr) : strand(std::move(s)), shard_load(load) {}
  // The task's own strand of the pool, or the serial executor it was spawned on.
  Executor strand;
  asio::cancellation_signal signal;  // used only on the strand
  bool cancel_requested = false;     // used only on the strand: a cancel that came before the launch
  // The live-task count of the shard the task was placed on, taken back when it ends; null for a task that was
  // not placed (spawn_on's, on the executor it was given; spawn_here's, which starts on the caller's).
  std::atomic<int>* shard_load;
};

}  // namespace detail
namespace {

thread_local bool t_is_worker = false;
// KeptWorker scopes open on this worker: foreign code (a Python callable) keeps it, and may block in block_on.
thread_local int t_kept_scopes = 0;

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// One worker's share of the pool: an io_context of its own, with its own reactor, run by that worker (and by a
// stand-in while the worker blocks in block_on). A task placed on a shard runs all its steps there, and so do
// the sockets and timers it waits on: a reply read on the thread that waits for it is handled there, where one
// shared reactor woke a thread for the socket and that thread woke another to take its place at the reactor.
struct Shard {
  explicit Shard(int index)
      : index(index),
        context(1),
        guard(asio::make_work_guard(context)),
        scheduler(asio_private::scheduler_of(context)) {}
  const int index;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio_private::Scheduler& scheduler;  // the context's own, looked up once
  // Tasks placed here and not ended: where the next task goes. Its own cache line, written by every spawner.
  alignas(64) std::atomic<int> load{0};
};

// The shard whose work this thread runs now: a worker's own, or, for the first step of a task started in place
// on another thread, the shard the task was placed on.
thread_local Shard* t_shard = nullptr;
// The shard a worker (or its stand-in) runs: the one to lend a stand-in for when it blocks.
thread_local Shard* t_own_shard = nullptr;
// Set while this worker is the pool's poller, and cleared when a handler it runs meanwhile keeps it.
thread_local bool t_polling = false;

// The worker pool: one shard per usable core, each run by a named thread. It lives until the process ends
// (never destroyed, so no thread is ever joined at exit).
class WorkerPool {
 public:
  using Job = void (*)();
  using Clock = std::chrono::steady_clock;

  WorkerPool() {
    const unsigned count = width();
    shards_.reserve(count);
    for (unsigned idx = 0; idx < count; ++idx) shards_.push_back(std::make_unique<Shard>(static_cast<int>(idx)));
    for (auto& shard : shards_) std::thread([this, home = shard.get()] { run(*home); }).detach();
  }

  std::size_t size() const noexcept { return shards_.size(); }
  Shard& shard(std::size_t index) { return *shards_[index]; }

  // For the exit: stops every shard, so its worker parks once the handler it runs returns; true when a task placed
  // on one has not ended.
  bool stop_for_exit() {
    bool in_flight = false;
    for (auto& shard : shards_) {
      in_flight = in_flight || shard->load.load(std::memory_order_relaxed) > 0;
      shard->context.stop();
    }
    return in_flight;
  }

  // Any shard, taken in turn: for work that has no home of its own.
  Shard& next() { return *shards_[turn_.fetch_add(1, std::memory_order_relaxed) % shards_.size()]; }

  // The shard for a new task: this thread's own unless it holds clearly more tasks than the less loaded of two
  // others taken in turn, so a chain of tasks stays on one thread and a burst spreads over all of them. Off the
  // pool, a task goes to the shard of the worker polling for work now when that shard holds no task: it starts
  // there without waking anyone (one task, not a burst: a task that blocks its thread holds up only itself).
  Shard& place() {
    const std::size_t count = shards_.size();
    const std::size_t first = turn_.fetch_add(1, std::memory_order_relaxed) % count;
    Shard* best = shards_[first].get();
    Shard* other = shards_[(first + 1) % count].get();
    if (other->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) best = other;
    if (!t_shard) {
      Shard* awake = awake_poller_home();
      if (awake && awake->load.load(std::memory_order_relaxed) == 0) return *awake;
      return *best;
    }
    if (t_shard->load.load(std::memory_order_relaxed) <= best->load.load(std::memory_order_relaxed) + kLocalSlack)
      return *t_shard;
    return *best;
  }

  // A shard for a task that should run beside this thread's work, which may keep its thread busy: the least
  // loaded other than this thread's own (the first of a turn on a tie), when the pool has another.
  Shard& place_elsewhere() {
    const std::size_t count = shards_.size();
    const std::size_t first = turn_.fetch_add(1, std::memory_order_relaxed) % count;
    Shard* best = nullptr;
    int best_load = 0;
    for (std::size_t step = 0; step < count; ++step) {
      Shard* shard = shards_[(first + step) % count].get();
      if (shard == t_shard) continue;
      const int load = shard->load.load(std::memory_order_relaxed);
      if (!best || load < best_load) {
        best = shard;
        best_load = load;
      }
    }
    return best ? *best : *shards_[first];
  }

  // Stands in for a worker that blocks (in block_on, or kept by a call that is not the runtime's): runs its
  // shard's handlers until `stop` is set, starting with `held`, what the worker posted there before it blocked.
  void lend_worker(Shard& home, std::shared_ptr<std::atomic<bool>> stop, detail::HeldWorkPtr held) {
    std::thread([&home, stop = std::move(stop), held = std::move(held)]() mutable {
      const detail::RuntimeThread counted;
      name_this_thread("travik-worker");
      t_is_worker = true;
      t_shard = t_own_shard = &home;
      held.reset();  // from outside the shard's call stack, so onto its own queue
      while (!stop->load(std::memory_order_acquire)) {
        home.context.run_one_for(std::chrono::milliseconds(20));
        if (exiting()) detail::park_for_exit();
      }
      // Work deferred by a handler run here (a continuation) went to the shard's queue without waking anyone:
      // asio counts on this thread to come back for it, and it will not. Wake the shard's worker to take it.
      asio::post(home.context, [] {});
    }).detach();
  }

  static unsigned width() { return std::max(2u, usable_cores()); }

  // Hands `job` to the worker that polls for work now, if there is one: it runs there as a handler of the pool
  // would, and the caller wakes nobody (a post from outside the pool wakes a parked worker even while another
  // one polls and would take it first). False when no worker polls.
  bool hand_to_poller(Job job) noexcept {
    if (!poller_fresh()) return false;
    auto expected = &polling;
    return poller_.compare_exchange_strong(expected, job, std::memory_order_acq_rel);
  }

  // On a worker whose handler is about to keep it (a call that waits, a block_on): if the worker is the poller, it
  // polls no more, and a job handed to it goes to another shard. Work handed to a poller waits until the poller
  // looks again, which a kept worker does only once the call returns.
  void stop_polling_here() noexcept {
    if (!std::exchange(t_polling, false)) return;
    Job job = poller_.exchange(nullptr, std::memory_order_acq_rel);
    if (job != nullptr && job != &polling) asio::post(place_elsewhere().context, job);
  }

 private:
  // A poller that has not looked for work lately runs a job, or was descheduled on a busy machine: work handed
  // to it would wait, where a post wakes a parked worker.
  bool poller_fresh() const noexcept {
    const Clock::duration since_looked(Clock::now().time_since_epoch().count() -
                                       poller_looked_.load(std::memory_order_relaxed));
    return since_looked <= kStalePoller;
  }

  // The shard of the worker polling for work now, if one does.
  Shard* awake_poller_home() const noexcept {
    if (poller_.load(std::memory_order_relaxed) != &polling || !poller_fresh()) return nullptr;
    return poller_home_.load(std::memory_order_relaxed);
  }

  // A worker that has just run a handler polls its shard for the next one for a short while before it parks: a
  // hand-off that comes within that time (the next step of a chain, a task resumed from another thread, a batch
  // of spawns handed to it) is taken without the sleep and wake-up of a parked thread, which on an idle machine costs
  // tens of microseconds. One worker polls at a time, so a busy machine loses at most one core to it; a worker that
  // found nothing parks again, so an idle pool uses no CPU.
  void run(Shard& home) {
    const detail::RuntimeThread counted;
    name_this_thread("travik-worker");
    t_is_worker = true;
    t_shard = t_own_shard = &home;
    while (true) {
      home.context.run_one();
      if (exiting()) detail::park_for_exit();
      Job idle = nullptr;
      if (!poller_.compare_exchange_strong(idle, &polling, std::memory_order_acq_rel)) continue;
      poller_home_.store(&home, std::memory_order_relaxed);
      poll_before_parking(home);
    }
  }

  // Ends with this worker no longer the poller (`poller_` back to null, or taken by a handler that kept it); a job
  // handed meanwhile is run first.
  void poll_before_parking(Shard& home) {
    t_polling = true;
    auto until = Clock::now() + kSpin;
    while (true) {
      const auto now = Clock::now();
      poller_looked_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      if (Job job = poller_.load(std::memory_order_acquire); job != &polling) {
        poller_.store(&polling, std::memory_order_relaxed);
        run_handed(home, job);
        if (!t_polling) return;
        until = Clock::now() + kSpin;
        continue;
      }
      if (home.context.poll_one() != 0) {
        if (!t_polling) return;
        until = Clock::now() + kSpin;
        continue;
      }
      if (now >= until) {
        Job self = &polling;
        if (poller_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel)) {
          t_polling = false;
          return;
        }
        continue;  // a job was handed just now
      }
      for (int idx = 0; idx < kPausesPerPoll; ++idx) cpu_relax();
    }
  }

  // Runs a handed job as a handler of this worker's shard: inside the shard's call stack, so what it defers there
  // waits in this thread's private queue, and then runs here in order, as the shard's own loop would run it next.
  // (With one thread per shard, asio keeps deferred work in the private queue of whoever posts it from inside the
  // call stack, so it must be run before the stack is left, or it is lost.)
  void run_handed(Shard& home, Job job) {
    thread_local asio_private::ThreadInfo here{};  // keeps asio's recycled blocks between jobs
    asio_private::HandlerScope in_pool(home.scheduler, here);
    job();
    asio_private::run_private_queue(home.scheduler, here);
  }

  static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr int kPausesPerPoll = 32;
  static constexpr auto kStalePoller = std::chrono::microseconds(20);
  // How many more live tasks this thread's shard may hold than another before a new task goes elsewhere.
  static constexpr int kLocalSlack = 2;

  // No worker polls (null), one polls (`polling`), or a job was handed to the one that polls.
  static void polling() {}

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<Job> poller_{nullptr};
  std::atomic<Shard*> poller_home_{nullptr};  // the shard of the worker that polls, or of the last one that did
  std::atomic<Clock::rep> poller_looked_{0};  // when the poller last looked for work
};

// The blocking pool grows a thread whenever a job finds no idle one; threads idle for a while exit.
class BlockingPool {
 public:
  void post(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (exiting()) return;  // never run: the pool's threads are parked
    if (jobs_.size() > idle_) {
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  // For the exit: true when a job is queued or running; wakes the idle threads to park.
  bool stop_for_exit() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
    return !jobs_.empty() || running_ > 0;
  }

 private:
  void run() {
    const detail::RuntimeThread counted;
    name_this_thread("travik-blocking");
    std::unique_lock lock(mutex_);
    while (true) {
      if (exiting()) {
        lock.unlock();
        detail::park_for_exit();
      }
      if (jobs_.empty()) {
        ++idle_;
        const bool got_job = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty() || exiting(); });
        --idle_;
        if (!got_job) return;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before going idle
      lock.lock();
      --running_;
    }
  }

  static constexpr auto kIdleExit = std::chrono::seconds(10);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
};

// Never destroyed: the runtime lives as long as the process. A forked child makes its own on first use.
PerProcess<WorkerPool> g_worker_pool;
PerProcess<BlockingPool> g_blocking_pool;

thread_local bool t_is_kept = false;

// A few threads kept for short jobs handed over one at a time and often: each parks between jobs and never exits,
// so a job costs one wake-up of a parked thread and what a thread sets up for itself stays set up. With every one
// busy a job waits for the first one free; when they all stay busy, what waits goes to the blocking pool, so jobs
// that wait for one another still all run.
class KeptPool {
 public:
  using Clock = std::chrono::steady_clock;

  void post(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (exiting()) {
      jobs_.push_back(std::move(job));  // never run: the pool's threads are parked
      return;
    }
    if (jobs_.empty() && spinning_) {
      jobs_.push_back(std::move(job));
      queued_.store(true, std::memory_order_release);  // the spinning thread takes it: no wake-up
      return;
    }
    if (jobs_.size() < idle_) {
      jobs_.push_back(std::move(job));
      queued_.store(true, std::memory_order_release);
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxThreads) {
      ++threads_;
      jobs_.push_back(std::move(job));
      queued_.store(true, std::memory_order_release);
      lock.unlock();
      std::thread([this] { run(); }).detach();
      return;
    }
    // Every kept thread is busy: the job waits for the first one free, so a burst of short jobs takes few threads
    // (each of them taking the interpreter lock in turn) rather than one each.
    jobs_.push_back(std::move(job));
    queued_.store(true, std::memory_order_release);
    arm_watch();
  }

  bool stop_for_exit() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
    return !jobs_.empty() || running_ > 0;
  }

 private:
  // Mutex held: while jobs wait, a look every kStuck. When no kept thread has taken a job since the last look, the
  // kept threads are all in jobs that wait (a call that sleeps, or waits for another job): what waits goes to the
  // blocking pool, so every job still runs.
  void arm_watch() {
    if (watch_armed_) return;
    watch_armed_ = true;
    taken_at_look_ = taken_;
    if (!watch_) watch_.emplace(executor());
    watch_->expires_after(kStuck);
    watch_->async_wait([this](const std::error_code&) { on_watch(); });
  }

  void on_watch() {
    std::deque<std::move_only_function<void()>> stranded;
    {
      std::lock_guard lock(mutex_);
      watch_armed_ = false;
      if (jobs_.empty() || exiting()) return;
      if (taken_ != taken_at_look_) {
        arm_watch();
        return;
      }
      stranded.swap(jobs_);
      queued_.store(false, std::memory_order_relaxed);
    }
    auto& blocking = g_blocking_pool.get([] { return new BlockingPool(); });
    for (auto& job : stranded) blocking.post(std::move(job));
  }

  void run() {
    const detail::RuntimeThread counted;
    name_this_thread("travik-blocking");
    t_is_kept = true;
    std::unique_lock lock(mutex_);
    bool looked = false;  // spun for a job since the last one, and found none
    while (true) {
      if (exiting()) {
        lock.unlock();
        detail::park_for_exit();
      }
      if (jobs_.empty() && !spinning_ && !looked) {
        // One idle thread looks for the next job a little before it parks: a step that follows the one just
        // run (a chain) is then taken without a wake-up.
        spinning_ = true;
        lock.unlock();
        const auto until = Clock::now() + kSpin;
        while (!queued_.load(std::memory_order_acquire) && Clock::now() < until && !exiting())
          for (int idx = 0; idx < kPausesPerLook; ++idx) cpu_relax();
        lock.lock();
        spinning_ = false;
        looked = true;
        continue;
      }
      if (jobs_.empty()) {
        ++idle_;
        cv_.wait(lock, [this] { return !jobs_.empty() || exiting(); });
        --idle_;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(!jobs_.empty(), std::memory_order_relaxed);
      ++taken_;
      looked = false;
      ++running_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running_;
    }
  }

  static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr std::size_t kMaxThreads = 4;
  static constexpr auto kSpin = std::chrono::microseconds(50);
  // The interpreter's own switch interval, as for calls that keep a worker (KeptWorker).
  static constexpr auto kStuck = std::chrono::milliseconds(5);
  std::optional<asio::steady_timer> watch_;
  bool watch_armed_ = false;
  std::uint64_t taken_ = 0;  // jobs the kept threads have taken
  std::uint64_t taken_at_look_ = 0;
  static constexpr int kPausesPerLook = 32;
  std::atomic<bool> queued_{false};  // jobs_ holds a job, for the spinning thread to read without the lock
  bool spinning_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t threads_ = 0;
};

PerProcess<KeptPool> g_kept_pool;

WorkerPool& worker_pool() {
  return g_worker_pool.get([] { return new WorkerPool(); });
}

BlockingPool& blocking_pool() {
  return g_blocking_pool.get([] { return new BlockingPool(); });
}

// Runs what it is given at once. A task's completion handler is bound to it so that `done` runs on the
// task's own thread as the task ends: by default co_spawn posts it, and that post wakes a second worker for
// every task that ends (about half the cost of a short task).
struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  // co_spawn posts the handler when the task never suspended; running it here is still correct, since the
  // task's frame is done with by then and the handler is its last act.
  InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

// Starts a task on its strand. Called on the strand (or, before anyone can cancel it, on a worker or on the thread
// that starts it here), so the cancellation slot is connected before any cancel of the task runs.
void start_on_strand(const std::shared_ptr<detail::TaskControl>& control, asio::awaitable<void> task,
                     std::move_only_function<void(std::exception_ptr)> done) {
  auto finish = [control, done = std::move(done)](std::exception_ptr error) mutable {
    if (control->shard_load) control->shard_load->fetch_sub(1, std::memory_order_relaxed);
    done(error);
  };
  auto token =
      asio::bind_cancellation_slot(control->signal.slot(), asio::bind_executor(InlineExecutor{}, std::move(finish)));
  asio::co_spawn(control->strand, std::move(task), std::move(token));
  // A cancel that ran on the strand before the slot was connected found nobody to tell.
  if (control->cancel_requested) control->signal.emit(asio::cancellation_type::all);
}

void launch(const std::shared_ptr<detail::TaskControl>& control, asio::awaitable<void> task,
            std::move_only_function<void(std::exception_ptr)> done) {
  asio::dispatch(control->strand, [control, task = std::move(task), done = std::move(done)]() mutable {
    start_on_strand(control, std::move(task), std::move(done));
  });
}

// Runs `f` through `executor` as its properties say. Asio 1.22 opens an io_context executor's execute() to
// execution::execute only; 1.30 makes it public and has no execution::execute.
template <class Ex, class F>
void execute_on(const Ex& executor, F&& f) {
#if ASIO_VERSION >= 103000
  executor.execute(std::forward<F>(f));
#else
  asio::execution::execute(executor, std::forward<F>(f));
#endif
}

// The first step of a task being started on this thread, kept instead of run. co_spawn runs a task's start
// inside its own call when its first hand-over to the task's executor runs at once, and a task that then ends
// without waiting is taken for one that never left that call: newer asio releases (1.30, 1.36) post its end to the
// task's executor (a worker, or the caller's serial executor) instead of finishing it there. So the hand-over is kept
// here while co_spawn runs, and the thread that started the task runs it as soon as co_spawn has returned: the
// task's first step and, when it never waits, its end then run on that thread, with every asio release.
class FirstStep {
 public:
  FirstStep() = default;
  FirstStep(const FirstStep&) = delete;
  FirstStep& operator=(const FirstStep&) = delete;
  ~FirstStep() {
    if (run_) run_(storage_, false);
  }

  template <class F>
  void keep(F&& f) {
    using T = std::decay_t<F>;
    static_assert(sizeof(T) <= sizeof(storage_) && alignof(T) <= alignof(std::max_align_t),
                  "a task's first hand-over must fit in place: make the storage larger");
    new (storage_) T(std::forward<F>(f));
    run_ = [](void* storage, bool call) {
      T* kept = static_cast<T*>(storage);
      T step(std::move(*kept));
      kept->~T();
      if (call) step();
    };
  }

  // Runs the kept step, if any, once.
  void run() {
    if (auto run = std::exchange(run_, nullptr)) run(storage_, true);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[96];
  void (*run_)(void*, bool) = nullptr;
};

// Where the next possibly-blocking hand-over of a task started on this thread goes (spawn_in_place, spawn_here);
// taken by that one hand-over, so nothing else is kept.
thread_local FirstStep* t_first_step = nullptr;

// Takes `f` for the task starting on this thread when its start is waiting for it.
template <class F>
bool keep_first_step(F& f) {
  FirstStep* into = std::exchange(t_first_step, nullptr);
  if (into == nullptr) return false;
  into->keep(std::move(f));
  return true;
}

// Starts `task` with its first hand-over kept, then runs that on this thread.
void start_here(const std::shared_ptr<detail::TaskControl>& control, asio::awaitable<void> task,
                std::move_only_function<void(std::exception_ptr)> done) {
  task = asio_private::noting_left_spawn(std::move(task));
  FirstStep first;
  FirstStep* outer = std::exchange(t_first_step, &first);
  try {
    start_on_strand(control, std::move(task), std::move(done));
  } catch (...) {
    t_first_step = outer;
    throw;
  }
  t_first_step = outer;  // already null when the hand-over was kept
  first.run();
}

// The executor under the strand of a task spawned in place (spawn_in_place, and spawn onto the calling worker's own
// shard): the worker pool's, except that the hand-over
// that starts the task is kept for the calling thread, which runs it (even outside the pool). It is taken by
// that first submission, so nothing else runs in place: the strand re-posts its queue with blocking.never,
// and the task's later steps go to the pool as any task's do. One word, like the pool's own executor, so a
// strand over it still fits in an any_io_executor without an allocation.
template <class Inner>
class StartExecutor {
 public:
  explicit StartExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& property) const noexcept {
    return asio::query(inner_, property);
  }
  template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& property) const {
    using Required = std::decay_t<decltype(asio::require(inner_, property))>;
    return StartExecutor<Required>(asio::require(inner_, property));
  }

  template <class F>
  void execute(F&& f) const {
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      if (t_first_step != nullptr) {
        auto step = std::forward<F>(f);
        if (keep_first_step(step)) return;
        execute_on(inner_, std::move(step));
        return;
      }
    }
    execute_on(inner_, std::forward<F>(f));
  }

  friend bool operator==(const StartExecutor& a, const StartExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const StartExecutor& a, const StartExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class StartExecutor;
  Inner inner_;
};
static_assert(sizeof(asio::strand<StartExecutor<asio::io_context::executor_type>>) ==
                  sizeof(asio::strand<asio::io_context::executor_type>),
              "a task's strand over the in-place executor must fit where the pool's strand fits");

// The executor of a task started in place by spawn_here: `first` (the caller's serial executor) while any
// of the task's handlers are queued or running there, and its own strand once the task has moved out. The
// state is shared by every copy; one word and a flag, so it fits in an any_io_executor without an allocation.
class HandOffExecutor {
 public:
  struct State {
    explicit State(Executor serial) : first(std::move(serial)) {}
    std::atomic<std::size_t> refs{1};
    std::mutex mutex;
    Executor first;
    std::optional<Executor> own;  // set once, under the mutex, when the task moves out
    std::size_t on_first = 0;     // handlers queued or running on `first`
  };

  explicit HandOffExecutor(State* state, bool never = false) noexcept : state_(state), never_(never) {}
  HandOffExecutor(const HandOffExecutor& other) noexcept : state_(other.state_), never_(other.never_) {
    state_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  HandOffExecutor(HandOffExecutor&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), never_(other.never_) {}
  HandOffExecutor& operator=(HandOffExecutor other) noexcept {
    std::swap(state_, other.state_);
    never_ = other.never_;
    return *this;
  }
  ~HandOffExecutor() {
    if (state_ && state_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state_;
  }

  // Moves the task out of `first`: its later handlers go to a strand of its own.
  static void move_out(State& state) {
    // Elsewhere: the task that waited may keep its thread busy once it is back, and the caller's executor
    // (a workflow's loop) must stay free to run beside it.
    Executor own(asio::make_strand(worker_pool().place_elsewhere().context));
    std::lock_guard lock(state.mutex);
    state.own = std::move(own);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(state_->first, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  HandOffExecutor require(asio::execution::blocking_t::never_t) const { return HandOffExecutor(*this, true); }
  HandOffExecutor require(asio::execution::blocking_t::possibly_t) const { return HandOffExecutor(*this, false); }

  template <class F>
  void execute(F&& f) const {
    std::unique_lock lock(state_->mutex);
    if (state_->own && state_->on_first == 0) {
      auto own = *state_->own;
      lock.unlock();
      if (never_) asio::require(own, asio::execution::blocking.never).execute(std::forward<F>(f));
      else own.execute(std::forward<F>(f));
      return;
    }
    ++state_->on_first;
    auto first = state_->first;
    lock.unlock();
    auto counted = [keep = *this, f = std::forward<F>(f)]() mutable {
      std::move(f)();
      std::lock_guard lock(keep.state_->mutex);
      --keep.state_->on_first;
    };
    // The start of the task: run by the calling thread, which is running `first` now.
    if (!never_ && keep_first_step(counted)) return;
    if (never_) asio::require(first, asio::execution::blocking.never).execute(std::move(counted));
    else first.execute(std::move(counted));
  }

  friend bool operator==(const HandOffExecutor& a, const HandOffExecutor& b) noexcept {
    return a.state_ == b.state_ && a.never_ == b.never_;
  }
  friend bool operator!=(const HandOffExecutor& a, const HandOffExecutor& b) noexcept { return !(a == b); }

 private:
  HandOffExecutor(const HandOffExecutor& other, bool never) noexcept : HandOffExecutor(other) { never_ = never; }
  State* state_;
  bool never_;
};
static_assert(sizeof(HandOffExecutor) <= sizeof(asio::strand<asio::io_context::executor_type>),
              "the hand-off executor must fit where the pool's strand fits");

// The executor of a task: the strand (or serial executor) it runs on, with the task's own span context entered
// around each of its handlers wherever they run, so the spans the task opens follow it across its waits and
// threads, and a task run on the same thread between two of its steps never sees them. The state is shared by
// every copy; one word and a flag, so it fits in an any_io_executor without an allocation.
template <class Serial>
class SpanningExecutor {
 public:
  struct State {
    State(Serial s, diag::TaskSpans t) noexcept : serial(std::move(s)), spans(std::move(t)) {}
    std::atomic<std::size_t> refs{1};
    Serial serial;
    diag::TaskSpans spans;
  };

  explicit SpanningExecutor(State* state, bool never = false) noexcept : state_(state), never_(never) {}
  SpanningExecutor(const SpanningExecutor& other) noexcept : state_(other.state_), never_(other.never_) {
    state_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SpanningExecutor(SpanningExecutor&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), never_(other.never_) {}
  SpanningExecutor& operator=(SpanningExecutor other) noexcept {
    std::swap(state_, other.state_);
    never_ = other.never_;
    return *this;
  }
  ~SpanningExecutor() {
    if (state_ && state_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state_;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(state_->serial, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  SpanningExecutor require(asio::execution::blocking_t::never_t) const { return SpanningExecutor(*this, true); }
  SpanningExecutor require(asio::execution::blocking_t::possibly_t) const { return SpanningExecutor(*this, false); }

  template <class F>
  void execute(F&& f) const {
    auto entering = [keep = *this, f = std::forward<F>(f)]() mutable {
      diag::EnteredTask in(keep.state_->spans);
      std::move(f)();
    };
    if (never_) execute_on(asio::require(state_->serial, asio::execution::blocking.never), std::move(entering));
    else execute_on(state_->serial, std::move(entering));
  }

  // Runs `f` now, on this thread, with the task's span context entered.
  template <class F>
  void run_here(F&& f) const {
    diag::EnteredTask in(state_->spans);
    std::forward<F>(f)();
  }

  friend bool operator==(const SpanningExecutor& a, const SpanningExecutor& b) noexcept {
    return a.state_ == b.state_ && a.never_ == b.never_;
  }
  friend bool operator!=(const SpanningExecutor& a, const SpanningExecutor& b) noexcept { return !(a == b); }

 private:
  SpanningExecutor(const SpanningExecutor& other, bool never) noexcept : SpanningExecutor(other) { never_ = never; }
  State* state_;
  bool never_;
};
static_assert(sizeof(SpanningExecutor<asio::strand<asio::io_context::executor_type>>) <=
                  sizeof(asio::strand<asio::io_context::executor_type>),
              "a task's executor must fit where the pool's strand fits");

// `serial` as the executor of a task whose span context starts as `spans`.
template <class Serial>
Executor spanning(Serial serial, diag::TaskSpans spans) {
  using Spanning = SpanningExecutor<Serial>;
  return Executor(Spanning(new typename Spanning::State(std::move(serial), std::move(spans))));
}

struct PendingLaunch {
  std::shared_ptr<detail::TaskControl> control;
  asio::awaitable<void> task;
  std::move_only_function<void(std::exception_ptr)> done;
};

// Tasks spawned from outside the pool (an asyncio loop thread, a test's main thread) are handed over in
// batches: waking a worker is a system call that costs the spawning thread several microseconds, so a
// burst of spawns wakes one worker, which then launches the whole batch; a worker polling for work takes the
// batch with no wake-up at all.
class Submissions;
Submissions& submissions();

class Submissions {
 public:
  // `shard`: the one the task was placed on.
  void add(Shard& shard, PendingLaunch pending) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(pending));
      if (std::exchange(scheduled_, true)) return;
    }
    if (worker_pool().hand_to_poller([] { submissions().launch_all(); })) return;
    // The first task's own shard launches the batch: a task spawned alone then starts with one hand-off, not two.
    asio::post(shard.context, [this] { launch_all(); });
  }

 private:
  // One runs at a time (`scheduled_`).
  void launch_all() {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      batch_.swap(queue_);  // both keep their capacity: no allocation per batch
    }
    // Deferred, not dispatched: the launches go to this worker's private queue without a wake each; the
    // pool spreads them when this handler returns, each worker that takes one waking the next.
    for (auto& pending : batch_) {
      auto& strand = pending.control->strand;  // lives in the control block the handler keeps
      asio::defer(strand, [control = std::move(pending.control), task = std::move(pending.task),
                           done = std::move(pending.done)]() mutable {
        start_on_strand(control, std::move(task), std::move(done));
      });
    }
    const bool burst = batch_.size() > 1;
    batch_.clear();
    if (!burst) {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
    }
    // Look again once the launched tasks have had their turn: a loop spawning in a burst has added more
    // by then, and taking them from here costs it no wake.
    asio::defer(t_shard->context, [this] { launch_all(); });
  }

  std::mutex mutex_;
  std::vector<PendingLaunch> queue_;
  bool scheduled_ = false;
  std::vector<PendingLaunch> batch_;
};

Submissions& submissions() {
  static PerProcess<Submissions> queue;  // never destroyed, like the pool it feeds
  return queue.get([] { return new Submissions(); });
}

}  // namespace

Executor executor() { return (t_shard ? *t_shard : worker_pool().next()).context.get_executor(); }

void detail::resume_as_task(const asio::any_io_executor& executor, std::move_only_function<void()> resume) {
  // The tasks resumed so run on a serial executor of their caller's (spawn_on); any other goes on as it is.
  if (const auto* task = executor.target<SpanningExecutor<Executor>>()) {
    task->run_here(std::move(resume));
    return;
  }
  resume();
}

Executor with_own_spans(Executor serial) { return spanning(std::move(serial), diag::TaskSpans::current()); }

std::size_t shard_count() { return worker_pool().size(); }

Executor shard_executor(std::size_t index) { return worker_pool().shard(index).context.get_executor(); }

int current_shard() noexcept { return t_shard ? t_shard->index : -1; }

int own_shard() noexcept { return t_own_shard ? t_own_shard->index : -1; }

namespace detail {

struct HeldWork {
  Shard* shard;
  asio_private::OpQueue ops;
};

void HeldWorkDeleter::operator()(HeldWork* held) const noexcept {
  // Let go, the work goes to the shard's own queue (to the private one again inside the shard's call stack).
  if (held) asio_private::post_counted(held->shard->scheduler, held->ops);
  delete held;
}

void stop_polling_here() noexcept {
  if (t_is_worker) worker_pool().stop_polling_here();
}

HeldWorkPtr take_held_work() noexcept {
  if (!t_own_shard) return nullptr;
  auto* here = asio_private::running_in(t_own_shard->scheduler);
  if (!here || asio_private::private_queue_empty(*here)) return nullptr;
  // Their work is counted on the shard at once, as run_handed does, so whoever queues them counts each once.
  asio_private::count_private_work(t_own_shard->scheduler, *here);
  HeldWorkPtr held(new HeldWork{t_own_shard, {}});
  asio_private::take_private_queue(*here, held->ops);
  return held;
}

void lend_shard(int index, std::shared_ptr<std::atomic<bool>> stop, HeldWorkPtr held) {
  auto& pool = worker_pool();
  if (index < 0 || static_cast<std::size_t>(index) >= pool.size()) return;
  pool.lend_worker(pool.shard(static_cast<std::size_t>(index)), std::move(stop), std::move(held));
}

void restore_held_work(HeldWorkPtr held) noexcept {
  if (!held) return;
  auto* here = asio_private::running_in(held->shard->scheduler);
  if (!here) return;  // not inside the shard's handler any more: the deleter queues it on the shard
  asio_private::put_back_private_queue(*here, held->ops);
}

}  // namespace detail

bool on_worker_thread() noexcept { return t_is_worker; }

namespace detail {
void enter_kept_scope() noexcept { ++t_kept_scopes; }
void leave_kept_scope() noexcept { --t_kept_scopes; }

bool block_on_is_checked() noexcept {
#ifdef TRAVIK_RUNTIME_CHECKS
  return true;
#else
  return false;
#endif
}
}  // namespace detail

void TaskHandle::cancel() const {
  std::shared_ptr<detail::TaskControl> control = control_.lock();
  if (!control) return;  // ended
  // The signal is not thread-safe: emit it on the task's strand, between two steps of the task.
  auto& strand = control->strand;
  asio::post(strand, [control = std::move(control)] {
    control->cancel_requested = true;
    control->signal.emit(asio::cancellation_type::all);
  });
}

namespace detail {
namespace {
// A task's control block on `strand`, an executor of `shard`, counted there until the task ends.
std::shared_ptr<TaskControl> placed_control(Shard& shard, Executor strand) {
  shard.load.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<TaskControl>(std::move(strand), &shard.load);
}

// The same on a strand of its own, the task's spans starting as `spans`.
std::shared_ptr<TaskControl> placed_control(Shard& shard, diag::TaskSpans spans = diag::TaskSpans::current()) {
  return placed_control(shard, spanning(asio::make_strand(shard.context), std::move(spans)));
}

// The same, on a strand whose first hand-over the thread starting the task may keep (start_here).
std::shared_ptr<TaskControl> placed_control_started_here(Shard& shard) {
  using Start = StartExecutor<asio::io_context::executor_type>;
  return placed_control(shard,
                        spanning(asio::make_strand(Start(shard.context.get_executor())), diag::TaskSpans::current()));
}
}  // namespace

TaskHandle spawn_erased(asio::awaitable<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  Shard& shard = worker_pool().place();
  if (t_is_worker && shard.context.get_executor().running_in_this_thread()) {
    // Placed on the shard this thread runs now: started here, outside co_spawn's own call, so a task that never
    // waits has ended (`done` run) before spawn returns. Launched inside that call, newer asio releases (1.30,
    // 1.36) post such a task's end to its strand instead, and the shard counts it as live until that runs: the
    // tasks spawned next then go to other shards and run beside one another, where they would have run here in
    // turn.
    auto control = placed_control_started_here(shard);
    start_here(control, std::move(task), std::move(done));
    return TaskHandle(control);
  }
  auto control = placed_control(shard);
  if (t_is_worker) {
    launch(control, std::move(task), std::move(done));
  } else {
    submissions().add(shard, PendingLaunch{control, std::move(task), std::move(done)});
  }
  return TaskHandle(control);
}

TaskHandle spawn_under_erased(std::shared_ptr<diag::SpanRecord> span, asio::awaitable<void> task,
                              std::move_only_function<void(std::exception_ptr)> done) {
  Shard& shard = worker_pool().place();
  auto control = placed_control(shard, diag::TaskSpans::under(span));
  if (t_is_worker) {
    launch(control, std::move(task), std::move(done));
  } else {
    submissions().add(shard, PendingLaunch{control, std::move(task), std::move(done)});
  }
  return TaskHandle(control);
}

TaskHandle spawn_in_place_erased(asio::awaitable<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  Shard& shard = worker_pool().place();
  auto control = placed_control_started_here(shard);
  // The first step works for the task's shard: what it starts (a transfer on a lane) goes where its later steps run.
  Shard* outer = std::exchange(t_shard, &shard);
  start_here(control, std::move(task), std::move(done));
  t_shard = outer;
  return TaskHandle(control);
}

HereStart spawn_here_erased(const Executor& serial, asio::awaitable<void> task,
                            std::move_only_function<void(std::exception_ptr)> done) {
  auto* state = new HandOffExecutor::State(serial);
  auto control = std::make_shared<TaskControl>(spanning(HandOffExecutor(state), diag::TaskSpans::current()));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  start_here(control, std::move(task), [ended, done = std::move(done)](std::exception_ptr error) mutable {
    ended->store(true, std::memory_order_release);
    done(error);
  });
  if (ended->load(std::memory_order_acquire)) return HereStart{TaskHandle(control), true};
  HandOffExecutor::move_out(*state);
  return HereStart{TaskHandle(control), false};
}

TaskHandle spawn_posted_erased(asio::awaitable<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  auto control = placed_control(worker_pool().place_elsewhere());
  asio::post(control->strand, [control, task = std::move(task), done = std::move(done)]() mutable {
    start_on_strand(control, std::move(task), std::move(done));
  });
  return TaskHandle(control);
}

TaskHandle spawn_on_erased(Executor serial, asio::awaitable<void> task,
                           std::move_only_function<void(std::exception_ptr)> done) {
  auto control = std::make_shared<TaskControl>(spanning(std::move(serial), diag::TaskSpans::current()));
  launch(control, std::move(task), std::move(done));
  return TaskHandle(control);
}

void post_blocking(std::move_only_function<void()> job) { blocking_pool().post(std::move(job)); }

void post_kept(std::move_only_function<void()> job) {
  g_kept_pool.get([] { return new KeptPool(); }).post(std::move(job));
}

bool on_kept_thread() noexcept { return t_is_kept; }

void block_on_erased(asio::awaitable<void> task) {
#ifdef TRAVIK_RUNTIME_CHECKS
  // A native task that blocks its worker holds up its whole shard; it awaits instead. Only foreign code that keeps
  // the worker (a Python callable, inside a KeptWorker) may block here, and gets a stand-in for the time it waits.
  if (t_is_worker && t_kept_scopes == 0) {
    std::fputs("travik: runtime::block_on called by a task on a worker thread; await the task instead\n", stderr);
    std::abort();
  }
#endif
  // Nothing would run it: waiting would keep the exiting process alive for good.
  if (exiting()) throw std::runtime_error("the process is exiting: no more native work runs");
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr error;
  spawn_erased(std::move(task), [&](std::exception_ptr e) {
    // Notify under the lock: the waiter cannot return and destroy these locals before we unlock.
    std::lock_guard lock(mutex);
    error = e;
    finished = true;
    cv.notify_all();
  });
  std::shared_ptr<std::atomic<bool>> stand_in_stop;
  if (t_is_worker) {
    worker_pool().stop_polling_here();
    stand_in_stop = std::make_shared<std::atomic<bool>>(false);
    // With what this worker posted to its shard so far: the task may be waiting for that.
    worker_pool().lend_worker(*t_own_shard, stand_in_stop, take_held_work());
  }
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return finished; });
  }
  if (stand_in_stop) stand_in_stop->store(true, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

bool stop_pools_for_exit() {
  bool in_flight = false;
  if (auto* pool = g_worker_pool.peek()) in_flight = pool->stop_for_exit();
  if (auto* pool = g_blocking_pool.peek()) in_flight = pool->stop_for_exit() || in_flight;
  if (auto* pool = g_kept_pool.peek()) in_flight = pool->stop_for_exit() || in_flight;
  return in_flight;
}

}  // namespace detail

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(use_tuple);
  co_return !ec;
}

}  // namespace travik::runtime
