// Test hooks for custom providers reached from native code: the host-dispatch adapter's `embed`, which no Python
// method of the library calls (the provider handle serves chat only), driven as a native caller would.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "llm/embedding_response.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/custom/host_adapter.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> run_embed(std::shared_ptr<llm::custom::CustomProvider> host,
                                                                  std::vector<std::string> texts) {
  co_return co_await host->embed(std::move(texts));
}

Registrar custom_hooks([](nb::module_& m) {
  // The adapter over `host` (fallback id "custom"); resolves to the response as JSON text, or raises the module's
  // exception for the library error.
  m.def("custom_embed", [](nb::handle host, std::vector<std::string> texts) {
    auto adapter = python::custom::make_host_adapter(host, "custom");
    return python::bridge::to_python_awaitable(run_embed(std::move(adapter), std::move(texts)),
                                               [](llm::LlmResult<llm::EmbeddingResponse> result) {
                                                 if (!result) python::bridge::raise_travik_error(result.error());
                                                 return nb::str(json::to_json_text(*result).value().c_str());
                                               });
  });
});

}  // namespace
}  // namespace travik::testing
