// Python values to JSON values and back.
#include "python/convert/json_value.h"
#include "python/bridge/errors.h"

#include "python/convert/session_ref_marker.h"
#include "python/convert/utf8_str.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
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

// Values are made in place, in a slot that holds null (which owns nothing): the library's converting constructor
// and assignment each first destroy the value they replace in an out-of-line call, once per value of every tree.
template <Json::value_t kType>
auto& make_in(Json& slot) {
  ::new (&slot) Json(kType);
  if constexpr (kType == Json::value_t::string) {
    return slot.get_ref<std::string&>();
  } else if constexpr (kType == Json::value_t::array) {
    return slot.get_ref<Json::array_t&>();
  } else if constexpr (kType == Json::value_t::object) {
    return slot.get_ref<Json::object_t&>();
  } else if constexpr (kType == Json::value_t::boolean) {
    return *slot.get_ptr<bool*>();
  } else if constexpr (kType == Json::value_t::number_float) {
    return *slot.get_ptr<double*>();
  } else if constexpr (kType == Json::value_t::number_integer) {
    return *slot.get_ptr<std::int64_t*>();
  } else {
    return *slot.get_ptr<std::uint64_t*>();
  }
}

// The empty string the JSON value starts with is replaced by one made from the text: for a short text that is a
// copy into the string itself, where assigning goes through the string's general replace.
void set_text(Json& slot, std::string_view text) {
  std::string& held = make_in<Json::value_t::string>(slot);
  std::destroy_at(&held);
  try {
    ::new (&held) std::string(text.data(), text.size());
  } catch (...) {
    ::new (&held) std::string();  // the value must hold a string when it is destroyed
    throw;
  }
}

void set_integer(Json& slot, long long integer) {
  if (integer >= 0) {
    make_in<Json::value_t::number_unsigned>(slot) = static_cast<std::uint64_t>(integer);
  } else {
    make_in<Json::value_t::number_integer>(slot) = static_cast<std::int64_t>(integer);
  }
}

void set_number(Json& slot, double number) {
  if (std::isfinite(number)) make_in<Json::value_t::number_float>(slot) = number;  // else it stays null
}

void to_json(PyObject* object, Mode mode, int depth, Json& slot);

// Values whose conversion runs no Python code, so nothing can drop them while they are converted.
bool runs_no_python(PyObject* object) {
  PyTypeObject* const type = Py_TYPE(object);
  return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || object == Py_None ||
         type == &PyBool_Type;
}

void list_to_json(PyObject* list, Mode mode, int depth, Json& slot) {
  enter_container(depth, "to JSON");
  // A hook may shrink or grow the list during the walk: re-read the length at every step and never go past the
  // length the walk began with.
  const Py_ssize_t start_length = PyList_GET_SIZE(list);
  auto& items = make_in<Json::value_t::array>(slot);
  items.resize(static_cast<std::size_t>(start_length));  // nulls, each filled in place
  Py_ssize_t i = 0;
  for (; i < std::min(start_length, PyList_GET_SIZE(list)); ++i) {
    PyObject* const item = PyList_GET_ITEM(list, i);
    Json& member = items[static_cast<std::size_t>(i)];
    if (Py_TYPE(item) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(item)) {  // the commonest item
      set_text(member, ascii_view(item));
    } else if (runs_no_python(item)) {
      to_json(item, mode, depth + 1, member);
    } else {
      nb::object owned = nb::borrow(item);  // a hook may drop the list's reference
      to_json(owned.ptr(), mode, depth + 1, member);
    }
  }
  if (i < start_length) items.resize(static_cast<std::size_t>(i));  // the list shrank during the walk
}

void tuple_to_json(PyObject* tuple, Mode mode, int depth, Json& slot) {
  enter_container(depth, "to JSON");
  const Py_ssize_t length = PyTuple_GET_SIZE(tuple);
  auto& items = make_in<Json::value_t::array>(slot);
  items.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) to_json(PyTuple_GET_ITEM(tuple, i), mode, depth + 1, items.emplace_back());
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

// The member's slot for the key text: a new one, or the earlier member's emptied, since the later of two equal
// key texts wins.
Json& member_slot(Json::object_t& members, std::string name) {
  // Fewer key comparisons than try_emplace, which searches and then checks its hint again.
  auto [at, added] = members.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::tuple<>());
  if (!added) at->second = nullptr;
  return at->second;
}

