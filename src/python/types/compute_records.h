#pragma once
// Python wrappers of the compute records (job records, typed requests and results, VoiceHandle), and the two
// conversions every operation over them uses (the compute family's classes, and the custom providers' typed
// methods): `into_py` moves a library record into a new object of its class,
// `request_arg` copies the record out of an argument (TypeError naming the argument for another class).

#include <nanobind/nanobind.h>

#include <utility>

#include "compute/job.h"
#include "compute/requests.h"
#include "compute/results.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

namespace core_compute = travik::compute;

struct PyJobStatus {
  core_compute::JobStatus record;
};
struct PyJobHandle {
  core_compute::JobHandle record;
};
struct PyComputeRequest {
  core_compute::ComputeRequest record;
};
struct PyComputeResult {
  core_compute::ComputeResult record;
};

struct PyImageRequest {
  core_compute::ImageRequest record;
};
struct PyUpscaleRequest {
  core_compute::UpscaleRequest record;
};
struct PyVideoRequest {
  core_compute::VideoRequest record;
};
struct PyMusicRequest {
  core_compute::MusicRequest record;
};
struct PyTranscriptionRequest {
  core_compute::TranscriptionRequest record;
};
struct PyThreeDRequest {
  core_compute::ThreeDRequest record;
};
struct PyBackgroundRemovalRequest {
  core_compute::BackgroundRemovalRequest record;
};
struct PyVoiceCloneRequest {
  core_compute::VoiceCloneRequest record;
};

struct PyImageResult {
  core_compute::ImageResult record;
};
struct PyVideoResult {
  core_compute::VideoResult record;
};
struct PyThreeDResult {
  core_compute::ThreeDResult record;
};
struct PyTranscriptionSegment {
  core_compute::TranscriptionSegment record;
};
struct PyTranscriptionResult {
  core_compute::TranscriptionResult record;
};
struct PyVoiceHandle {
  core_compute::VoiceHandle record;
};

}  // namespace travik::python::types

namespace travik::python::bridge {
#define TRAVIK_COMPUTE_PY_OF(Record, Wrapper) \
  template <>                                 \
  struct PyOf<Record> {                       \
    using type = Wrapper;                     \
  };
TRAVIK_COMPUTE_PY_OF(travik::compute::JobStatus, types::PyJobStatus)
TRAVIK_COMPUTE_PY_OF(travik::compute::JobHandle, types::PyJobHandle)
TRAVIK_COMPUTE_PY_OF(travik::compute::ComputeRequest, types::PyComputeRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::ComputeResult, types::PyComputeResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::ImageRequest, types::PyImageRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::UpscaleRequest, types::PyUpscaleRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::VideoRequest, types::PyVideoRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::MusicRequest, types::PyMusicRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::TranscriptionRequest, types::PyTranscriptionRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::ThreeDRequest, types::PyThreeDRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::BackgroundRemovalRequest, types::PyBackgroundRemovalRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::VoiceCloneRequest, types::PyVoiceCloneRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::ImageResult, types::PyImageResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::VideoResult, types::PyVideoResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::ThreeDResult, types::PyThreeDResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::TranscriptionSegment, types::PyTranscriptionSegment)
TRAVIK_COMPUTE_PY_OF(travik::compute::TranscriptionResult, types::PyTranscriptionResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::VoiceHandle, types::PyVoiceHandle)
#undef TRAVIK_COMPUTE_PY_OF
}  // namespace travik::python::bridge

namespace travik::python::types {

// A new Python object of the record's class, the record moved in. Lock held.
template <bridge::WrappedRecord Record>
nanobind::object into_py(Record record) {
  return nanobind::cast(typename bridge::PyOf<Record>::type{std::move(record)}, nanobind::rv_policy::move);
}

// A deep copy of the record held by the argument `name`; TypeError naming it for any other object. Lock held.
template <bridge::WrappedRecord Record>
Record request_arg(nanobind::handle value, const char* name) {
  return bridge::arg_instance<typename bridge::PyOf<Record>::type>(value, name).record;
}

}  // namespace travik::python::types
