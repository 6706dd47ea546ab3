#pragma once
// BackendLease: a hold on llama.cpp's process-wide backend, shared by every engine that runs on llama.cpp's code
// (the llama.cpp engine and the tensor-library LLM). The first lease starts the backend and the last one frees it,
// so neither engine frees it under the other, and neither refuses the other.

#include <cstddef>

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

}  // namespace travik::local::llamacpp
