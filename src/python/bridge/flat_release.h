#pragma once
// release_flat(): drops Python references held by objects that may nest without bound (a workflow holding steps
// holding workflows), in constant native stack whatever the depth of the nest. Lock held.

#include <nanobind/nanobind.h>

#include <vector>

namespace travik::python::bridge {

// Empties `ref` (or `refs`) and releases what it held. A release made while another is running on this thread
// is queued and done by the outermost one once the current one returns, so freeing a chain of objects turns
// into a loop instead of one nested deallocation per link.
void release_flat(nanobind::object& ref) noexcept;
void release_flat(std::vector<nanobind::object>& refs) noexcept;

}  // namespace travik::python::bridge
