// Event, StartEvent and StopEvent. A Python subclass of Event gets a generated __init__ that is a native
// closure over the class name: no source text is built from the name, so no class name can run code.
#include "python/bridge/errors.h"
#include "python/workflow/events.h"

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/current_session.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace travik::python::workflow {

namespace {

constexpr const char* kEventDoc =
    "Event(event_type=None, **kwargs)\n--\n\n"
    "A dict-like event object exposed to Python.\n\n"
    "Python usage:\n\n"
    "    ev = Event(\"AnalyzeEvent\", text=\"hello\", score=0.9)\n"
    "    ev.text        # 'hello'\n"
    "    ev.to_dict()   # {'score': 0.9, 'text': 'hello'}\n";
constexpr const char* kStartEventDoc =
    "StartEvent(**kwargs)\n--\n\n"
    "A start event that kicks off a workflow.\n\n"
    "Python usage:\n\n"
    "    ev = StartEvent(text=\"hello\", count=3)\n";
constexpr const char* kStopEventDoc =
    "StopEvent(**kwargs)\n--\n\n"
    "A stop event that terminates a workflow with a result.\n\n"
    "Python usage:\n\n"
    "    ev = StopEvent(result={\"answer\": 42})\n";
constexpr const char* kInitSubclassDoc =
    "__init_subclass__($cls, **_kwargs)\n--\n\n"
    "Called when a Python subclass of Event is defined.\n\n"
    "Gives the subclass an ``__init__`` that sets ``event_type`` to the class name:\n\n"
    "    class GreetEvent(Event):\n"
    "        name: str\n"
    "        style: str\n\n"
    "    GreetEvent(name=\"Ada\", style=\"warm\").event_type  # 'GreetEvent'\n";

Json kwargs_to_json(const nb::kwargs& kwargs) { return event_kwargs_to_json(kwargs); }

// Python calls `__getattr__` only after normal lookup has failed. A data key named `to_dict` or
// `event_type` is therefore hidden by the class attribute and can be read through to_dict() only.
nb::object data_member(const PyEvent& event, const std::string& name) {
  bridge::SharedBorrow borrow(event.borrow.flag);
  // The data of a record made from an engine event need not be an object. Such a record has no
  // members, so a lookup ends in the AttributeError below, which hasattr() and getattr() with a
  // default understand.
  if (event.data.is_object()) {
    auto found = event.data.find(name);
    if (found != event.data.end()) return event_data_to_py(event, *found);
  }
  bridge::raise_attribute_error(fmt::format("'Event' object has no attribute '{}'", name));
}

// The payload is shown as JSON text, not as a Python dict: a true value prints as `true`, not
// `True`.
std::string render(const PyEvent& event) {
  bridge::SharedBorrow borrow(event.borrow.flag);
  return fmt::format("Event('{}', {})", event.event_type, event.data.dump());
}

// An instance can exist without a record, for example when it was made by `__new__` and no
// `__init__` has run. Its storage is then raw memory, so readiness is checked before the pointer
// is used. The methods take a plain handle, which leaves this check to them.
PyEvent& ready_record(nb::handle self) {
  if (!nb::isinstance<PyEvent>(self) || !nb::inst_ready(self)) bridge::raise_not_instance(self, "Event", nullptr);
  return *nb::inst_ptr<PyEvent>(self);
}

// The generated __init__ of a subclass: the base constructor stores the keyword arguments, then the event
// type becomes the class name. A positional argument is refused as a plain Python __init__ would.
nb::object generated_init(std::string class_name) {
  return nb::cpp_function(
      [class_name = std::move(class_name)](nb::handle self, nb::args args, nb::kwargs kwargs) {
        // The added 1 counts `self`, as Python does: `GreetEvent("Ada")` has one entry in `args`
        // and reports that 2 were given.
        if (args.size() != 0) {
          bridge::raise_type_error(
              fmt::format("__init__() takes 1 positional argument but {} were given", args.size() + 1));
        }
        // `event_type` belongs to the base constructor's parameter, never to the data.
        if (kwargs.contains("event_type")) PyDict_DelItemString(kwargs.ptr(), "event_type");
        // The record is constructed in place only if there is none yet. Constructing over a live
        // one would skip its destructor and leak its data and registry reference.
        if (!nb::inst_ready(self)) {
          new (nb::inst_ptr<PyEvent>(self)) PyEvent{std::string(), kwargs_to_json(kwargs), current_registry()};
          nb::inst_mark_ready(self);
        }
        PyEvent& record = *nb::inst_ptr<PyEvent>(self);
        // Taken only now, after the keyword conversion, and held just for the assignment, so a
        // reader cannot see the type name change under it.
        bridge::ExclusiveBorrow borrow(record.borrow.flag);
        record.event_type = class_name;
      },
      nb::is_method(), nb::name("__init__"));
}

// The inner braces fill the PyEvent base of the aggregate. A keyword called `event_type` gets no
// special treatment here: it goes into the data, while the attribute of that name keeps giving the
// fixed type.
template <class Py>
void init_fixed(Py* self, const char* event_type, const nb::kwargs& kwargs) {
  new (self) Py{{event_type, kwargs_to_json(kwargs), current_registry()}};
}

// Event.__init_subclass__: every subclass but the two built-in names gets the generated __init__. The
// class statement's keywords are accepted and ignored.
PyObject* init_subclass(PyObject* cls, PyObject* args, PyObject*) {
  // The interpreter calls this function directly through a C pointer, so no C++ exception may
  // leave it. A failure has to become a pending Python error and a null return.
  try {
    if (PyTuple_GET_SIZE(args) != 0) {
      bridge::raise_type_error(
          fmt::format("__init_subclass__() takes 0 positional arguments but {} were given", PyTuple_GET_SIZE(args)));
    }
    // A metaclass can make `__name__` something other than a str, so the type is checked before
    // the cast.
    nb::object name = nb::handle(cls).attr("__name__");
    if (!nb::isinstance<nb::str>(name)) {
      bridge::raise_type_error("class __name__ must be a str");
    }
    auto text = nb::cast<std::string>(name);
    // The test looks at the name alone: a Python subclass of Event that is itself called
    // `StartEvent` gets no generated `__init__` and inherits the one of Event, with its
    // `event_type` parameter.
    if (text != "StopEvent" && text != "StartEvent") nb::setattr(cls, "__init__", generated_init(std::move(text)));
    Py_RETURN_NONE;
  } catch (nb::python_error& error) {
    // python_error is also a std::exception, so it has to be caught first. Restoring it keeps the
    // original exception type, where the handler below would turn it into a RuntimeError.
    error.restore();
    return nullptr;
  } catch (const std::exception& error) {
    return bridge::set_runtime_error(error.what());
  }
}

}  // namespace

Json event_kwargs_to_json(const nb::kwargs& kwargs) {
  if (!kwargs) return Json::object();
  return convert::py_dict_to_json_with_refs(kwargs);
}

nb::object event_data_to_py(const PyEvent& event, const Json& value) {
  if (!event.registry) return convert::json_to_py_with_refs(value);
  // The fallback slot is asked second: if the context variable holds a registry, that one applies
  // during the conversion and not the record's own. The guard lives until the result has been
  // built, then puts the previous content back.
  ScopedFallbackRegistry current(event.registry);
  return convert::json_to_py_with_refs(value);
}

nb::object make_event_object(PyEvent event) {
  // inst_alloc gives an object with raw storage. It is marked ready only once the record is
  // constructed, because from then on the accessors accept it and nanobind destroys the record
  // together with the object.
  nb::object object = nb::inst_alloc(nb::type<PyEvent>());
  new (nb::inst_ptr<PyEvent>(object)) PyEvent(std::move(event));
  nb::inst_mark_ready(object);
  return object;
}

// The pointer is into the Python object and stays valid only as long as that object lives. No
// borrow is taken here: a caller that reads the fields takes its own.
const PyEvent* event_record(nb::handle object) {
  if (!nb::isinstance<PyEvent>(object) || !nb::inst_ready(object)) return nullptr;
  return nb::inst_ptr<PyEvent>(object);
}

std::string not_an_event_text(nb::handle object) {
  return fmt::format("'{}' object is not an instance of 'Event'", bridge::qualified_type_name(object));
}

const PyEvent& event_arg(nb::handle object, const char* name) {
  if (const auto* record = event_record(object)) return *record;
  bridge::raise_not_instance(object, "Event", name);
}

// Event has to be bound first, since StartEvent and StopEvent name it as their base class.
void register_events(nb::module_& m) {
  auto event = nb::class_<PyEvent>(m, "Event", kEventDoc);
  event.def(
      "__init__",
      [](nb::handle self, nb::handle event_type, nb::kwargs kwargs) {
        // Both arguments are converted before the record is touched, so a failing conversion
        // leaves an existing record as it was. `Event()` without a type gives an empty type name.
        auto type_name = event_type.is_none() ? std::string() : bridge::arg_str(event_type, "event_type");
        auto data = kwargs_to_json(kwargs);
        if (nb::inst_ready(self)) {
          // A subclass whose generated __init__ calls back in after construction.
          auto* record = nb::inst_ptr<PyEvent>(self);
          bridge::ExclusiveBorrow borrow(record->borrow.flag);
          record->event_type = std::move(type_name);
          record->data = std::move(data);
          record->registry = current_registry();
          return;
        }
        new (nb::inst_ptr<PyEvent>(self)) PyEvent{std::move(type_name), std::move(data), current_registry()};
        nb::inst_mark_ready(self);
      },
      nb::arg("event_type").none() = nb::none(), nb::arg("kwargs"),
      nb::sig("def __init__(self, event_type=None, **kwargs)"));
  bridge::def_property(
      event, "event_type",
      [](nb::handle self) {
        const PyEvent& record = ready_record(self);
        bridge::SharedBorrow borrow(record.borrow.flag);
        return record.event_type;
      },
      [](nb::handle self, nb::handle value) {
        PyEvent& record = ready_record(self);
        // Converted before the borrow is taken: a value that is not a str raises while the record
        // is still unchanged and unborrowed.
        auto text = bridge::arg_str(value, "event_type");
        bridge::ExclusiveBorrow borrow(record.borrow.flag);
        record.event_type = std::move(text);
      },
      "The event type name (e.g. `\"AnalyzeEvent\"`).");
  event.def(
      "to_dict",
      [](nb::handle self) {
        const PyEvent& record = ready_record(self);
        // The conversion walks `record.data` by reference, so the borrow has to last until it
        // ends. A repeated `__init__` could otherwise replace the JSON in the middle of the walk.
        bridge::SharedBorrow borrow(record.borrow.flag);
        return event_data_to_py(record, record.data);
      },
      nb::sig("def to_dict(self)"), "Convert the event data to a Python dict.");
  event.def(
      "__getattr__", [](nb::handle self, const std::string& name) { return data_member(ready_record(self), name); },
      nb::sig("def __getattr__(self, name)"));
  event.def("__repr__", [](nb::handle self) { return render(ready_record(self)); });
  event.def("__str__", [](nb::handle self) { return render(ready_record(self)); });

  // A class-method descriptor of the interpreter's own kind, so the hook carries its text signature.
  static PyMethodDef init_subclass_def = {"__init_subclass__",
                                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_subclass)),
                                          METH_VARARGS | METH_KEYWORDS | METH_CLASS, kInitSubclassDoc};
  // The descriptor keeps a pointer to the method definition and does not copy it, which is why
  // that definition is static.
  nb::object init_subclass_descr =
      nb::steal(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(event.ptr()), &init_subclass_def));
  if (!init_subclass_descr.is_valid()) throw nb::python_error();
  nb::setattr(event, "__init_subclass__", init_subclass_descr);

  // The class adds no members to its PyEvent base, so the accessors inherited from Event read its
  // record through a PyEvent pointer.
  auto start = nb::class_<PyStartEvent, PyEvent>(m, "StartEvent", kStartEventDoc, nb::is_final());
  start.def(
      "__init__", [](PyStartEvent* self, nb::kwargs kwargs) { init_fixed(self, kStartEventType, kwargs); },
      nb::sig("def __init__(self, **kwargs)"));
  auto stop = nb::class_<PyStopEvent, PyEvent>(m, "StopEvent", kStopEventDoc, nb::is_final());
  stop.def(
      "__init__", [](PyStopEvent* self, nb::kwargs kwargs) { init_fixed(self, kStopEventType, kwargs); },
      nb::sig("def __init__(self, **kwargs)"));
  bridge::finish_type(nb::type<PyEvent>());
  bridge::finish_type(nb::type<PyStartEvent>());
  bridge::finish_type(nb::type<PyStopEvent>());
}

}  // namespace travik::python::workflow
