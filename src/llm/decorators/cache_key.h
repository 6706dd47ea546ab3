#pragma once
// The 64-bit key under which the response cache stores an answer: SipHash-1-3 (both keys zero) over every
// request field that can change the answer. Each present field is written under its own name, so two requests
// that differ in any one of them (a field set in one and absent in the other included) never share a key.

#include <cstdint>
#include <string_view>

namespace travik::llm {
struct CompletionRequest;
}

namespace travik::llm::decorators {

// `default_model` names the model when the request does not, so a request naming the wrapped model's own
// id explicitly shares the key of one that names none. A part that cannot be serialised is left out.
[[nodiscard]] std::uint64_t cache_key(const CompletionRequest& request, std::string_view default_model);

}  // namespace travik::llm::decorators
