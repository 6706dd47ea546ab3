// The json::Decoder over Python values: records from mappings and dataclass instances.
#include "python/convert/py_decoder.h"

#include <cmath>
#include <limits>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "python/bridge/exception_text.h"

namespace travik::python::convert {
namespace {

namespace nb = nanobind;
using json::Decoder;
using json::JsonError;
using json::Status;

Status fail(JsonError e) { return std::unexpected(std::move(e)); }
Status fail_text(std::string text) { return fail(json::custom(std::move(text))); }

constexpr PyJsonRules kReaderRules{};

// The pending Python exception, as the readers' text. Clears the indicator.
Status fail_python() { return fail_text(bridge::exception_text(nb::python_error())); }

std::string qualified_type_name(nb::handle value) {
  nb::object name =
      nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__qualname__"));
  if (name.is_valid() && PyUnicode_Check(name.ptr())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size)) return std::string(data, size);
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

Status fail_unexpected_type(nb::handle value, std::string_view expected) {
  if (value.is_none())
    return fail_text("unexpected type: 'None' is not an instance of '" + std::string(expected) + "'");
  return fail_text("unexpected type: '" + qualified_type_name(value) + "' object is not an instance of '" +
                   std::string(expected) + "'");
}

nb::handle abc_class(const char* name) {
  static nb::object* mapping = nullptr;
  static nb::object* sequence = nullptr;
  if (!mapping) {
    nb::module_ abc = nb::module_::import_("collections.abc");
    mapping = new nb::object(abc.attr("Mapping"));  // kept for the process's life
    sequence = new nb::object(abc.attr("Sequence"));
  }
  return std::string_view(name) == "Mapping" ? *mapping : *sequence;
}

// isinstance against an abstract class; an exception raised by the test counts as "no".
bool is_instance_of_abc(nb::handle value, const char* name) {
  int result = PyObject_IsInstance(value.ptr(), abc_class(name).ptr());
  if (result < 0) {
    PyErr_WriteUnraisable(value.ptr());
    return false;
  }
  return result == 1;
}

// The `__dataclass_fields__` of a dataclass instance, or an invalid object (lookup errors count as absent).
nb::object dataclass_fields(nb::handle value) {
  PyObject* fields = PyObject_GetAttrString(value.ptr(), "__dataclass_fields__");
  if (!fields) {
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(fields);
}

std::string utf8(nb::handle text, Status& status) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    status = fail_python();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// --- The JSON rule --------------------------------------------------------------------------------

Status to_json(nb::handle value, Json& out, int depth, const PyJsonRules& rules);

// A member name that is not a str, in the rules' words.
Status fail_member_name(nb::handle key, const PyJsonRules& rules) {
  if (rules.member_name_type_text) return fail_unexpected_type(key, "str");
  return fail_text("dict keys must have type str");
}

// Sets out[key] to the JSON form of item; a key that is not a str fails with the interpreter's error.
Status put_member(nb::handle key, nb::handle item, Json& out, int depth, const PyJsonRules& rules) {
  Status status;
  std::string name = utf8(key, status);
  if (!status) return status;
  Json converted;
  if (auto st = to_json(item, converted, depth + 1, rules); !st) return st;
  out[name] = std::move(converted);
  return {};
}

Status object_to_json(nb::handle keys, nb::handle values, Py_ssize_t length, Json& out, int depth,
                      const PyJsonRules& rules) {
  out = Json::object();
  for (Py_ssize_t k = 0; k < length; ++k) {
    nb::object key = nb::steal(PySequence_GetItem(keys.ptr(), k));
    if (!key.is_valid()) return fail_python();
    if (!PyUnicode_Check(key.ptr())) return fail_member_name(key, rules);
    nb::object item = nb::steal(PySequence_GetItem(values.ptr(), k));
    if (!item.is_valid()) return fail_python();
    if (auto st = put_member(key, item, out, depth, rules); !st) return st;
  }
  return {};
}

Status sequence_to_json(nb::handle sequence, Json& out, int depth, const PyJsonRules& rules) {
  nb::object items = nb::steal(PySequence_List(sequence.ptr()));
  if (!items.is_valid()) return fail_python();
  out = Json::array();
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
    Json converted;
    if (auto st = to_json(PyList_GET_ITEM(items.ptr(), k), converted, depth + 1, rules); !st) return st;
    out.push_back(std::move(converted));
  }
  return {};
}

// An int past 64 bits, in the rules' words.
Status fail_wide_int(nb::handle value, int overflow, const PyJsonRules& rules) {
  using WideInt = PyJsonRules::WideInt;
  if (rules.wide_int != WideInt::out_of_range && _PyLong_NumBits(value.ptr()) > 127) {
    PyErr_Clear();
    return fail_text("OverflowError: Python int larger than 128 bits");
  }
  if (rules.wide_int == WideInt::named_width) {
    return fail(json::invalid_type(
        "integer `" + std::string(nb::str(value).c_str()) + "` as " + (overflow > 0 ? "u128" : "i128"), "any value"));
  }
  return fail_text("JSON number out of range");
}

// The members of a dataclass instance, by its declared fields.
Status dataclass_to_json(nb::handle value, nb::handle fields, Json& out, int depth, const PyJsonRules& rules) {
  nb::object instance_dict = nb::steal(PyObject_GetAttrString(value.ptr(), "__dict__"));
  if (!instance_dict.is_valid()) return fail_python();
  if (!PyDict_Check(fields.ptr())) return fail_unexpected_type(fields, "dict");
  if (!PyDict_Check(instance_dict.ptr())) return fail_unexpected_type(instance_dict, "dict");
  nb::object keys = nb::steal(PyDict_Keys(fields.ptr()));
  out = Json::object();
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.ptr()); ++k) {
    PyObject* key = PyList_GET_ITEM(keys.ptr(), k);
    nb::object item = nb::steal(PyObject_GetItem(instance_dict.ptr(), key));
    if (!item.is_valid()) return fail_python();
    if (auto st = put_member(key, item, out, depth, rules); !st) return st;
  }
  return {};
}

