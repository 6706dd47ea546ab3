#pragma once
// An awaitable that already holds its value: awaiting it returns the value without a future, a callback or a
// trip through the loop. For steps of native iterators that often have their next item at hand.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// Lock held. An awaitable resolving to `value` at once, every time it is awaited.
nanobind::object ready_awaitable(nanobind::handle value);

}  // namespace travik::python::bridge
