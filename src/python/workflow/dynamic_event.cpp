// DynamicEvent: a free-standing event value (type name and JSON payload) that is not an Event, so nothing
// that needs an Event accepts it; its data members are reached through to_dict only.
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/workflow/current_session.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace travik::python::workflow {

namespace {

// Its own record: the declared reads below hold the event's shared borrow.
struct PyDynamicEvent : PyEvent {};

constexpr const char* kDynamicEventDoc =
    "DynamicEvent(event_type, **kwargs)\n--\n\n"
    "A type-erased event carrying its type name and JSON payload.\n\n"
    "Mirrors the engine's dynamic event: events defined in other language bindings travel through the\n"
    "engine in this form.\n\n"
    "Python usage:\n\n"
    "    ev = DynamicEvent(\"MyEvent\", key=\"value\", count=1)\n"
    "    print(ev.event_type)  # MyEvent\n"
    "    print(ev.to_dict())   # {'count': 1, 'key': 'value'}\n";

}  // namespace

void register_dynamic_event(nb::module_& m) {
  // nanobind's own properties: their getters refuse a None receiver with nanobind's text.
  using D = PyDynamicEvent;
  bridge::RecordClass<D, bridge::NoneReceiver::kRefused> cls(m, "DynamicEvent", kDynamicEventDoc);
  cls.def(
      "__init__",
      [](D* self, nb::handle event_type, nb::kwargs kwargs) {
        auto type_name = bridge::arg_str(event_type, "event_type");
        auto data = event_kwargs_to_json(kwargs);
        new (self) D{{std::move(type_name), std::move(data), current_registry()}};
      },
      nb::arg("event_type").none(), nb::arg("kwargs"), nb::sig("def __init__(self, event_type, **kwargs)"));
  cls.getter("event_type", [](const D& d) { return d.event_type; });
  cls.method("to_dict", [](const D& d) { return event_data_to_py(d, d.data); });
  cls.repr([](const D& d) { return fmt::format("DynamicEvent('{}', {})", d.event_type, d.data.dump()); });
}

}  // namespace travik::python::workflow
