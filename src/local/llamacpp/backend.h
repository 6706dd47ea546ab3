#pragma once
// BackendLease: a hold on llama.cpp's process-wide backend, shared by every engine that runs on llama.cpp's code
// (the llama.cpp engine and the tensor-library LLM). The first lease starts the backend and the last one frees it,
// so neither engine frees it under the other, and neither refuses the other.

#include <cstddef>
#include <cstdint>

namespace travik::local::llamacpp {

class BackendLease {
 public:
  BackendLease();   // the first lease quietens llama.cpp's log and starts the backend
  ~BackendLease();  // the last lease frees it; its holder frees its models first
  BackendLease(const BackendLease&) = delete;
  BackendLease& operator=(const BackendLease&) = delete;
};

// How many leases are held now.
std::size_t backend_leases();

// How many workers a context should run: `wanted`, but no more than the cores the calling thread may run on.
// llama.cpp's workers meet at a spinning barrier after every graph node, so a worker without a core of its own
// turns each meeting into a wait for the scheduler (a hundredfold slowdown on two cores).
std::int32_t worker_threads(std::int32_t wanted);

}  // namespace travik::local::llamacpp
