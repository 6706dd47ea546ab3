#pragma once
// The compute family's names for the compute record wrappers. The wrappers live in python/types/compute_records.h,
// on the floor the custom providers' typed methods can reach too; SpeechRequest and AudioResult are the LLM
// component's (python/providers/speech_records.h).

#include "python/providers/speech_records.h"
#include "python/types/compute_records.h"

namespace travik::python::compute {

namespace core_compute = travik::compute;

using types::PyBackgroundRemovalRequest;
using types::PyComputeRequest;
using types::PyComputeResult;
using types::PyImageRequest;
using types::PyImageResult;
using types::PyJobHandle;
using types::PyJobStatus;
using types::PyMusicRequest;
using types::PyThreeDRequest;
using types::PyThreeDResult;
using types::PyTranscriptionRequest;
using types::PyTranscriptionResult;
using types::PyTranscriptionSegment;
using types::PyUpscaleRequest;
using types::PyVideoRequest;
using types::PyVideoResult;
using types::PyVoiceCloneRequest;
using types::PyVoiceHandle;

using types::into_py;
using types::request_arg;

}  // namespace travik::python::compute
