#pragma once
// asyncio's module attributes, looked up once at each place that uses one:
//   static nanobind::handle iscoroutine = bridge::asyncio_attr("iscoroutine");

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// The attribute `name` of the asyncio module (imported if need be). The reference is never given back: the object
// lives as long as the interpreter. Lock held.
inline nanobind::handle asyncio_attr(const char* name) {
  return nanobind::object(nanobind::module_::import_("asyncio").attr(name)).release();
}

}  // namespace travik::python::bridge
