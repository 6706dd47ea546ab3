// Python classes StateValue (one entry of a run's context state) and BytesWrapper.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/state_value.h"
#include "workflow/snapshot.h"

namespace nb = nanobind;

namespace travik::python::workflow {
namespace {

namespace core_workflow = travik::workflow;
using core_workflow::StateValue;
using Kind = StateValue::Kind;

struct PyStateValue {
  StateValue record;
};
struct PyBytesWrapper {
  std::vector<std::uint8_t> data;
};

constexpr const char* kStateValueDoc =
    "Tagged union mirroring the engine's state value: one entry of a workflow context's state.\n\n"
    "``kind`` is the discriminator (\"json\", \"bytes\" or \"native\"), with an accessor method for each\n"
    "kind. Build instances with ``StateValue.json(value)``, ``StateValue.bytes(data)`` or\n"
    "``StateValue.native(data)``.";

constexpr const char* kBytesWrapperDoc =
    "BytesWrapper(data)\n--\n\n"
    "Typed container for a raw byte payload, which binary serialisation formats such as MessagePack\n"
    "encode compactly. Marks a payload as raw bytes, as opposed to bytes holding encoded JSON.";

nb::bytes py_bytes(const std::vector<std::uint8_t>& data) { return nb::bytes(data.data(), data.size()); }

void register_state_value_class(nb::module_& m) {
  bridge::RecordClass<PyStateValue> cls(m, "StateValue", kStateValueDoc);
  cls.def_static(
      "json", [](nb::handle value) { return PyStateValue{StateValue::of_json(convert::py_to_json_with_refs(value))}; },
      nb::arg("value").none(), nb::sig("def json(value)"),
      "Build a JSON-typed value from any JSON-compatible Python value.");
  cls.def_static(
      "bytes", [](nb::handle data) { return PyStateValue{StateValue::of_bytes(bridge::arg_byte_vec(data, "data"))}; },
      nb::arg("data").none(), nb::sig("def bytes(data)"), "Build a Bytes-typed value from a `bytes` payload.");
  cls.def_static(
      "native", [](nb::handle data) { return PyStateValue{StateValue::of_native(bridge::arg_byte_vec(data, "data"))}; },
      nb::arg("data").none(), nb::sig("def native(data)"),
      "Build a Native-typed value from a binding-serialized `bytes` payload (a Python pickle, for\n"
      "example). The bytes are stored unchanged.");
  cls.def_static(
      "from_dict",
      [](nb::handle value) {
        if (!PyDict_Check(value.ptr())) {
          bridge::raise_argument_error(
              "value", fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(value.ptr())->tp_name));
        }
        Json form = convert::py_dict_to_json_with_refs(value);
        auto read = core_workflow::state_value_from_json(form);
        if (!read) bridge::raise_value_error("invalid StateValue dict: " + read.error());
        return PyStateValue{std::move(*read)};
      },
      nb::arg("value").none(), nb::sig("def from_dict(value)"),
      "Build a value from its dict form, as `to_dict` writes it; the inverse of `to_dict`.");
  cls.getter(
      "kind",
      [](const StateValue& v) -> const char* {
        switch (v.kind) {
          case Kind::Json: return "json";
          case Kind::Bytes: return "bytes";
          case Kind::Native: return "native";
        }
        return "json";
      },
      "The discriminator: one of \"json\", \"bytes\" or \"native\".");
  cls.method("is_json", [](const StateValue& v) { return v.kind == Kind::Json; })
      .method("is_bytes", [](const StateValue& v) { return v.kind == Kind::Bytes; })
      .method("is_native", [](const StateValue& v) { return v.kind == Kind::Native; })
      .method(
          "as_json",
          [](const StateValue& v) {
            if (v.kind != Kind::Json) bridge::raise_value_error("StateValue is not a Json variant");
            return convert::json_to_py_with_refs(v.json.get());
          },
          "Return the JSON payload as a Python value; ValueError for another kind.")
      .method(
          "as_bytes",
          [](const StateValue& v) {
            if (v.kind != Kind::Bytes) bridge::raise_value_error("StateValue is not a Bytes variant");
            return py_bytes(v.bytes);
          },
          "Return the Bytes payload as `bytes`; ValueError for another kind.")
      .method(
          "as_native",
          [](const StateValue& v) {
            if (v.kind != Kind::Native) bridge::raise_value_error("StateValue is not a Native variant");
            return py_bytes(v.bytes);
          },
          "Return the Native payload as `bytes`; ValueError for another kind.")
      .method(
          "to_dict",
          [](const StateValue& v) { return convert::json_to_py_with_refs(core_workflow::state_value_to_json(v)); },
          "Encode the value as a dict in the engine's wire form.");
  cls.repr([](const StateValue& v) {
    switch (v.kind) {
      case Kind::Json: return std::string("StateValue.Json(...)");
      case Kind::Bytes: return fmt::format("StateValue.Bytes(len={})", v.bytes.size());
      case Kind::Native: return fmt::format("StateValue.Native(len={})", v.bytes.size());
    }
    return std::string();
  });
}

void register_bytes_wrapper_class(nb::module_& m) {
  bridge::RecordClass<PyBytesWrapper> cls(m, "BytesWrapper", kBytesWrapperDoc);
  cls.def(
      "__init__",
      [](PyBytesWrapper* self, nb::handle data) { new (self) PyBytesWrapper{bridge::arg_byte_vec(data, "data")}; },
      nb::arg("data").none());
  using Cls = bridge::RecordClass<PyBytesWrapper>;
  cls.getter(
      "data", [](const PyBytesWrapper& w) { return py_bytes(w.data); }, "Return the wrapped payload as `bytes`.");
  cls.def("__bytes__", [](nb::handle self) { return py_bytes(Cls::of(self).data); });
  cls.def("__len__", [](nb::handle self) { return Cls::of(self).data.size(); });
  cls.repr([](const PyBytesWrapper& w) { return fmt::format("BytesWrapper(len={})", w.data.size()); });
}

}  // namespace

nb::object make_state_value_object(StateValue value) { return nb::cast(PyStateValue{std::move(value)}); }

void register_state_value(nb::module_& m) {
  register_state_value_class(m);
  register_bytes_wrapper_class(m);
}

}  // namespace travik::python::workflow
