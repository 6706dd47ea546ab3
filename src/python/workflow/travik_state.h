#pragma once
// Typed workflow state: a TravikState object stored under key K becomes one context entry per attribute
// ("K.attr") plus an object-state record under "K.__travik_meta__" naming its class, fields and transient
// names; reading the record rebuilds the object.
//
// Attributes named in `Meta.transient` go to the context's live-object tier only, so snapshots and
// checkpoints never carry them; after a resume they read back as None until `restore()` reopens them.
// Reading a record resolves its class only among modules already imported, and only a TravikState subclass:
// nothing is imported by a name found in data.

#include <nanobind/nanobind.h>

#include <string>

#include "base/json/fwd.h"

namespace travik::python::workflow {

namespace nb = nanobind;

struct PyTravikState {};

// What the state-object walk needs of a run's context. Each call is one context operation; lock held.
class StateObjectStore {
 public:
  virtual ~StateObjectStore() = default;
  // Stores `value` under `key` with the full tier choice of Context.set (a nested TravikState included).
  virtual void set_py_value(const std::string& key, nb::handle value) = 0;
  // Stores `value` in the live-object tier only (never snapshotted) and clears any durable entry of `key`.
  virtual void set_live_object(const std::string& key, nb::handle value) = 0;
  // Reads `key` as Context.get does (a nested record rebuilds its object); None when nothing is stored.
  virtual nb::object get_py_value(const std::string& key) = 0;
  // Stores a Json state entry.
  virtual void set_json(const std::string& key, const Json& value) = 0;
  // A new Python Context object over a copy of the context handle, for field stores.
  virtual nb::object context_object() = 0;
};

// Whether `value` is an instance of TravikState (or a subclass). Lock held.
[[nodiscard]] bool is_travik_state(nb::handle value);
// Writes `object` under `key`; raises on failure (entries already written stay, the record is not stored).
void write_state_object(StateObjectStore& store, const std::string& key, nb::handle object);
// Rebuilds the object recorded by `record` (the Json under the record key); raises on failure.
[[nodiscard]] nb::object read_state_object(StateObjectStore& store, const std::string& key, const Json& record);

}  // namespace travik::python::workflow
