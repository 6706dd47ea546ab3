// InputRequestEvent and InputResponseEvent: the records of a human-input exchange. They hold no session
// registry; their JSON members convert back to Python with whatever registry is current.
#include "python/bridge/args.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace {

struct PyInputRequestEvent {
  std::string request_id;
  std::string prompt;
  Json metadata;
  RecordBorrow borrow;
};

struct PyInputResponseEvent {
  std::string request_id;
  Json response;
  RecordBorrow borrow;
};

constexpr const char* kRequestDoc =
    "InputRequestEvent(request_id, prompt=None, metadata=None)\n--\n\n"
    "Emitted by a step to request human input. Triggers auto-pause.\n\n"
    "Python usage:\n\n"
    "    req = InputRequestEvent(\"req-1\", prompt=\"Approve this draft?\")\n";
constexpr const char* kResponseDoc =
    "InputResponseEvent(request_id, response)\n--\n\n"
    "The human's response, injected on resume.\n\n"
    "Python usage:\n\n"
    "    resp = InputResponseEvent(\"req-1\", {\"approved\": True})\n";

Json metadata_arg(nb::handle metadata) {
  if (metadata.is_none()) return nullptr;
  if (!PyDict_Check(metadata.ptr())) {
    bridge::raise_argument_error(
        "metadata", fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(metadata.ptr())->tp_name));
  }
  return convert::py_dict_to_json_with_refs(metadata);
}

// A read-write text attribute: the getter under a shared borrow, the setter (str only) under an exclusive one.
template <class Py, std::string Py::*Member>
void text_attribute(nb::class_<Py>& cls, const char* name) {
  bridge::def_property(
      cls, name,
      [](nb::handle self) {
        const Py& record = bridge::self_instance<Py>(self);
        bridge::SharedBorrow borrow(record.borrow.flag);
        return record.*Member;
      },
      [name](nb::handle self, nb::handle value) {
        Py& record = bridge::self_instance<Py>(self);
        auto text = bridge::arg_str(value, name);
        bridge::ExclusiveBorrow borrow(record.borrow.flag);
        record.*Member = std::move(text);
      },
      nullptr);
}

template <class Py>
nb::object json_member(nb::handle self, Json Py::*member) {
  const Py& record = bridge::self_instance<Py>(self);
  bridge::SharedBorrow borrow(record.borrow.flag);
  return convert::json_to_py_with_refs(record.*member);
}

}  // namespace

std::optional<std::pair<std::string, Json>> input_response_of(nb::handle object) {
  if (!nb::isinstance<PyInputResponseEvent>(object)) return std::nullopt;
  const auto& record = bridge::self_instance<PyInputResponseEvent>(object);
  bridge::SharedBorrow borrow(record.borrow.flag);
  return std::pair{record.request_id, record.response};
}

void register_input_events(nb::module_& m) {
  nb::class_<PyInputRequestEvent> request(m, "InputRequestEvent", kRequestDoc, nb::is_final());
  request.def(
      "__init__",
      [](PyInputRequestEvent* self, nb::handle request_id, nb::handle prompt, nb::handle metadata) {
        auto id = bridge::arg_str(request_id, "request_id");
        auto text = prompt.is_none() ? std::string() : bridge::arg_str(prompt, "prompt");
        auto data = metadata_arg(metadata);
        new (self) PyInputRequestEvent{std::move(id), std::move(text), std::move(data), {}};
      },
      nb::arg("request_id").none(), nb::arg("prompt").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
      nb::sig("def __init__(self, request_id, prompt=None, metadata=None)"));
  text_attribute<PyInputRequestEvent, &PyInputRequestEvent::request_id>(request, "request_id");
  text_attribute<PyInputRequestEvent, &PyInputRequestEvent::prompt>(request, "prompt");
  request.def_prop_ro("metadata", [](nb::handle self) { return json_member(self, &PyInputRequestEvent::metadata); });
  request.def("__repr__", [](nb::handle self) {
    const auto& record = bridge::self_instance<PyInputRequestEvent>(self);
    bridge::SharedBorrow borrow(record.borrow.flag);
    return fmt::format("InputRequestEvent(request_id='{}', prompt='{}', metadata={})", record.request_id, record.prompt,
                       record.metadata.dump());
  });

  nb::class_<PyInputResponseEvent> response(m, "InputResponseEvent", kResponseDoc, nb::is_final());
  response.def(
      "__init__",
      [](PyInputResponseEvent* self, nb::handle request_id, nb::handle value) {
        auto id = bridge::arg_str(request_id, "request_id");
        auto data = convert::py_to_json_with_refs(value);
        new (self) PyInputResponseEvent{std::move(id), std::move(data), {}};
      },
      nb::arg("request_id").none(), nb::arg("response").none(), nb::sig("def __init__(self, request_id, response)"));
  text_attribute<PyInputResponseEvent, &PyInputResponseEvent::request_id>(response, "request_id");
  response.def_prop_ro("response", [](nb::handle self) { return json_member(self, &PyInputResponseEvent::response); });
  response.def("__repr__", [](nb::handle self) {
    const auto& record = bridge::self_instance<PyInputResponseEvent>(self);
    bridge::SharedBorrow borrow(record.borrow.flag);
    return fmt::format("InputResponseEvent(request_id='{}', response={})", record.request_id, record.response.dump());
  });

  nb::type<PyInputRequestEvent>().attr("__module__") = "builtins";
  nb::type<PyInputResponseEvent>().attr("__module__") = "builtins";
}

}  // namespace travik::python::workflow
