// FalProvider's media-generation and job-queue methods.
#include "python/compute/fal_jobs.h"

namespace nb = nanobind;

namespace travik::python::compute {

void define_media_methods(nb::class_<PyFalProvider>& cls,
                          const std::function<void(nb::class_<PyFalProvider>&)>& between) {
  between(cls);
}

void define_job_methods(nb::class_<PyFalProvider>&) {}

}  // namespace travik::python::compute
