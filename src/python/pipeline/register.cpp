// The pipeline family's registration, in the order of its classes' dependencies.
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"

namespace travik::python::pipeline {

void register_pipelines(nb::module_& m) {
  register_pipeline_event(m);
  register_pipeline_records(m);
  register_pipeline_stages(m);
  register_pipeline_state(m);
  register_pipeline_builder(m);
  register_pipeline_class(m);
  register_pipeline_handler(m);
}

}  // namespace travik::python::pipeline
