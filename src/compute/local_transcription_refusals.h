#pragma once
// The Unsupported texts with which the whisper.cpp transcription provider refuses the job operations
// of ComputeProvider: it transcribes synchronously, in process, and keeps no job queue. The default
// run() goes through submit() and so fails with kWhisperSubmitRefusal.

#include <string_view>

namespace travik::compute {

inline constexpr std::string_view kWhisperSubmitRefusal =
    "whisper.cpp runs locally and does not use the ComputeRequest job API; call `Transcription::transcribe` "
    "directly instead";
// status() and await_completion().
inline constexpr std::string_view kWhisperNoJobQueue =
    "whisper.cpp does not expose a job queue -- transcription is synchronous";
inline constexpr std::string_view kWhisperCancelRefusal =
    "whisper.cpp transcription is synchronous and cannot be cancelled";

}  // namespace travik::compute