Status to_json(nb::handle value, Json& out, int depth, const PyJsonRules& rules) {
  if (depth > json::kMaxDepth) return fail(JsonError(JsonError::Kind::syntax, "recursion limit exceeded"));
  PyObject* v = value.ptr();
  if (value.is_none()) {
    out = nullptr;
    return {};
  }
  if (PyBool_Check(v)) {
    out = v == Py_True;
    return {};
  }
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long signed_value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
      if (signed_value == -1 && PyErr_Occurred()) return fail_python();
      out = static_cast<std::int64_t>(signed_value);
      return {};
    }
    if (overflow > 0) {
      unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(v);
      if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(unsigned_value);
        return {};
      }
      PyErr_Clear();
    }
    return fail_wide_int(value, overflow, rules);
  }
  if (PyList_Check(v) || PyTuple_Check(v)) return sequence_to_json(value, out, depth, rules);
  if (PyDict_Check(v)) {
    out = Json::object();
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(v, &position, &key, &item)) {
      if (!PyUnicode_Check(key)) return fail_member_name(key, rules);
      if (auto st = put_member(key, item, out, depth, rules); !st) return st;
    }
    return {};
  }
  if (PyUnicode_Check(v)) {
    Status status;
    std::string text = utf8(value, status);
    if (!status) return status;
    out = std::move(text);
    return {};
  }
  if (PyBytes_Check(v) || PyByteArray_Check(v)) {
    if (rules.utf8_bytes_as_text) {
      const bool is_bytes = PyBytes_Check(v);
      std::string raw(is_bytes ? PyBytes_AS_STRING(v) : PyByteArray_AS_STRING(v),
                      static_cast<std::size_t>(is_bytes ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v)));
      if (valid_utf8(raw)) {
        out = std::move(raw);
        return {};
      }
    }
    return fail(json::invalid_type("byte array", "any valid JSON value"));
  }
  if (PyFloat_Check(v)) {
    double number = PyFloat_AsDouble(v);
    out = std::isfinite(number) ? Json(number) : Json(nullptr);
    return {};
  }
  if (PyAnySet_Check(v) || is_instance_of_abc(value, "Sequence")) return sequence_to_json(value, out, depth, rules);
  if (rules.dataclass_first) {
    if (nb::object fields = dataclass_fields(value); fields.is_valid()) {
      return dataclass_to_json(value, fields, out, depth, rules);
    }
  }
  if (is_instance_of_abc(value, "Mapping")) {
    nb::object keys = nb::steal(PyMapping_Keys(v));
    if (!keys.is_valid()) return fail_python();
    nb::object values = nb::steal(PyMapping_Values(v));
    if (!values.is_valid()) return fail_python();
    Py_ssize_t length = PyObject_Length(v);
    if (length < 0) return fail_python();
    return object_to_json(keys, values, length, out, depth, rules);
  }
  if (nb::object fields = dataclass_fields(value); fields.is_valid()) {
    return dataclass_to_json(value, fields, out, depth, rules);
  }
  return fail_text("unsupported type " + qualified_type_name(value));
}

