#pragma once
// The Python handles over a run's session-reference registry, shared with the classes that hand one out
// (WorkflowResult.session_refs) and with the peer records (RemoteRefDescriptor values).

#include <nanobind/nanobind.h>

#include "base/uuid.h"
#include "workflow/session_ref_registry.h"

namespace travik::python::workflow {

namespace nb = nanobind;
namespace core_workflow = travik::workflow;

struct PySessionRefRegistry {
  core_workflow::SharedRegistry registry;
};
struct PyRegistryKey {
  Uuid key;
  friend bool operator==(const PyRegistryKey&, const PyRegistryKey&) = default;
};
struct PyRemoteRefDescriptor {
  core_workflow::RemoteRefDescriptor record;
};
struct PyRefLifetime {
  core_workflow::RefLifetime value;
};

// A new SessionRefRegistry object over `registry` (lock held).
nb::object registry_object(core_workflow::SharedRegistry registry);
// A new RegistryKey object.
nb::object registry_key_object(const Uuid& key);
// A new RemoteRefDescriptor object holding a copy of `record`.
nb::object remote_descriptor_object(const core_workflow::RemoteRefDescriptor& record);
// The shared member object of `lifetime`.
nb::object lifetime_object(core_workflow::RefLifetime lifetime);

void register_session_registry(nb::module_& m);  // SessionRefRegistry, RegistryKey, RemoteRefDescriptor, RefLifetime

}  // namespace travik::python::workflow
