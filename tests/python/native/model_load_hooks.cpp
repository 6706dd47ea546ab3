// The native side of the CompletionModel benchmark: the same OpenAI chat calls without Python, driven from
// C++ tasks, so bench/model_bench.py can print the Python layer's cost beside them.
#include "testing_registry.h"

#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/runtime/runtime.h"
#include "base/runtime/task_group.h"
#include "llm/completion.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/stream_chunk.h"

namespace nb = nanobind;
namespace llm = travik::llm;
namespace runtime = travik::runtime;

namespace {

llm::CompletionRequest question() { return llm::CompletionRequest::of({llm::ChatMessage::user("hello")}); }

// Plain functions, not coroutine lambdas: a lambda's captures die before its coroutine does.
asio::awaitable<void> call_until(llm::CompletionModel* model, std::atomic<int>* next, int total,
                                 std::atomic<int>* failures) {
  while (next->fetch_add(1) < total) {
    auto response = co_await model->complete(question());
    if (!response) ++*failures;
  }
}

asio::awaitable<void> run_group(llm::CompletionModel* model, int concurrency, std::atomic<int>* next, int total,
                                std::atomic<int>* failures) {
  runtime::TaskGroup group;
  for (int i = 0; i < concurrency; ++i) group.spawn(call_until(model, next, total, failures), [](auto) {});
  co_await group.wait();
}

const travik::testing::Registrar model_load_registrar([](nb::module_& m) {
  // `total` OpenAI chat completions at `concurrency` against `base_url`; seconds taken (failures raise).
  m.def("native_openai_calls", [](const std::string& base_url, int concurrency, int total) {
    auto created = llm::providers::OpenAiProvider::create({std::string("sk-bench"), std::nullopt, base_url});
    if (!created) throw std::runtime_error(created.error().display());
    std::shared_ptr<llm::providers::OpenAiProvider> provider = std::move(*created);
    std::atomic<int> next = 0, failures = 0;
    nb::gil_scoped_release unlocked;
    auto begin = std::chrono::steady_clock::now();
    runtime::block_on(run_group(provider.get(), concurrency, &next, total, &failures));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (failures) throw std::runtime_error(std::to_string(failures.load()) + " native calls failed");
    return seconds;
  });
});

}  // namespace
