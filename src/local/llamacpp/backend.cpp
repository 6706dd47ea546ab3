/*
 * Ties the llama.cpp backend's lifetime to a mutex-guarded count of leases and fits worker counts
 * to the thread's CPU affinity.
 */
#include "local/llamacpp/backend.h"

#include <llama.h>

#include <sched.h>

#include <algorithm>
#include <mutex>

#include "local/llamacpp/abort_guard.h"

namespace travik::local::llamacpp {
namespace {

std::mutex leases_mutex;
std::size_t leases = 0;

void drop_log(ggml_log_level, const char*, void*) {}

}  // namespace

BackendLease::BackendLease() {
  quiet_engine_aborts();
  // Held through the start, so a second lease cannot return before the backend is up.
  std::lock_guard lock(leases_mutex);
  if (leases++ == 0) {
    llama_log_set(drop_log, nullptr);
    llama_backend_init();
  }
}

BackendLease::~BackendLease() {
  std::lock_guard lock(leases_mutex);
  if (--leases == 0) llama_backend_free();
}

std::size_t backend_leases() {
  std::lock_guard lock(leases_mutex);
  return leases;
}

std::int32_t worker_threads(std::int32_t wanted) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return wanted;
  // Wanting 8 on 2 cores gives 2. The inner max keeps the upper bound from falling below 1, which
  // clamp requires.
  return std::clamp(static_cast<std::int32_t>(CPU_COUNT(&allowed)), 1, std::max(wanted, 1));
}

}  // namespace travik::local::llamacpp
