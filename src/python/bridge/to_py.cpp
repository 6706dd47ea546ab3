// The JSON-valued member of to_py, kept out of line so that to_py.h needs no JSON header.
#include "python/bridge/to_py.h"

#include "base/json/boxed_json.h"
#include "python/convert/json_value.h"

namespace travik::python::bridge {

nanobind::object to_py(const BoxedJson& value) { return convert::json_to_py_with_refs(value.get()); }

}  // namespace travik::python::bridge
