// Python deserializers for named event types: register_event_deserializer, try_deserialize_event and
// intern_event_type. Every name registered from Python gets the same engine reader, which calls the
// Python callable only while try_deserialize_event asks on the same thread: events the engine itself
// rebuilds (pending events of a resumed run, on its own threads) never run Python code this way.
#include "base/json/record.h"
#include "events/builtin_events.h"
#include "events/deserializer_registry.h"
#include "events/event_types.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/py_ref.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/event_conversions.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace travik::python::workflow {

namespace {

constexpr const char* kRegisterDoc =
    "Register a Python callable as the deserializer for the given event type.\n\n"
    "The callable receives the JSON payload as a Python dict and must return an event; the event is\n"
    "wrapped as a dynamic event for transport through the workflow engine.\n\n"
    "    def make_my_event(data):\n"
    "        return Event(\"MyEvent\", **data)\n\n"
    "    register_event_deserializer(\"MyEvent\", make_my_event)\n";
constexpr const char* kTryDoc =
    "Attempt to deserialize a JSON string into an event using the registry.\n\n"
    "Returns ``None`` when no deserializer is registered for ``name``.";
constexpr const char* kInternDoc =
    "Intern a dynamic event-type name so it can be referenced as a stable identifier.\n\n"
    "Returns the interned string, always equal to ``name``.";

// Name to callable. Taken after the interpreter lock; never held while Python code runs or while the engine's
// registry is called.
struct PyDeserializers {
  std::mutex mutex;
  std::map<std::string, bridge::PyRef, std::less<>> callables;
};

PyDeserializers& deserializers() {
  static auto* map = new PyDeserializers();  // references are released at interpreter exit, the map never
  return *map;
}

// The name whose deserializer try_deserialize_event is asking for on this thread, or none.
thread_local std::optional<std::string> t_current_name;

// Sets the thread's name for one lookup and clears it afterwards, also when the lookup throws.
class CurrentName {
 public:
  explicit CurrentName(std::string name) { t_current_name = std::move(name); }
  ~CurrentName() { t_current_name.reset(); }
  CurrentName(const CurrentName&) = delete;
  CurrentName& operator=(const CurrentName&) = delete;
};

nb::object callable_for(const std::string& name) {
  auto& map = deserializers();
  std::lock_guard lock(map.mutex);
  auto found = map.callables.find(name);
  if (found == map.callables.end()) return nb::object();
  return found->second.object();
}

// The engine reader behind every name registered from Python. Must not throw: every failure gives nothing.
events::BoxedEvent call_python_deserializer(const Json& value) {
  if (!t_current_name) return nullptr;
  const std::string name = *t_current_name;
  nb::gil_scoped_acquire gil;
  if (!nb::is_alive()) return nullptr;
  try {
    nb::object callable = callable_for(name);
    if (!callable.is_valid()) return nullptr;
    nb::object argument = convert::json_to_py_with_refs(value);
    nb::object made = nb::steal(PyObject_CallOneArg(callable.ptr(), argument.ptr()));
    if (!made.is_valid()) throw nb::python_error();
    const PyEvent* event = event_record(made);
    if (event == nullptr) return nullptr;
    bridge::SharedBorrow borrow(event->borrow.flag);
    return std::make_unique<events::DynamicEvent>(event->event_type, BoxedJson(event->data));
  } catch (nb::python_error&) {
    // Dropped without a traceback: the caller sees "no event".
  } catch (...) {
    // Any other failure of the reader reads as "no event" too.
  }
  PyErr_Clear();
  return nullptr;
}

void release_at_exit() {
  std::map<std::string, bridge::PyRef, std::less<>> released;
  {
    auto& map = deserializers();
    std::lock_guard lock(map.mutex);
    released.swap(map.callables);
  }
}

}  // namespace

void register_event_deserializers(nb::module_& m) {
  m.def(
      "register_event_deserializer",
      [](nb::handle name, nb::handle deserializer) {
        auto text = bridge::arg_str(name, "name");
        const std::string_view interned = events::intern_event_type(text);
        bridge::PyRef held(deserializer);
        bridge::PyRef replaced;
        {
          auto& map = deserializers();
          std::lock_guard lock(map.mutex);
          auto [entry, inserted] = map.callables.try_emplace(text);
          replaced = std::exchange(entry->second, std::move(held));
        }
        events::register_deserializer(interned, &call_python_deserializer);
      },
      nb::arg("name").none(), nb::arg("deserializer").none(),
      nb::sig("def register_event_deserializer(name, deserializer)"), kRegisterDoc);
  m.def(
      "try_deserialize_event",
      [](nb::handle name, nb::handle json_str) -> nb::object {
        auto text = bridge::arg_str(name, "name");
        auto payload = bridge::arg_str(json_str, "json_str");
        Json value;
        if (auto parsed = json::parse_json(payload, value); !parsed) {
          bridge::raise_value_error(fmt::format("invalid JSON: {}", parsed.error().display()));
        }
        events::BoxedEvent event;
        {
          CurrentName current(text);
          event = events::try_deserialize(text, value);
        }
        if (!event) return nb::none();
        return make_event_object(py_event_from_engine_event(*event));
      },
      nb::arg("name").none(), nb::arg("json_str").none(), nb::sig("def try_deserialize_event(name, json_str)"),
      kTryDoc);
  m.def(
      "intern_event_type",
      [](nb::handle name) {
        auto text = bridge::arg_str(name, "name");
        const std::string_view interned = events::intern_event_type(text);
        return nb::str(interned.data(), interned.size());
      },
      nb::arg("name").none(), nb::sig("def intern_event_type(name)"), kInternDoc);
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&release_at_exit));
}

}  // namespace travik::python::workflow
