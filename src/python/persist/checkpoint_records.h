#pragma once
// The Python checkpoint record classes, WorkflowCheckpoint and PersistedEvent, shared with the store
// classes that take and hand out checkpoints.

#include <nanobind/nanobind.h>

#include <string>

#include "base/uuid.h"
#include "persist/checkpoint.h"
#include "python/bridge/py_of.h"

namespace travik::python::persist {

struct PyWorkflowCheckpoint {
  travik::persist::WorkflowCheckpoint record;
};

struct PyPersistedEvent {
  travik::persist::SerializedEvent record;
};

// A run id argument in any of the accepted UUID forms; ValueError "invalid run_id UUID: {}" otherwise.
Uuid parse_run_id(const std::string& text);

void register_checkpoint_records(nanobind::module_& m);

}  // namespace travik::python::persist

namespace travik::python::bridge {
template <>
struct PyOf<travik::persist::SerializedEvent> {
  using type = persist::PyPersistedEvent;
};
}  // namespace travik::python::bridge
