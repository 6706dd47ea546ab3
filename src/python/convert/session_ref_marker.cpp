// Routing objects into the active session registry and resolving markers back to them.
#include "python/bridge/errors.h"
#include "python/convert/session_ref_marker.h"

#include "python/convert/json_value.h"
#include "python/convert/session_registry.h"
#include "python/convert/tagged_payload.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <type_traits>

namespace travik::python::convert {
namespace {

// An attribute lookup; any failure, AttributeError or not, counts as "no hook".
bool has_serialize_hook(nb::handle object) {
  nb::object hook = nb::steal(PyObject_GetAttrString(object.ptr(), "__travik_serialize__"));
  if (hook.is_valid()) return true;
  // The failed lookup leaves the Python error indicator set; it must be cleared before further
  // Python calls are made.
  PyErr_Clear();
  return false;
}

// The payload value of a hooked object, or nullptr when its hook fails: such an object is kept live instead.
std::shared_ptr<const PySessionRefSerializable> try_serialize(nb::handle object) {
  try {
    // Only Python exceptions become nullptr; any other C++ exception passes through to the caller.
    return serialize_with_type_tag(object);
  } catch (nb::python_error&) {
    return nullptr;
  }
}

}  // namespace

Json route_to_session_registry(nb::handle object) {
  std::shared_ptr<SessionRegistry> registry = current_session_registry();
  // Checked before the hook is looked up, so no user code runs when there is nowhere to store the
  // result.
  if (!registry) {
    bridge::raise_type_error(
        fmt::format("cannot serialize `{}` to JSON outside an active workflow step. Construct the event inside a "
                    "`@step`-decorated function so non-JSON values can be auto-routed to the session registry, or "
                    "convert the value to a JSON-serializable form first.",
                    type_name_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()))))));
  }
  // Null stands for both "no hook" and "hook failed", so the insertion below needs only one test
  // to fall back to the live object.
  std::shared_ptr<const PySessionRefSerializable> serializable =
      has_serialize_hook(object) ? try_serialize(object) : nullptr;
  // The payload value carries the serialized bytes along with the object, while the plain
  // insertion holds the object alone. The handle owns nothing, so borrow takes a new reference for
  // the registry to keep.
  Result<SessionRefKey, std::string> key =
      serializable ? registry->insert_serializable(std::move(serializable)) : registry->insert(nb::borrow(object));
  if (!key) bridge::raise_runtime_error(key.error());
  Json marker = Json::object();
  marker[std::string(kSessionRefMarker)] = format_session_ref_key(*key);
  return marker;
}

nb::object resolve_session_ref(const std::string& key_text) {
  // Lookup uses the parsed bytes, so upper-case or braced text finds the same entry as the form
  // written into markers. The messages below quote the text as it was given.
  Result<SessionRefKey, std::string> key = parse_session_ref_key(key_text);
  if (!key) bridge::raise_runtime_error(fmt::format("malformed session ref uuid `{}`: {}", key_text, key.error()));

  std::shared_ptr<SessionRegistry> registry = current_session_registry();
  if (!registry) {
    bridge::raise_runtime_error(
        fmt::format("session ref `{}` cannot be resolved: no registry is installed (this value can only be read "
                    "from inside an active workflow step or the workflow handler that produced it)",
                    key_text));
  }

  // The entry is held in found for the whole block, since the get_if pointers below point into it.
  if (std::optional<RegistryValue> found = registry->get(*key)) {
    if (auto* live = std::get_if<nb::object>(&*found)) return *live;
    if (auto* value = std::get_if<std::shared_ptr<const PySessionRefSerializable>>(&*found)) {
      // A null payload pointer does not end the search; it falls through to the sidecar like a
      // cross-runtime entry.
      if (*value) return (*value)->object();
    }
    // The sidecar can still hold a Python payload for a key whose main entry has no Python form.
    // Only when both fail is the type error raised.
    if (auto sidecar = registry->get_serializable(*key)) return sidecar->object();
    bridge::raise_runtime_error(
        fmt::format("session ref `{}` has unexpected runtime type (expected Python object or serializable session "
                    "ref, got cross-runtime entry)",
                    key_text));
  }
  // Asked only after the main map has missed, so a value held locally takes precedence over a
  // remote descriptor for the same key.
  if (std::optional<std::string> origin = registry->get_remote_origin(*key)) {
    bridge::raise_runtime_error(
        fmt::format("session ref `{0}` is a remote ref on peer `{1}` — call "
                    "peer_client.deref_session_ref('{0}') to fetch the value, or use "
                    "Workflow.run_remote() which handles this automatically",
                    key_text, *origin));
  }
  // Reached when the key is well formed and a registry is active, but neither a main entry nor a
  // remote origin is known.
  bridge::raise_runtime_error(
      fmt::format("session ref `{}` no longer available (the workflow may have been resumed in a different "
                  "process, or the registry was cleared)",
                  key_text));
}

}  // namespace travik::python::convert