void dict_to_json(PyObject* dict, Mode mode, int depth, Json& slot) {
  enter_container(depth, "to JSON");
  const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
  Py_ssize_t remaining = start_size;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  auto& members = make_in<Json::value_t::object>(slot);
  while (true) {
    // str() of a key and the value's conversion can run Python code that changes the dict: a broken invariant,
    // reported as the binding layer's panic exception.
    if (PyDict_GET_SIZE(dict) != start_size) bridge::raise_panic("dictionary changed size during iteration");
    if (remaining == -1) bridge::raise_panic("dictionary keys changed during iteration");
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    --remaining;
    if (PyUnicode_CheckExact(key) && runs_no_python(value)) {
      to_json(value, mode, depth + 1, member_slot(members, key_text(key)));
      continue;
    }
    nb::object owned_key = nb::borrow(key);
    nb::object owned_value = nb::borrow(value);
    std::string name = key_text(owned_key.ptr());
    // Converted apart and moved in: the value's conversion may run Python code that raises after the key text.
    Json converted;
    to_json(owned_value.ptr(), mode, depth + 1, converted);
    member_slot(members, std::move(name)) = std::move(converted);
  }
}

void to_json(PyObject* object, Mode mode, int depth, Json& slot) {
  if (object == Py_None) return;
  if (PyBool_Check(object)) {
    make_in<Json::value_t::boolean>(slot) = object == Py_True;
    return;
  }

  // The exact built-in kinds first, by their type alone: the same outcomes as the rules below, without testing
  // each value against every kind before its own.
  PyTypeObject* const type = Py_TYPE(object);
  if (type == &PyUnicode_Type) {
    if (auto text = utf8_view(object)) return set_text(slot, *text);
  } else if (type == &PyLong_Type) {
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) return set_integer(slot, integer);
  } else if (type == &PyFloat_Type) {
    return set_number(slot, PyFloat_AS_DOUBLE(object));
  } else if (type == &PyDict_Type) {
    return dict_to_json(object, mode, depth, slot);
  } else if (type == &PyList_Type) {
    return list_to_json(object, mode, depth, slot);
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
      make_in<Json::value_t::boolean>(slot) = truth == 1;
      return;
    }
    const long long integer = PyLong_AsLongLong(object);
    if (integer != -1 || !PyErr_Occurred()) return set_integer(slot, integer);
    PyErr_Clear();
  }
  if (exact_float || !numbers_impossible) {
    // Also turns integers beyond 64 bits into the nearest float.
    const double number = exact_float ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
    if (number != -1.0 || !PyErr_Occurred()) return set_number(slot, number);
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) {
    if (auto text = utf8_view(object)) return set_text(slot, *text);  // lone surrogates: the rules below
  }
  if (PyList_Check(object)) return list_to_json(object, mode, depth, slot);
  if (PyDict_Check(object)) return dict_to_json(object, mode, depth, slot);
  if (PyTuple_Check(object)) return tuple_to_json(object, mode, depth, slot);

  if (mode == Mode::plain) bridge::raise_type_error("not JSON-serializable: " + type_name_of(type_of(object)));
  Json routed = route_to_session_registry(object);
  slot = std::move(routed);
}

Json to_json(PyObject* object, Mode mode) {
  Json value;
  to_json(object, mode, 0, value);
  return value;
}

Json dict_to_json(PyObject* dict, Mode mode) {
  Json value;
  dict_to_json(dict, mode, 0, value);
  return value;
}

