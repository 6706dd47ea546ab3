#pragma once
// The Python handles over a run's session-reference registry, shared with the classes that hand one out
// (WorkflowResult.session_refs) and with the peer records (RemoteRefDescriptor values).

#include <nanobind/nanobind.h>

#include "base/uuid.h"
#include "workflow/session_ref_registry.h"

namespace travik::python::workflow {

namespace nb = nanobind;
namespace engine = travik::workflow;

struct PySessionRefRegistry {
  engine::SharedRegistry registry;
};
struct PyRegistryKey {
  Uuid key;
};
struct PyRemoteRefDescriptor {
  engine::RemoteRefDescriptor record;
};
struct PyRefLifetime {
  engine::RefLifetime value;
};

// A new SessionRefRegistry object over `registry` (lock held).
nb::object registry_object(engine::SharedRegistry registry);
// A new RegistryKey object.
nb::object registry_key_object(const Uuid& key);
// A new RemoteRefDescriptor object holding a copy of `record`.
nb::object remote_descriptor_object(const engine::RemoteRefDescriptor& record);
// The shared member object of `lifetime`.
nb::object lifetime_object(engine::RefLifetime lifetime);

void register_session_registry(nb::module_& m);  // SessionRefRegistry, RegistryKey, RemoteRefDescriptor, RefLifetime

}  // namespace travik::python::workflow
