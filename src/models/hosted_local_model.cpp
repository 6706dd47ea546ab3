// The hosted local model: host outcomes to the local model's answers, warnings under "travik::manager".
#include "models/hosted_local_model.h"

#include <fmt/format.h>

#include "base/diag/diagnostics.h"

namespace travik::models {
namespace {

constexpr const char* kManagerTarget = "travik::manager";

// Adapts the host's object to LocalModel. The names and shape are fixed at construction, so which
// methods count as present never changes afterwards.
class HostedLocalModel final : public llm::LocalModel {
 public:
  HostedLocalModel(std::shared_ptr<LocalModelHost> host, HostedModelNames names, HostedModelShape shape)
      : host_(std::move(host)), names_(std::move(names)), shape_(shape) {}

  asio::awaitable<llm::LlmResult<void>> load() override { return lifecycle("load"); }
  asio::awaitable<llm::LlmResult<void>> unload() override { return lifecycle("unload"); }

  asio::awaitable<bool> is_loaded() override {
    // The host is not called at all for a method the object lacks, so no warning arises.
    if (!shape_.has_is_loaded) co_return false;
    co_return read(co_await host_->is_loaded(), "is_loaded()", "returned non-bool", false);
  }

  asio::awaitable<std::optional<std::uint64_t>> vram_bytes() override {
    if (!shape_.has_vram_bytes) co_return shape_.fallback_estimate;
    // A host answer of None is a valid reading and is passed on as an empty optional; the estimate
    // stands in only when the call or the reading fails.
    co_return read(co_await host_->vram_bytes(), "vram_bytes()", "returned non-int / non-None",
                   std::optional<std::uint64_t>(shape_.fallback_estimate));
  }

 private:
  // `method` is both the host's method name and the whole difference between load and unload.
  asio::awaitable<llm::LlmResult<void>> lifecycle(const char* method) {
    auto outcome = co_await host_->call(method);
    if (!outcome)
      co_return std::unexpected(llm::TravikError::provider(names_.provider, std::move(outcome.error().text)));
    co_return llm::LlmResult<void>();
  }

  // The value read, or `fallback` with a warning unless the host said the method is not provided.
  template <class T>
  T read(const HostOutcome<HostRead<T>>& outcome, std::string_view method, std::string_view misread, T fallback) const {
    // Outer layer: the call itself raised.
    if (!outcome) {
      if (!outcome.error().not_provided)
        TRAVIK_WARN(kManagerTarget, fmt::format("{}: {} raised: {}", names_.label, method, outcome.error().text));
      return fallback;
    }
    // Inner layer: the call returned, but its answer could not be read as T. This always warns.
    if (!*outcome) {
      TRAVIK_WARN(kManagerTarget,
                  fmt::format("{}: {} {} or raised: {}", names_.label, method, misread, outcome->error()));
      return fallback;
    }
    // The first dereference opens the host outcome, the second the reading.
    return **outcome;
  }

  std::shared_ptr<LocalModelHost> host_;
  const HostedModelNames names_;
  const HostedModelShape shape_;
};

}  // namespace

// The model shares ownership of the host, keeping it alive as long as the model is.
std::shared_ptr<llm::LocalModel> hosted_local_model(std::shared_ptr<LocalModelHost> host, HostedModelNames names,
                                                    HostedModelShape shape) {
  return std::make_shared<HostedLocalModel>(std::move(host), std::move(names), shape);
}

}  // namespace travik::models
