#pragma once
// Python wrappers of the compute records (job records, typed requests and results, VoiceHandle), and the two
// conversions every operation over them uses: `into_py` moves a library record into a new object of its class,
// `request_arg` copies the record out of an argument (TypeError naming the argument for another class).

#include <nanobind/nanobind.h>

#include <utility>

#include "compute/job.h"
#include "compute/requests.h"
#include "compute/results.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_of.h"
#include "python/providers/speech_records.h"

namespace travik::python::compute {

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

}  // namespace travik::python::compute

namespace travik::python::bridge {
#define TRAVIK_COMPUTE_PY_OF(Record, Wrapper) \
  template <>                                 \
  struct PyOf<Record> {                       \
    using type = Wrapper;                     \
  };
TRAVIK_COMPUTE_PY_OF(travik::compute::JobStatus, compute::PyJobStatus)
TRAVIK_COMPUTE_PY_OF(travik::compute::JobHandle, compute::PyJobHandle)
TRAVIK_COMPUTE_PY_OF(travik::compute::ComputeRequest, compute::PyComputeRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::ComputeResult, compute::PyComputeResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::ImageRequest, compute::PyImageRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::UpscaleRequest, compute::PyUpscaleRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::VideoRequest, compute::PyVideoRequest)
TRAVIK_COMPUTE_PY_OF(travik::llm::SpeechRequest, providers::PySpeechRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::MusicRequest, compute::PyMusicRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::TranscriptionRequest, compute::PyTranscriptionRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::ThreeDRequest, compute::PyThreeDRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::BackgroundRemovalRequest, compute::PyBackgroundRemovalRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::VoiceCloneRequest, compute::PyVoiceCloneRequest)
TRAVIK_COMPUTE_PY_OF(travik::compute::ImageResult, compute::PyImageResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::VideoResult, compute::PyVideoResult)
TRAVIK_COMPUTE_PY_OF(travik::llm::AudioResult, providers::PyAudioResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::ThreeDResult, compute::PyThreeDResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::TranscriptionSegment, compute::PyTranscriptionSegment)
TRAVIK_COMPUTE_PY_OF(travik::compute::TranscriptionResult, compute::PyTranscriptionResult)
TRAVIK_COMPUTE_PY_OF(travik::compute::VoiceHandle, compute::PyVoiceHandle)
#undef TRAVIK_COMPUTE_PY_OF
}  // namespace travik::python::bridge

namespace travik::python::compute {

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

}  // namespace travik::python::compute
