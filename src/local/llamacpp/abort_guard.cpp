#include "local/llamacpp/abort_guard.h"

#include <ggml.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace travik::local::llamacpp {
namespace {

// Taken before every ordinary static initializer of this binary, ggml's among them.
struct HostTerminate {
  std::terminate_handler handler = std::get_terminate();
};
__attribute__((init_priority(101))) HostTerminate host_terminate;

// ggml aborts once this returns.
void print_assertion(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void quiet_engine_aborts() {
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_set_abort_callback(print_assertion);
    std::set_terminate(host_terminate.handler);
  });
}

}  // namespace travik::local::llamacpp
