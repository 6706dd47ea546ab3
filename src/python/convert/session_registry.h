#pragma once
// The seam between the value conversion and a workflow run's session-reference registry. The workflow bindings
// implement SessionRegistry over the engine's registry and install a locator that finds the registry active for
// the calling code; until a locator is installed there is never an active registry, and the conversion behaves
// as it does outside any step.

#include "base/result.h"
#include "python/convert/session_ref_key.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace travik::python::convert {

namespace nb = nanobind;

class PySessionRefSerializable;

// An entry some other component stored; it has no Python form.
struct CrossRuntimeEntry {};

// What the main map holds under a key, in the kinds the conversion tells apart.
using RegistryValue = std::variant<nb::object, std::shared_ptr<const PySessionRefSerializable>, CrossRuntimeEntry>;

// Every method is called with the interpreter lock held and runs to completion on the calling thread; an
// implementation must never wait for the interpreter lock.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;

  // Each insertion stores the value under a fresh random (version 4) key for the life of the run's context.
  // When the registry refuses (it is full), the error is the registry's own display text.
  [[nodiscard]] virtual Result<SessionRefKey, std::string> insert(nb::object object) = 0;
  // The value goes into the main map and the serializable sidecar alike.
  [[nodiscard]] virtual Result<SessionRefKey, std::string> insert_serializable(
      std::shared_ptr<const PySessionRefSerializable> value) = 0;

  // The main map's entry, or nullopt when the key is not there.
  [[nodiscard]] virtual std::optional<RegistryValue> get(const SessionRefKey& key) = 0;
  // The serializable sidecar's entry when it is a Python payload value, else nullptr.
  [[nodiscard]] virtual std::shared_ptr<const PySessionRefSerializable> get_serializable(const SessionRefKey& key) = 0;
  // The `origin_node_id` of the key's remote descriptor, when the key is known only as a remote reference.
  [[nodiscard]] virtual std::optional<std::string> get_remote_origin(const SessionRefKey& key) = 0;
};

// Finds the registry active for the calling code (nullptr for none); called with the interpreter lock held.
using SessionRegistryLocator = std::shared_ptr<SessionRegistry> (*)();

// Installed once by the workflow bindings at import; passing nullptr removes it.
void install_session_registry_locator(SessionRegistryLocator locator);

// The active registry, or nullptr when there is none (or no locator is installed).
[[nodiscard]] std::shared_ptr<SessionRegistry> current_session_registry();

}  // namespace travik::python::convert
