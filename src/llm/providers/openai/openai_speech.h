#pragma once
// The JSON body of the OpenAI speech endpoint, which OpenAiProvider::text_to_speech sends.

#include "base/json/fwd.h"
#include "llm/speech.h"

namespace travik::llm::providers {

namespace openai {
// Copies into `body` (an object) each entry of `parameters`, in key order, whose key `body` lacks: what the
// body already says wins. A `parameters` that is not an object is ignored.
void merge_parameters(Json& body, const Json& parameters);
}  // namespace openai

// The JSON body of a speech request: "input", "model" ("tts-1" by default), "response_format" always
// "mp3", "voice" ("alloy" by default), "speed" when set (null when not finite), "voice_url" when set, then
// the request's parameters merged under them. The language is not sent.
[[nodiscard]] Json speech_body(const SpeechRequest& request);

}  // namespace travik::llm::providers