nb::object checked(PyObject* created) {
  if (created == nullptr) throw nb::python_error();
  return nb::steal(created);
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

  // From the length and up to 16 of the name's bytes, read a word at a time: names are short, and one that
  // shares a slot with another is only decoded again.
  static std::size_t slot_of(std::string_view name) {
    const char* data = name.data();
    const std::size_t size = name.size();
    std::uint64_t word = size;
    if (size >= 8) {
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      std::memcpy(&first, data, 8);
      std::memcpy(&last, data + size - 8, 8);
      word ^= first ^ (last * 0x9E3779B97F4A7C15ULL);
    } else if (size >= 4) {
      std::uint32_t first = 0;
      std::uint32_t last = 0;
      std::memcpy(&first, data, 4);
      std::memcpy(&last, data + size - 4, 4);
      word ^= (std::uint64_t{first} << 32 | last) << 8;
    } else if (size > 0) {
      word ^= (std::uint64_t{static_cast<unsigned char>(data[0])} << 8 |
               std::uint64_t{static_cast<unsigned char>(data[size / 2])} << 16 |
               std::uint64_t{static_cast<unsigned char>(data[size - 1])} << 24);
    }
    word *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(word >> 54) & (kSlots - 1);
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

// A consumed value's storage is given back here and the value left null, without the library's destructor: it
// makes an out-of-line call per value even for one that owns nothing, and a tree is taken apart value by value.
template <class T>
void give_back(T* storage) {
  using Allocator = typename std::allocator_traits<Json::allocator_type>::template rebind_alloc<T>;
  Allocator allocator;
  std::allocator_traits<Allocator>::destroy(allocator, storage);
  std::allocator_traits<Allocator>::deallocate(allocator, storage, 1);
}

void release_text(Json& value) {
  give_back(value.get_ptr<std::string*>());
  ::new (&value) Json();
}

// Every item of the array owns nothing any more (each was consumed): the buffer is given back without visiting
// them.
void release_consumed_array(Json& value) {
  auto* items = value.get_ptr<Json::array_t*>();
  using Allocator = Json::array_t::allocator_type;
  Allocator allocator = items->get_allocator();
  std::allocator_traits<Allocator>::deallocate(allocator, items->data(), items->capacity());
  ::new (items) Json::array_t();  // empty, owning nothing, for the destructor below
  give_back(items);
  ::new (&value) Json();
}

void release_consumed_object(Json& value) {
  value.get_ptr<Json::object_t*>()->clear();
  give_back(value.get_ptr<Json::object_t*>());
  ::new (&value) Json();
}

// A tree the caller hands over is taken apart as it is converted: each value's storage is given back once it is a
// Python object, so the strings are freed while still in cache and the tree's own destructor (which moves every
// value of a container onto a separate stack first) has nothing left to walk. JsonRef is `const Json` for a tree
// that is only read, `Json` for one that is consumed; a consumed value is left null.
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
      nb::object made = utf8_str(value.template get_ref<const std::string&>());
      if constexpr (kConsume) release_text(value);  // freed while still in cache, not in a later pass
      return made;
    }
    case Json::value_t::array: {
      enter_container(depth, "JSON to Python");
      auto& items = value.template get_ref<std::conditional_t<kConsume, Json::array_t&, const Json::array_t&>>();
      nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_py(items[i], mode, depth + 1).release().ptr());
      }
      if constexpr (kConsume) release_consumed_array(value);
      return list;
    }
    case Json::value_t::object: {
      enter_container(depth, "JSON to Python");
      auto& members = value.template get_ref<std::conditional_t<kConsume, Json::object_t&, const Json::object_t&>>();
      // A pickle marker is deliberately not special: it stays the ordinary dict it is, because unpickling data
      // that came from outside would run arbitrary code.
      if (mode == Mode::full && members.size() == 1 && members.begin()->first == kSessionRefMarker &&
          members.begin()->second.is_string()) {
        nb::object resolved;
        {
          CollectorResume resume;
          resolved = resolve_session_ref(members.begin()->second.template get_ref<const std::string&>());
        }
        if constexpr (kConsume) release_consumed_object(value);
        return resolved;
      }
      nb::object dict = checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(members.size())));
      for (auto& [name, member] : members) {
        nb::object key = key_cache().get(name);
        nb::object converted = to_py(member, mode, depth + 1);
        if (PyDict_SetItem(dict.ptr(), key.ptr(), converted.ptr()) != 0) throw nb::python_error();
      }
      if constexpr (kConsume) release_consumed_object(value);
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

Json py_to_json_with_refs(nb::handle object) { return to_json(object.ptr(), Mode::full); }

BoxedJson py_to_boxed_json_with_refs(nb::handle object) { return BoxedJson(py_to_json_with_refs(object)); }

Json py_dict_to_json_with_refs(nb::handle dict) {
  require_dict(dict);
  return dict_to_json(dict.ptr(), Mode::full);
}

Json py_to_plain_json(nb::handle object) { return to_json(object.ptr(), Mode::plain); }

Json py_dict_to_plain_json(nb::handle dict) {
  require_dict(dict);
  return dict_to_json(dict.ptr(), Mode::plain);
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
