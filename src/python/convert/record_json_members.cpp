// The JSON-valued members of bridge::to_py and bridge::arg_as. The bridge declares them and the JSON conversion
// defines them here, so that the bridge, the floor under this folder, never includes it.
#include "python/bridge/arg_as.h"
#include "python/bridge/to_py.h"

#include "base/json/boxed_json.h"
#include "python/convert/json_value.h"

namespace travik::python::bridge {

nanobind::object to_py(const BoxedJson& value) { return convert::json_to_py_with_refs(value.get()); }

BoxedJson arg_json(nanobind::handle value, const char* /*name*/) {
  if (value.is_none()) return BoxedJson();
  return convert::py_to_boxed_json_with_refs(value);
}

}  // namespace travik::python::bridge
