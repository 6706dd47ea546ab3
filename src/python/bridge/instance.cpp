/*
 * Turns wrong Python arguments into TypeErrors with fixed texts, and reads sequence arguments into
 * C++ containers. The raise functions build their text from the object's type name and either wrap
 * it with the argument's name or, for a null name, raise it bare. Sequence readers check the
 * container first and then take its items, so a bad container is reported before a bad item. All
 * of it works on Python objects and needs the lock held.
 */
#include "python/bridge/instance.h"

#include <fmt/format.h>

#include "python/bridge/args.h"

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

// Used while another error is being built, so a failed lookup clears its own Python error and
// yields a placeholder.
std::string type_qualname(PyTypeObject* type) {
  PyObject* name = PyType_GetQualName(type);
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  // `data` below points into this object, so it must stay alive until the string is copied.
  nb::object owned = nb::steal(name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (!data) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string qualified_type_name(nb::handle object) { return type_qualname(Py_TYPE(object.ptr())); }

void raise_not_instance_of(nb::handle object, nb::handle type, const char* argument) {
  raise_not_instance(object, type_qualname(reinterpret_cast<PyTypeObject*>(type.ptr())).c_str(), argument);
}

void raise_not_instance(nb::handle object, const char* class_name, const char* argument) {
  std::string text =
      object.is_none() ? fmt::format("'None' is not an instance of '{}'", class_name)
                       : fmt::format("'{}' object is not an instance of '{}'", qualified_type_name(object), class_name);
  if (argument) raise_argument_error(argument, text);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}

void raise_not_initialized(nb::handle object, const char* argument) {
  std::string text = fmt::format("'{}' object is not initialized", qualified_type_name(object));
  if (argument) raise_argument_error(argument, text);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}

// The interpreter's check looks for item access by index, not for registration as a Sequence: a
// class with `__getitem__` passes, while a set or a dict does not.
void require_sequence(nb::handle object, const char* argument) {
  if (!PyUnicode_Check(object.ptr()) && !PySequence_Check(object.ptr()))
    raise_not_instance(object, "Sequence", argument);
}

std::vector<std::string> arg_text_sequence(nb::handle sequence, const char* argument) {
  // Comes first so that a non-sequence gets the text naming Sequence. A str passes here and is
  // refused by arg_sequence_items.
  require_sequence(sequence, argument);
  std::vector<std::string> out;
  for (const nb::object& item : arg_sequence_items(sequence, argument)) {
    if (!PyUnicode_Check(item.ptr())) raise_not_instance(item, "str", argument);
    Py_ssize_t size = 0;
    // Fails for a str with no UTF-8 form, such as a lone surrogate, and that error is passed on.
    const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (text == nullptr) throw nb::python_error();
    out.emplace_back(text, static_cast<std::size_t>(size));
  }
  return out;
}

SequenceItems::SequenceItems(nb::handle sequence, const char* argument) {
  PyObject* object = sequence.ptr();
  // Reading a list or tuple in place runs no Python code, as fetching its items one by one would not either.
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    // Points into the list's or tuple's own storage without taking references, so the caller must
    // keep the sequence alive and unchanged. Subclasses take the path below, since they may
    // override item access.
    items_ = PySequence_Fast_ITEMS(object);
    size_ = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object));
    return;
  }
  fetched_ = arg_sequence_items(sequence, argument);
  // `fetched_` owns the items and this vector holds their bare pointers. It is filled before its
  // data pointer is taken and does not grow afterwards.
  fetched_items_.reserve(fetched_.size());
  for (const nb::object& item : fetched_) fetched_items_.push_back(item.ptr());
  items_ = fetched_items_.data();
  size_ = fetched_items_.size();
}

std::vector<nb::object> arg_sequence_items(nb::handle sequence, const char* argument) {
  // The same refusals as arg_str_list: a text is never a sequence of items.
  if (PyUnicode_Check(sequence.ptr())) raise_argument_error(argument, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(sequence.ptr())) {
    raise_argument_error(
        argument, fmt::format("'{}' object cannot be converted to 'PySequence'", Py_TYPE(sequence.ptr())->tp_name));
  }
  // The length is read once. If the sequence shrinks while being read, the item fetch raises;
  // items added meanwhile are not read. References gathered so far are released on a throw.
  Py_ssize_t size = PySequence_Size(sequence.ptr());
  if (size < 0) throw nb::python_error();
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), i);
    if (!item) throw nb::python_error();
    items.push_back(nb::steal(item));
  }
  return items;
}

}  // namespace travik::python::bridge
