// The instance-check texts of the binding layer.
#include "python/bridge/classes.h"

#include "python/bridge/args.h"

namespace travik::python::bridge {

namespace nb = nanobind;

std::string not_an_instance_text(nb::handle object, const char* class_name) {
  if (object.is_none()) return std::string("'None' is not an instance of '") + class_name + "'";
  std::string type_name = "<failed to extract type name>";
  nb::object qualname = nb::steal(PyType_GetQualName(Py_TYPE(object.ptr())));
  if (qualname.is_valid()) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(qualname.ptr(), &size)) type_name.assign(data, size);
  }
  PyErr_Clear();
  return "'" + type_name + "' object is not an instance of '" + class_name + "'";
}

void raise_not_an_instance(nb::handle object, const char* class_name) {
  PyErr_SetString(PyExc_TypeError, not_an_instance_text(object, class_name).c_str());
  throw nb::python_error();
}

void raise_not_an_instance_argument(nb::handle value, const char* name, const char* class_name) {
  raise_argument_error(name, not_an_instance_text(value, class_name));
}

}  // namespace travik::python::bridge
