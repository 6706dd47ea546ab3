#pragma once
// A local model whose methods an object of a host language provides (load and unload, optionally
// is_loaded and vram_bytes). The host makes the calls; this side decides what their outcomes mean: load
// and unload turn a host failure into a provider error, while is_loaded and vram_bytes never fail: a
// method the object lacks, or a failure the host marks as "not provided", falls back quietly, anything
// else falls back with a warning.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm/local_model.h"

namespace travik::models {

// A host call that raised: the exception's text, and whether it means "not provided".
struct HostFailure {
  std::string text;
  bool not_provided = false;
};

// The value read from a host method's answer, or the text of why it could not be read.
template <class T>
using HostRead = std::expected<T, std::string>;

template <class T>
using HostOutcome = std::expected<T, HostFailure>;

class LocalModelHost {
 public:
  virtual ~LocalModelHost() = default;
  // Each calls the object's method of that name with no arguments and awaits what it returns.
  virtual asio::awaitable<HostOutcome<void>> call(const char* method) = 0;
  virtual asio::awaitable<HostOutcome<HostRead<bool>>> is_loaded() = 0;
  virtual asio::awaitable<HostOutcome<HostRead<std::optional<std::uint64_t>>>> vram_bytes() = 0;
};

struct HostedModelNames {
  std::string provider;  // the provider of load and unload errors
  std::string label;     // opens each warning
};

struct HostedModelShape {
  bool has_is_loaded = false;   // without it the model reports not loaded
  bool has_vram_bytes = false;  // without it the model reports `fallback_estimate`
  std::uint64_t fallback_estimate = 0;
};

[[nodiscard]] std::shared_ptr<llm::LocalModel> hosted_local_model(std::shared_ptr<LocalModelHost> host,
                                                                  HostedModelNames names, HostedModelShape shape);

}  // namespace travik::models