// --- The decoder ---------------------------------------------------------------------------------

// What a reader found, in the JSON reader's words, for messages about values of the wrong kind.
std::string describe(nb::handle value) {
  PyObject* v = value.ptr();
  if (value.is_none()) return json::found::null();
  if (PyBool_Check(v)) return json::found::boolean(v == Py_True);
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(v, &overflow);
    PyErr_Clear();
    if (overflow == 0) return json::found::integer(static_cast<std::int64_t>(number));
    return "integer";
  }
  if (PyFloat_Check(v)) return json::found::floating(PyFloat_AsDouble(v));
  if (PyUnicode_Check(v)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(v, &size)) return json::found::string(std::string_view(data, size));
    PyErr_Clear();
    return "string";
  }
  if (PyList_Check(v) || PyTuple_Check(v)) return json::found::sequence();
  if (PyDict_Check(v)) return json::found::map();
  return qualified_type_name(value);
}

class PyDecoder final : public Decoder {
 public:
  explicit PyDecoder(nb::handle root) : root_(nb::borrow(root)), root_pending_(true) {}

  Status read_bool(bool& out) override {
    nb::object v = take();
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) return fail_python();
    out = truth == 1;
    return {};
  }

  // Counters go through the interpreter's 64-bit conversion, then the field's range; 64-bit
  // fields use the interpreter's unsigned conversion directly.
  Status read_unsigned(std::uint64_t max, std::string_view, std::uint64_t& out) override {
    nb::object v = take();
    nb::object index = nb::steal(PyNumber_Index(v.ptr()));
    if (!index.is_valid()) return fail_python();
    if (max == std::numeric_limits<std::uint64_t>::max()) {
      unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_python();
      out = value;
      return {};
    }
    long long value = PyLong_AsLongLong(index.ptr());
    if (value == -1 && PyErr_Occurred()) return fail_python();
    if (value < 0 || static_cast<std::uint64_t>(value) > max) return fail_out_of_range();
    out = static_cast<std::uint64_t>(value);
    return {};
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view, std::int64_t& out) override {
    nb::object v = take();
    nb::object index = nb::steal(PyNumber_Index(v.ptr()));
    if (!index.is_valid()) return fail_python();
    long long value = PyLong_AsLongLong(index.ptr());
    if (value == -1 && PyErr_Occurred()) return fail_python();
    if (value < min || value > max) return fail_out_of_range();
    out = value;
    return {};
  }

  Status read_float(std::string_view, double& out) override {
    nb::object v = take();
    double value = PyFloat_AsDouble(v.ptr());
    if (value == -1.0 && PyErr_Occurred()) return fail_python();
    out = value;
    return {};
  }

  Status read_string(std::string_view, std::string& out) override {
    nb::object v = take();
    if (!PyUnicode_Check(v.ptr())) return fail_unexpected_type(v, "str");
    Status status;
    out = utf8(v, status);
    return status;
  }

  Status read_unit(std::string_view expectation) override {
    nb::object v = take();
    if (!v.is_none()) return fail(json::invalid_type(describe(v), expectation));
    return {};
  }

  Status read_value(Json& out) override { return to_json(take(), out, static_cast<int>(frames_.size()), kReaderRules); }

  Status skip() override {
    take();
    return {};
  }

  Status next_is_null(bool& is_null) override {
    is_null = peek().is_none();
    if (is_null) take();
    return {};
  }

  Status fail_invalid_type(std::string_view expectation) override {
    return fail(json::invalid_type(describe(take()), expectation));
  }

  Status begin_struct(std::string_view, json::Form& form) override {
    form = json::Form::object;
    return open_mapping();
  }

  Status begin_map(std::string_view) override { return open_mapping(); }

  // Lists, tuples and other sequences by index (str and bytes too: their items then fail in the
  // element reader); sets in iteration order.
  Status begin_seq(std::string_view) override {
    nb::object v = take();
    if (frames_.size() + 1 >= static_cast<std::size_t>(json::kMaxDepth)) return fail_recursion();
    PyObject* p = v.ptr();
    nb::object items;
    if (PyList_Check(p) || PyTuple_Check(p) || is_instance_of_abc(v, "Sequence") || PyAnySet_Check(p)) {
      items = nb::steal(PySequence_List(p));
      if (!items.is_valid()) return fail_python();
    } else {
      return fail_unexpected_type(v, "Sequence");
    }
    Frame frame;
    frame.values = std::move(items);
    frame.length = PyList_GET_SIZE(frame.values.ptr());
    frames_.push_back(std::move(frame));
    return {};
  }

  Status next_key(std::string_view& key, bool& has) override {
    Frame& f = frames_.back();
    if (f.index >= f.length) {
      has = false;
      return {};
    }
    Py_ssize_t k = f.index++;
    nb::object name = nb::steal(PySequence_GetItem(f.keys.ptr(), k));
    if (!name.is_valid()) return fail_python();
    if (!PyUnicode_Check(name.ptr())) return fail_text("dict keys must have type str");
    Status status;
    f.key = utf8(name, status);
    if (!status) return status;
    nb::object item;
    if (f.from_instance_dict) {
      item = nb::steal(PyObject_GetItem(f.values.ptr(), name.ptr()));
    } else {
      item = nb::steal(PySequence_GetItem(f.values.ptr(), k));
    }
    if (!item.is_valid()) return fail_python();
    f.pending = std::move(item);
    key = f.key;
    has = true;
    return {};
  }

  Status next_element(bool& has) override {
    Frame& f = frames_.back();
    if (f.index >= f.length) {
      has = false;
      return {};
    }
    f.pending = nb::borrow(PyList_GET_ITEM(f.values.ptr(), f.index++));
    has = true;
    return {};
  }

  // Exact floats are read straight from the list; any other element goes through read_float, as it would one
  // element at a time.
  Status read_float_elements(std::string_view type_name, std::vector<float>& out, bool& handled) override {
    handled = true;
    Frame& f = frames_.back();
    out.reserve(out.size() + static_cast<std::size_t>(f.length - f.index));
    while (f.index < f.length) {
      PyObject* item = PyList_GET_ITEM(f.values.ptr(), f.index++);
      if (PyFloat_CheckExact(item)) {
        out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
        continue;
      }
      f.pending = nb::borrow(item);
      double value = 0;
      if (auto st = read_float(type_name, value); !st) return st;
      out.push_back(static_cast<float>(value));
    }
    return {};
  }

  Status end_map(Status inside) override {
    frames_.pop_back();
    return inside;
  }

  Status end_seq(Status inside) override {
    frames_.pop_back();
    return inside;
  }

  Status begin_enum(json::NameList names, std::size_t& index, bool& has_payload) override {
    nb::object v = take();
    nb::object name;
    nb::object payload;
    if (PyUnicode_Check(v.ptr())) {
      name = v;
    } else if (PyDict_Check(v.ptr())) {
      if (PyDict_Size(v.ptr()) != 1) return fail_text("expected tagged enum dict to have exactly 1 key");
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      Py_ssize_t position = 0;
      PyDict_Next(v.ptr(), &position, &key, &item);
      if (!PyUnicode_Check(key)) return fail_text("dict keys must have type str");
      name = nb::borrow(key);
      payload = nb::borrow(item);
    } else {
      return fail_text("expected either a str or dict for enum");
    }
    Status status;
    std::string text = utf8(name, status);
    if (!status) return status;
    auto at = json::find_name(names, text);
    if (!at) return fail(json::unknown_variant(text, names.data(), names.size()));
    index = *at;
    has_payload = payload.is_valid();
    Frame frame;
    frame.pending = std::move(payload);
    frames_.push_back(std::move(frame));
    return {};
  }

  Status end_enum(Status inside) override {
    frames_.pop_back();
    return inside;
  }

  // Tagged values are read from their JSON form, held by this decoder while the body is read.
  Status read_tagged(std::string_view tag, json::NameList names, std::string_view expectation, std::size_t& index,
                     std::unique_ptr<Decoder>& body) override {
    const Json* value = nullptr;
    if (auto st = hold_json(value); !st) return st;
    return json::make_value_decoder(*value)->read_tagged(tag, names, expectation, index, body);
  }

  Status capture(std::unique_ptr<json::Captured>& out) override {
    const Json* value = nullptr;
    if (auto st = hold_json(value); !st) return st;
    return json::make_value_decoder(*value)->capture(out);
  }

  Status finish() override { return {}; }

 private:
  struct Frame {
    nb::object keys;    // mappings: the keys, taken once
    nb::object values;  // mappings: the values (or the instance dict); sequences: the items as a list
    Py_ssize_t length = 0;
    Py_ssize_t index = 0;
    bool from_instance_dict = false;
    std::string key;  // the current key's text
    nb::object pending;
  };

  static Status fail_out_of_range() {
    return fail_text("OverflowError: out of range integral type conversion attempted");
  }
  static Status fail_recursion() { return fail(JsonError(JsonError::Kind::syntax, "recursion limit exceeded")); }

  nb::handle peek() const {
    if (frames_.empty()) return root_pending_ ? nb::handle(root_) : nb::handle(Py_None);
    const nb::object& pending = frames_.back().pending;
    return pending.is_valid() ? nb::handle(pending) : nb::handle(Py_None);
  }

  nb::object take() {
    nb::object v = nb::borrow(peek());
    if (frames_.empty()) {
      root_pending_ = false;
    } else {
      frames_.back().pending = nb::object();
    }
    return v;
  }

  // A dataclass instance (its fields, values from its __dict__) or a mapping (keys(), values() and
  // len() taken once, paired by index).
  Status open_mapping() {
    nb::object v = take();
    if (frames_.size() + 1 >= static_cast<std::size_t>(json::kMaxDepth)) return fail_recursion();
    Frame frame;
    if (nb::object fields = dataclass_fields(v); fields.is_valid()) {
      nb::object instance_dict = nb::steal(PyObject_GetAttrString(v.ptr(), "__dict__"));
      if (!instance_dict.is_valid()) return fail_python();
      if (!PyDict_Check(fields.ptr())) return fail_unexpected_type(fields, "dict");
      if (!PyDict_Check(instance_dict.ptr())) return fail_unexpected_type(instance_dict, "dict");
      frame.keys = nb::steal(PyDict_Keys(fields.ptr()));
      frame.values = std::move(instance_dict);
      frame.length = PyList_GET_SIZE(frame.keys.ptr());
      frame.from_instance_dict = true;
    } else if (PyDict_Check(v.ptr()) || is_instance_of_abc(v, "Mapping")) {
      frame.keys = nb::steal(PyMapping_Keys(v.ptr()));
      if (!frame.keys.is_valid()) return fail_python();
      frame.values = nb::steal(PyMapping_Values(v.ptr()));
      if (!frame.values.is_valid()) return fail_python();
      frame.length = PyObject_Length(v.ptr());
      if (frame.length < 0) return fail_python();
    } else {
      return fail_unexpected_type(v, "Mapping");
    }
    frames_.push_back(std::move(frame));
    return {};
  }

  Status hold_json(const Json*& value) {
    auto converted = std::make_unique<Json>();
    if (auto st = to_json(take(), *converted, static_cast<int>(frames_.size()), kReaderRules); !st) return st;
    held_.push_back(std::move(converted));
    value = held_.back().get();
    return {};
  }

  nb::object root_;
  bool root_pending_;
  std::vector<Frame> frames_;
  std::deque<std::unique_ptr<Json>> held_;  // JSON forms that body decoders read from
};

}  // namespace

std::unique_ptr<json::Decoder> make_py_decoder(nb::handle value) { return std::make_unique<PyDecoder>(value); }

Result<Json, json::JsonError> py_data_to_json(nb::handle value, const PyJsonRules& rules, int depth) {
  Json out;
  if (auto st = to_json(value, out, depth, rules); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace travik::python::convert
