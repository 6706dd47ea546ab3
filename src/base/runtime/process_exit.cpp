// Parking the runtime's threads for the process's exit.
#include "base/runtime/process_exit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace travik::runtime {
namespace {

std::atomic<bool> g_exiting{false};
std::atomic<pthread_t> g_exit_thread{};  // set before g_exiting
std::atomic<int> g_live{0};              // runtime threads running now
std::atomic<int> g_parked{0};            // of those, the ones parked for the exit

// A forked child has none of the parent's threads; its runtime starts again from none.
void reset_counts_in_child() noexcept {
  g_live.store(0, std::memory_order_relaxed);
  g_parked.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const bool g_counts_reset_on_fork = pthread_atfork(nullptr, nullptr, &reset_counts_in_child) == 0;

// Work still running past the bound uses objects that static destructors would free under it (the runtime's
// own, the TLS and engine libraries'). Registered as the exit begins, after every such object was made, this runs
// before their destructors: it ends the process there, with the program's own status.
void end_before_static_destructors(int status, void*) noexcept {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Signals go to the threads that handle them (the interpreter's main thread), not to a stopped one.
void block_signals() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

bool exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

bool exit_began_here() noexcept {
  return exiting() && pthread_equal(g_exit_thread.load(std::memory_order_relaxed), pthread_self());
}

void stop_thread_for_exit() noexcept {
  block_signals();
  while (true) pause();
}

namespace detail {

RuntimeThread::RuntimeThread() noexcept { g_live.fetch_add(1, std::memory_order_relaxed); }
RuntimeThread::~RuntimeThread() { g_live.fetch_sub(1, std::memory_order_release); }

void park_for_exit() noexcept {
  block_signals();
  g_parked.fetch_add(1, std::memory_order_release);
  stop_thread_for_exit();
}

}  // namespace detail

bool end_for_exit(std::chrono::milliseconds bound) {
  if (exiting()) return false;
  g_exit_thread.store(pthread_self(), std::memory_order_relaxed);
  if (g_exiting.exchange(true, std::memory_order_acq_rel)) return false;
  const bool in_flight = detail::stop_pools_for_exit();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto still_running = [] { return g_parked.load(std::memory_order_acquire) < g_live.load(std::memory_order_acquire); };
  while (still_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (still_running()) ::on_exit(&end_before_static_destructors, nullptr);
  return in_flight;
}

}  // namespace travik::runtime
