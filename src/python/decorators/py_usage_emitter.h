#pragma once
// PyHostUsageEmitter: the library usage emitter that hands each event to a Python UsageEmitter object's `emit`,
// as a new Python UsageEvent. An `emit` written as `async def` is awaited: its coroutine runs on the caller's
// asyncio loop and the model call waits for it without holding the interpreter lock or a worker thread.
// Nothing `emit` does reaches the model call: its exceptions become warnings, its result is ignored.
//
// The interpreter lock is taken inside blocking sections (runtime::run_blocking) to build the event and call
// `emit`, and on the loop thread while a coroutine runs: never on a worker that a blocking bridge may be
// waiting for.

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/decorators/usage_emitter.h"

namespace travik::python::decorators {

// Lock held; keeps a strong reference to `emitter` for as long as the result lives.
std::shared_ptr<llm::decorators::UsageEmitter> make_py_host_usage_emitter(nanobind::handle emitter);

}  // namespace travik::python::decorators
