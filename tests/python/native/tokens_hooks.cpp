// Test hooks for exact token counting, so pytest can compare against an independent tokenizer.
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <string_view>
#include <vector>

#include "llm/counting/encoding_registry.h"
#include "llm/counting/tiktoken_counter.h"
#include "testing_registry.h"

namespace nb = nanobind;
using travik::llm::counting::load_encoding;

namespace {

const travik::tokenizers::tiktoken::Encoding& encoding_or_raise(const std::string& name) {
  auto encoding = load_encoding(name);
  if (!encoding) throw nb::value_error(encoding.error().display().c_str());
  return **encoding;  // the registry keeps it alive for the whole process
}

travik::testing::Registrar tokens_hooks([](nb::module_& m) {
  // The text is read in place: a copy of a long one would be timed with the counting.
  m.def("tokens_count", [](const std::string& encoding, std::string_view text) {
    const auto& bpe = encoding_or_raise(encoding);
    nb::gil_scoped_release release;
    return bpe.count_tokens(text);
  });
  m.def("tokens_encode", [](const std::string& encoding, std::string_view text) {
    const auto& bpe = encoding_or_raise(encoding);
    nb::gil_scoped_release release;
    return bpe.encode(text);
  });
  m.def("tokens_counter_count", [](const std::string& model, const std::string& text) {
    auto counter = travik::llm::counting::TiktokenCounter::create(model);
    if (!counter) throw nb::value_error(counter.error().display().c_str());
    return counter->count_tokens(text);
  });
});

}  // namespace
