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
#include "python/bridge/py_text.h"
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

// Gives Python a typed view of one tagged state value, and a small container for raw bytes. Values
// come in through static builders that fix the kind, or through from_dict, which has the engine
// read it from the dict form; no method here changes them afterwards. The as_ accessors check the
// kind before they touch a payload, and to_dict writes the form that from_dict reads. C++ code,
// such as the snapshot's state view, enters through make_state_value_object.
struct PyStateValue {
  StateValue record;
};
// Owns its bytes, so later changes to the buffer it was built from do not show in the wrapper.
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

// Copies into a new bytes object on each call. An empty vector may have a null data pointer, which
// is fine with size zero and gives empty bytes.
nb::bytes py_bytes(const std::vector<std::uint8_t>& data) { return nb::bytes(data.data(), data.size()); }

// `value` when it is of `kind`; ValueError naming the variant asked for otherwise.
const StateValue& of_kind(const StateValue& value, Kind kind) {
  // Bytes and Native values share the `bytes` member, so the kind is all that tells them apart.
  // Without this test, as_bytes on a native value would hand out its serialized form as if it were
  // a plain payload.
  if (value.kind != kind) {
    bridge::raise_value_error(
        fmt::format("StateValue is not a {} variant", core_workflow::state_value_variant_name(kind)));
  }
  // This is the caller's own object, not a copy, so the accessors can read a payload from it
  // without duplicating the whole value.
  return value;
}

// No constructor is registered: the builders set kind and payload together, so Python has no step
// in which one is set without the other.
void register_state_value_class(nb::module_& m) {
  bridge::RecordClass<PyStateValue> cls(m, "StateValue", kStateValueDoc);
  cls.def_static(
      "json", [](nb::handle value) { return PyStateValue{StateValue::of_json(convert::py_to_json_with_refs(value))}; },
      nb::arg("value").none(), nb::sig("def json(value)"),
      "Build a JSON-typed value from any JSON-compatible Python value.");
  cls.def_static(
      "bytes", [](nb::handle data) { return PyStateValue{StateValue::of_bytes(bridge::arg_byte_vec(data, "data"))}; },
      nb::arg("data").none(), nb::sig("def bytes(data)"), "Build a Bytes-typed value from a `bytes` payload.");
  // Reads its argument just as the bytes builder does and differs only in the kind it records. A
  // pickle passed here is not loaded.
  cls.def_static(
      "native", [](nb::handle data) { return PyStateValue{StateValue::of_native(bridge::arg_byte_vec(data, "data"))}; },
      nb::arg("data").none(), nb::sig("def native(data)"),
      "Build a Native-typed value from a binding-serialized `bytes` payload (a Python pickle, for\n"
      "example). The bytes are stored unchanged.");
  cls.def_static(
      "from_dict",
      [](nb::handle value) {
        // Comes before the conversion, so a value that is not a dict is refused as an argument and
        // never reaches the engine's reader.
        bridge::require_dict(value, "value");
        Json form = convert::py_dict_to_json_with_refs(value);
        // The dict is turned into JSON first and interpreted second. A dict that converts well but
        // does not describe a state value fails here, and the reader's reason goes into the
        // ValueError.
        auto read = core_workflow::state_value_from_json(form);
        if (!read) bridge::raise_value_error("invalid StateValue dict: " + read.error());
        return PyStateValue{std::move(*read)};
      },
      nb::arg("value").none(), nb::sig("def from_dict(value)"),
      "Build a value from its dict form, as `to_dict` writes it; the inverse of `to_dict`.");
  // Uses the engine's kind name, while the error in of_kind uses its variant name; code that
  // branches on the kind should compare with this property and not with the message text.
  cls.getter(
      "kind", [](const StateValue& v) { return bridge::py_str(core_workflow::state_value_kind_name(v.kind)); },
      "The discriminator: one of \"json\", \"bytes\" or \"native\".");
  cls.method("is_json", [](const StateValue& v) { return v.kind == Kind::Json; })
      .method("is_bytes", [](const StateValue& v) { return v.kind == Kind::Bytes; })
      .method("is_native", [](const StateValue& v) { return v.kind == Kind::Native; })
      .method(
          "as_json",
          [](const StateValue& v) { return convert::json_to_py_with_refs(of_kind(v, Kind::Json).json.get()); },
          "Return the JSON payload as a Python value; ValueError for another kind.")
      .method(
          "as_bytes", [](const StateValue& v) { return py_bytes(of_kind(v, Kind::Bytes).bytes); },
          "Return the Bytes payload as `bytes`; ValueError for another kind.")
      .method(
          "as_native", [](const StateValue& v) { return py_bytes(of_kind(v, Kind::Native).bytes); },
          "Return the Native payload as `bytes`; ValueError for another kind.")
      .method(
          "to_dict",
          [](const StateValue& v) { return convert::json_to_py_with_refs(core_workflow::state_value_to_json(v)); },
          "Encode the value as a dict in the engine's wire form.");
  cls.repr(core_workflow::state_value_debug_text);
}

void register_bytes_wrapper_class(nb::module_& m) {
  bridge::RecordClass<PyBytesWrapper> cls(m, "BytesWrapper", kBytesWrapperDoc);
  // The converter is bound at compile time: the constructor passes its argument through
  // arg_byte_vec and stores the result in `data`.
  cls.init<bridge::Converted<&PyBytesWrapper::data, &bridge::arg_byte_vec>{}>(nb::arg("data").none());
  cls.getter(
      "data", [](const PyBytesWrapper& w) { return py_bytes(w.data); }, "Return the wrapped payload as `bytes`.");
  cls.special("__bytes__", [](const PyBytesWrapper& w) { return py_bytes(w.data); });
  // Python falls back on the length when it tests an object for truth, so a wrapper of zero bytes
  // counts as false and one of a single byte as true.
  cls.special("__len__", [](const PyBytesWrapper& w) { return w.data.size(); });
  // Prints the size and not the content, so a large payload does not flood a log: three bytes give
  // BytesWrapper(len=3).
  cls.repr([](const PyBytesWrapper& w) { return fmt::format("BytesWrapper(len={})", w.data.size()); });
}

}  // namespace

// Takes the value by copy or move, as the caller chooses, then moves it into the Python object.
// The StateValue class has to be registered before the first call.
nb::object make_state_value_object(StateValue value) { return nb::cast(PyStateValue{std::move(value)}); }

void register_state_value(nb::module_& m) {
  register_state_value_class(m);
  register_bytes_wrapper_class(m);
}

}  // namespace travik::python::workflow
