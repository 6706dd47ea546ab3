// DynamicEvent: a free-standing event value (type name and JSON payload) that is not an Event, so nothing
// that needs an Event accepts it; its data members are reached through to_dict only.
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/families.h"
#include "python/workflow/current_session.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace travik::python::workflow {

namespace {

struct PyDynamicEvent {
  PyEvent record;
};

constexpr const char* kDynamicEventDoc =
    "DynamicEvent(event_type, **kwargs)\n--\n\n"
    "A type-erased event carrying its type name and JSON payload.\n\n"
    "Mirrors the engine's dynamic event: events defined in other language bindings travel through the\n"
    "engine in this form.\n\n"
    "Python usage:\n\n"
    "    ev = DynamicEvent(\"MyEvent\", key=\"value\", count=1)\n"
    "    print(ev.event_type)  # MyEvent\n"
    "    print(ev.to_dict())   # {'count': 1, 'key': 'value'}\n";

const PyEvent& record_of(nb::handle self) { return bridge::self_instance<PyDynamicEvent>(self).record; }

}  // namespace

void register_dynamic_event(nb::module_& m) {
  nb::class_<PyDynamicEvent>(m, "DynamicEvent", kDynamicEventDoc, nb::is_final())
      .def(
          "__init__",
          [](PyDynamicEvent* self, nb::handle event_type, nb::kwargs kwargs) {
            auto type_name = bridge::arg_str(event_type, "event_type");
            auto data = event_kwargs_to_json(kwargs);
            new (self) PyDynamicEvent{PyEvent{std::move(type_name), std::move(data), current_registry()}};
          },
          nb::arg("event_type").none(), nb::arg("kwargs"), nb::sig("def __init__(self, event_type, **kwargs)"))
      .def_prop_ro("event_type",
                   [](nb::handle self) {
                     const PyEvent& record = record_of(self);
                     bridge::SharedBorrow borrow(record.borrow.flag);
                     return record.event_type;
                   })
      .def(
          "to_dict",
          [](nb::handle self) {
            const PyEvent& record = record_of(self);
            bridge::SharedBorrow borrow(record.borrow.flag);
            return event_data_to_py(record, record.data);
          },
          nb::sig("def to_dict(self)"))
      .def("__repr__", [](nb::handle self) {
        const PyEvent& record = record_of(self);
        bridge::SharedBorrow borrow(record.borrow.flag);
        return fmt::format("DynamicEvent('{}', {})", record.event_type, record.data.dump());
      });
  nb::type<PyDynamicEvent>().attr("__module__") = "builtins";
}

}  // namespace travik::python::workflow
