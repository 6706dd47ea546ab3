// The content family's registration, in the order of its classes.
#include "python/content/content_objects.h"
#include "python/families.h"

namespace travik::python::content {

void register_content(nanobind::module_& m) {
  register_kinds(m);
  register_store(m);
  register_byte_iter(m);
  register_tool_inputs(m);
}

}  // namespace travik::python::content
