// Python values to JSON values and back.
#include "python/convert/json_value.h"
#include "python/bridge/errors.h"

#include "python/convert/session_ref_marker.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace travik::python::convert {
namespace {

enum class Mode { full, plain };

// Recursion is bounded so that deep or self-referencing input raises instead of exhausting the native stack.
void enter_container(int depth, const char* direction) {
  if (depth >= kMaxConvertDepth) {
    bridge::raise_value_error(
        fmt::format("cannot convert {}: containers nested deeper than {} levels", direction, kMaxConvertDepth));
  }
}

nb::handle type_of(PyObject* object) { return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

// numpy's boolean scalar, by name so numpy need not be loaded: type "bool_" or "bool" of module "numpy".
bool is_numpy_bool(PyObject* object) {
  // Cheap filter on the type's name before reading `__module__`.
  const char* tp_name = Py_TYPE(object)->tp_name;
  const char* dot = std::strrchr(tp_name, '.');
  const char* name = dot ? dot + 1 : tp_name;
  if (std::strcmp(name, "bool_") != 0 && std::strcmp(name, "bool") != 0) return false;
  nb::object module = nb::steal(PyObject_GetAttrString(type_of(object).ptr(), "__module__"));
  if (!module.is_valid() || !PyUnicode_Check(module.ptr())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") != 0) return false;
  const std::string type_name = type_name_of(type_of(object));
  return type_name == "bool_" || type_name == "bool";
}

// The bytes of a compact ASCII str, which are its UTF-8.
std::string_view ascii_view(PyObject* text) {
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
}

// UTF-8 text of a str, or nullopt (error cleared) for one holding lone surrogates.
std::optional<std::string_view> utf8_view(PyObject* text) {
  if (PyUnicode_IS_COMPACT_ASCII(text)) return ascii_view(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

Json to_json(PyObject* object, Mode mode, int depth);

// Values whose conversion runs no Python code, so nothing can drop them while they are converted.
bool runs_no_python(PyObject* object) {
  PyTypeObject* const type = Py_TYPE(object);
  return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || object == Py_None ||
         type == &PyBool_Type;
}

Json list_to_json(PyObject* list, Mode mode, int depth) {
  enter_container(depth, "to JSON");
  // A hook may shrink or grow the list during the walk: re-read the length at every step and never go past the
  // length the walk began with.
  const Py_ssize_t start_length = PyList_GET_SIZE(list);
  Json array = Json::array();
  auto& items = array.get_ref<Json::array_t&>();
  items.reserve(static_cast<std::size_t>(start_length));
  for (Py_ssize_t i = 0; i < std::min(start_length, PyList_GET_SIZE(list)); ++i) {
    PyObject* const item = PyList_GET_ITEM(list, i);
    if (Py_TYPE(item) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(item)) {  // the commonest item, built in place
      items.emplace_back(ascii_view(item));
    } else if (runs_no_python(item)) {
      items.emplace_back(to_json(item, mode, depth + 1));
    } else {
      nb::object owned = nb::borrow(item);  // a hook may drop the list's reference
      items.emplace_back(to_json(owned.ptr(), mode, depth + 1));
    }
  }
  return array;
}

Json tuple_to_json(PyObject* tuple, Mode mode, int depth) {
  enter_container(depth, "to JSON");
  const Py_ssize_t length = PyTuple_GET_SIZE(tuple);
  Json array = Json::array();
  auto& items = array.get_ref<Json::array_t&>();
  items.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) items.push_back(to_json(PyTuple_GET_ITEM(tuple, i), mode, depth + 1));
  return array;
}

std::string key_text(PyObject* key) {
  if (PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key)) {  // its bytes are its UTF-8
    return std::string(static_cast<const char*>(PyUnicode_DATA(key)),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
  }
  nb::object text = PyUnicode_CheckExact(key) ? nb::borrow(key) : nb::steal(PyObject_Str(key));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

Json dict_to_json(PyObject* dict, Mode mode, int depth) {
  enter_container(depth, "to JSON");
  const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
  Py_ssize_t remaining = start_size;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  while (true) {
    // str() of a key and the value's conversion can run Python code that changes the dict: a broken invariant,
    // reported as the binding layer's panic exception.
    if (PyDict_GET_SIZE(dict) != start_size) bridge::raise_panic("dictionary changed size during iteration");
    if (remaining == -1) bridge::raise_panic("dictionary keys changed during iteration");
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    --remaining;
    if (PyUnicode_CheckExact(key) && runs_no_python(value)) {
      members.insert_or_assign(key_text(key), to_json(value, mode, depth + 1));
      continue;
    }
    nb::object owned_key = nb::borrow(key);
    nb::object owned_value = nb::borrow(value);
    std::string name = key_text(owned_key.ptr());
    Json converted = to_json(owned_value.ptr(), mode, depth + 1);
    members.insert_or_assign(std::move(name), std::move(converted));  // the later of two equal key texts wins
  }
  return object;
}

Json to_json(PyObject* object, Mode mode, int depth) {
  if (object == Py_None) return nullptr;
  if (PyBool_Check(object)) return object == Py_True;

  // The exact built-in kinds first, by their type alone: the same outcomes as the rules below, without testing
  // each value against every kind before its own.
  PyTypeObject* const type = Py_TYPE(object);
  if (type == &PyUnicode_Type) {
    if (auto text = utf8_view(object)) return Json(*text);
  } else if (type == &PyLong_Type) {
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      return integer >= 0 ? Json(static_cast<std::uint64_t>(integer)) : Json(static_cast<std::int64_t>(integer));
    }
  } else if (type == &PyFloat_Type) {
    const double number = PyFloat_AS_DOUBLE(object);
    return std::isfinite(number) ? Json(number) : Json(nullptr);
  } else if (type == &PyDict_Type) {
    return dict_to_json(object, mode, depth);
  } else if (type == &PyList_Type) {
    return list_to_json(object, mode, depth);
  }

  // Exact str, list, dict, tuple and float have no index or float protocol of their own, so the number rules
  // are skipped for them: same outcome, without raising and discarding an exception per value.
  const bool exact_float = PyFloat_CheckExact(object);
  const bool numbers_impossible = exact_float || PyUnicode_CheckExact(object) || PyList_CheckExact(object) ||
                                  PyDict_CheckExact(object) || PyTuple_CheckExact(object);
  if (!numbers_impossible) {
    if (!PyLong_CheckExact(object) && is_numpy_bool(object)) {
      const int truth = PyObject_IsTrue(object);
      if (truth < 0) throw nb::python_error();
      return truth == 1;
    }
    const long long integer = PyLong_AsLongLong(object);
    if (integer != -1 || !PyErr_Occurred()) {
      return integer >= 0 ? Json(static_cast<std::uint64_t>(integer)) : Json(static_cast<std::int64_t>(integer));
    }
    PyErr_Clear();
  }
  if (exact_float || !numbers_impossible) {
    // Also turns integers beyond 64 bits into the nearest float.
    const double number = exact_float ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
    if (number != -1.0 || !PyErr_Occurred()) return std::isfinite(number) ? Json(number) : Json(nullptr);
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) {
    if (auto text = utf8_view(object)) return Json(*text);  // lone surrogates fall through to the rules below
  }
  if (PyList_Check(object)) return list_to_json(object, mode, depth);
  if (PyDict_Check(object)) return dict_to_json(object, mode, depth);
  if (PyTuple_Check(object)) return tuple_to_json(object, mode, depth);

  if (mode == Mode::plain) bridge::raise_type_error("not JSON-serializable: " + type_name_of(type_of(object)));
  return route_to_session_registry(object);
}

nb::object checked(PyObject* created) {
  if (created == nullptr) throw nb::python_error();
  return nb::steal(created);
}

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// A str of UTF-8 text: ASCII text copied straight into a new str, anything else through the strict decoder.
nb::object str_of(std::string_view text) {
  if (text.size() > 1 && is_ascii(text)) {  // shorter texts are the interpreter's shared strs
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (made == nullptr) throw nb::python_error();
    std::memcpy(PyUnicode_DATA(made), text.data(), text.size());
    return nb::steal(made);
  }
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// Dict keys repeat across the records of a value and across calls: each distinct short ASCII name is decoded
// once and kept, its hash already computed, so a member costs neither a decode nor a hash. Holders of the
// interpreter lock only; the kept strings live as long as the process.
class KeyCache {
 public:
  nb::object get(std::string_view name) {
    if (name.size() > kMaxLength) return decode(name);
    PyObject*& slot = slots_[slot_of(name)];
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == name.size() &&
        std::memcmp(PyUnicode_DATA(slot), name.data(), name.size()) == 0) {
      return nb::borrow(slot);
    }
    nb::object made = decode(name);
    // Only ASCII strings are kept, so the byte comparison above compares the text itself.
    if (PyUnicode_IS_COMPACT_ASCII(made.ptr())) {
      if (PyObject_Hash(made.ptr()) == -1) throw nb::python_error();
      Py_XDECREF(slot);
      slot = Py_NewRef(made.ptr());
    }
    return made;
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMaxLength = 48;

  static std::size_t slot_of(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash & (kSlots - 1);
  }
  static nb::object decode(std::string_view name) {
    PyObject* made = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
    if (made == nullptr) throw nb::python_error();
    return nb::steal(made);
  }

  PyObject* slots_[kSlots] = {};
};

KeyCache& key_cache() {
  static auto* cache = new KeyCache();  // never destroyed: the interpreter may be gone at exit
  return *cache;
}

// The cyclic collector stays off while a Python value is built from JSON: collections started by the many new
// containers would walk the whole heap again and again for nothing. Python code run during the walk (a session
// reference's value) sees the collector as its caller left it.
bool collector_paused = false;  // by the outermost pause, under the interpreter lock

class CollectorPause {
 public:
  CollectorPause() : paused_(!collector_paused && PyGC_Disable() == 1) {
    collector_paused = collector_paused || paused_;
  }
  ~CollectorPause() {
    if (paused_) {
      collector_paused = false;
      PyGC_Enable();
    }
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool paused_;
};

class CollectorResume {
 public:
  CollectorResume() : resumed_(collector_paused) {
    if (resumed_) {
      collector_paused = false;
      PyGC_Enable();
    }
  }
  ~CollectorResume() {
    if (resumed_) {
      PyGC_Disable();
      collector_paused = true;
    }
  }
  CollectorResume(const CollectorResume&) = delete;
  CollectorResume& operator=(const CollectorResume&) = delete;

 private:
  bool resumed_;
};

// A tree the caller hands over is taken apart as it is converted: each container is emptied once its members are
// Python objects, so the strings are freed while still in cache and the tree's own destructor (which moves every
// value of a container onto a separate stack first) has nothing left to walk. JsonRef is `const Json` for a tree
// that is only read, `Json` for one that is consumed.
template <class JsonRef>
nb::object to_py(JsonRef& value, Mode mode, int depth) {
  constexpr bool kConsume = !std::is_const_v<JsonRef>;
  switch (value.type()) {
    case Json::value_t::null: return nb::none();
    case Json::value_t::boolean: return nb::bool_(value.template get<bool>());
    case Json::value_t::number_unsigned: {
      const auto number = value.template get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return checked(PyLong_FromUnsignedLongLong(number));
      }
      return checked(PyFloat_FromDouble(static_cast<double>(number)));
    }
    case Json::value_t::number_integer: return checked(PyLong_FromLongLong(value.template get<std::int64_t>()));
    case Json::value_t::number_float: return checked(PyFloat_FromDouble(value.template get<double>()));
    case Json::value_t::string: {
      nb::object made = str_of(value.template get_ref<const std::string&>());
      if constexpr (kConsume) value = nullptr;  // freed while still in cache, not in a later pass
      return made;
    }
    case Json::value_t::array: {
      enter_container(depth, "JSON to Python");
      auto& items = value.template get_ref<std::conditional_t<kConsume, Json::array_t&, const Json::array_t&>>();
      nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_py(items[i], mode, depth + 1).release().ptr());
      }
      if constexpr (kConsume) items.clear();
      return list;
    }
    case Json::value_t::object: {
      enter_container(depth, "JSON to Python");
      auto& members = value.template get_ref<std::conditional_t<kConsume, Json::object_t&, const Json::object_t&>>();
      // A pickle marker is deliberately not special: it stays the ordinary dict it is, because unpickling data
      // that came from outside would run arbitrary code.
      if (mode == Mode::full && members.size() == 1 && members.begin()->first == kSessionRefMarker &&
          members.begin()->second.is_string()) {
        CollectorResume resume;
        return resolve_session_ref(members.begin()->second.template get_ref<const std::string&>());
      }
      nb::object dict = checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(members.size())));
      for (auto& [name, member] : members) {
        nb::object key = key_cache().get(name);
        nb::object converted = to_py(member, mode, depth + 1);
        if (PyDict_SetItem(dict.ptr(), key.ptr(), converted.ptr()) != 0) throw nb::python_error();
      }
      if constexpr (kConsume) members.clear();
      return dict;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  bridge::raise_value_error("cannot convert JSON to Python: the value is not plain JSON");
}

void require_dict(nb::handle object) {
  if (!PyDict_Check(object.ptr())) {
    bridge::raise_type_error("expected a dict, got " + type_name_of(type_of(object.ptr())));
  }
}

}  // namespace

Json py_to_json_with_refs(nb::handle object) { return to_json(object.ptr(), Mode::full, 0); }

BoxedJson py_to_boxed_json_with_refs(nb::handle object) { return BoxedJson(py_to_json_with_refs(object)); }

Json py_dict_to_json_with_refs(nb::handle dict) {
  require_dict(dict);
  return dict_to_json(dict.ptr(), Mode::full, 0);
}

Json py_to_plain_json(nb::handle object) { return to_json(object.ptr(), Mode::plain, 0); }

Json py_dict_to_plain_json(nb::handle dict) {
  require_dict(dict);
  return dict_to_json(dict.ptr(), Mode::plain, 0);
}

nb::object json_to_py_with_refs(const Json& value) {
  CollectorPause pause;
  return to_py(value, Mode::full, 0);
}

nb::object json_to_plain_py(const Json& value) {
  CollectorPause pause;
  return to_py(value, Mode::plain, 0);
}

nb::object json_to_py_with_refs(Json&& value) {
  CollectorPause pause;
  return to_py(value, Mode::full, 0);
}

nb::object json_to_plain_py(Json&& value) {
  CollectorPause pause;
  return to_py(value, Mode::plain, 0);
}

std::string type_name_of(nb::handle type) {
  nb::object name = nb::steal(PyObject_GetAttrString(type.ptr(), "__name__"));
  if (name.is_valid() && PyUnicode_Check(name.ptr())) {
    if (auto text = utf8_view(name.ptr())) return std::string(*text);
  }
  PyErr_Clear();
  return "<unknown>";
}

}  // namespace travik::python::convert
