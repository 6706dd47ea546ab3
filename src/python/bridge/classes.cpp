// The type-name touch of every class and the property maker shared by every attribute the layer defines.
#include "python/bridge/classes.h"

#include <cstring>

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

// The deleter of every read-write attribute; made once, never destroyed (a static object's destructor
// would drop its reference after the interpreter is gone).
nb::handle refused_deleter() {
  static nb::object* deleter = new nb::object(nb::cpp_function(
      [](nb::handle) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        throw nb::python_error();
      },
      nb::arg("self").none()));
  return *deleter;
}

}  // namespace

void drop_module_from_type_name(nb::handle type) {
  auto* object = reinterpret_cast<PyTypeObject*>(type.ptr());
  if (std::strchr(object->tp_name, '.') == nullptr) return;
  // Assigning `__name__` points the type name at the name alone, which the type itself holds.
  type.attr("__name__") = type.attr("__name__");
}

nb::object make_property(nb::handle fget, nb::handle fset, const char* doc) {
  static nb::handle property_type = nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type));
  const bool writable = fset.is_valid();
  nb::object property = property_type(fget, writable ? fset : nb::none(), writable ? refused_deleter() : nb::none(),
                                      doc ? nb::object(nb::str(doc)) : nb::none());
  if (doc == nullptr) property.attr("__doc__") = nb::none();
  return property;
}

}  // namespace travik::python::bridge
