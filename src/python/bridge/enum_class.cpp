/*
 * Holds the parts of EnumClass that do not depend on the wrapped enum: reading the other operand
 * of a comparison, releasing members at exit and caching them weakly. The template passes in its
 * own static storage, which these functions read and change in place.
 */
#include "python/bridge/enum_class.h"
#include "python/bridge/weak_ref.h"

namespace travik::python::bridge::detail {

namespace nb = nanobind;

std::optional<long long> enum_comparable(nb::handle other, EnumEquality rule) {
  nb::object number;
  if (rule == EnumEquality::kInt) {
    if (!PyLong_Check(other.ptr())) return std::nullopt;
    number = nb::borrow(other);
  } else {
    if (!PyIndex_Check(other.ptr())) return std::nullopt;
    number = nb::steal(rule == EnumEquality::kIndexAsInt ? PyNumber_Long(other.ptr()) : PyNumber_Index(other.ptr()));
    if (!number.is_valid()) {
      if (rule != EnumEquality::kIndexLenient) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // Members count up from 0, so -1 compares unequal to each of them.
  if (overflow != 0) return -1;
  return value;
}

void release_at_exit(nb::handle type, std::vector<std::string> attributes, std::vector<nb::object>* held) {
  nb::object cls = nb::borrow(type);
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([cls, attributes, held]() {
    for (const std::string& name : attributes) {
      // An attribute already gone is no reason to stop releasing the rest.
      if (PyObject_DelAttrString(cls.ptr(), name.c_str()) != 0) PyErr_Clear();
    }
    for (nb::object& member : *held) member.reset();
  }));
}

nb::object weak_cached(PyObject*& cell, nb::object (*make)(std::size_t), std::size_t index) {
  if (cell != nullptr) {
    nb::object alive = weak_target(cell);
    if (alive.is_valid()) return alive;
    Py_CLEAR(cell);
  }
  nb::object member = make(index);
  // The cell owns only the weak reference; the returned object is what keeps the member alive.
  cell = PyWeakref_NewRef(member.ptr(), nullptr);
  if (cell == nullptr) throw nb::python_error();
  return member;
}

}  // namespace travik::python::bridge::detail
