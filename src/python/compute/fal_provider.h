#pragma once
// The Python FalProvider and FalEmbeddingModel objects: each holds one shared handle to its library value.
// The job-queue and media methods of FalProvider (fal_jobs.cpp) and Compute.from_fal read the handle.

#include <nanobind/nanobind.h>

#include <memory>

#include "compute/fal/embedding_model.h"
#include "compute/fal/fal_provider.h"

namespace travik::python::compute {

struct PyFalProvider {
  std::shared_ptr<travik::compute::fal::FalProvider> provider;
};

struct PyFalEmbeddingModel {
  std::shared_ptr<travik::compute::fal::FalEmbeddingModel> model;
};

// The provider of a FalProvider argument (TypeError naming `argument` otherwise).
std::shared_ptr<travik::compute::fal::FalProvider> fal_provider_arg(nanobind::handle value, const char* argument);

}  // namespace travik::python::compute
