/*
 * Turns a Python `response_format` value into boxed JSON, testing for a ResponseFormat object
 * first, since the conversion that follows also understands session references and would let one
 * through.
 */
#include "python/types/response_format_arg.h"

#include "python/convert/json_value.h"
#include "python/types/finish_reason.h"

namespace travik::python::types {

BoxedJson response_format_arg(nanobind::handle value) {
  if (nanobind::isinstance<PyResponseFormat>(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "response_format expects a JSON value such as a dict, not a ResponseFormat object: pass its "
                    ".to_dict()");
    throw nanobind::python_error();
  }
  return convert::py_to_boxed_json_with_refs(value);
}

}  // namespace travik::python::types
