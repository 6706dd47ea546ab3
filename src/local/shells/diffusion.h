#pragma once
// The local diffusion image engine as this build carries it: options, their checks, the resolved
// defaults and the errors. No pipeline is compiled in; generation answers with a message saying what it
// would have rendered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "local/device.h"

namespace travik::local::shells {

struct DiffusionOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_inference_steps;
  std::optional<float> guidance_scale;
  local::DiffusionScheduler scheduler = local::DiffusionScheduler::EulerA;
  std::optional<std::filesystem::path> cache_dir;
};

struct DiffusionError {
  enum class Kind { InvalidOptions, ModelLoad, Generation };
  Kind kind;
  std::string detail;

  static DiffusionError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  std::string display() const;
};

class DiffusionProvider {
 public:
  static constexpr std::uint32_t kDefaultSize = 512;
  static constexpr std::uint32_t kDefaultSteps = 20;
  static constexpr float kDefaultGuidance = 7.5F;

  // Checks the options in a fixed order and keeps a copy; touches no file and no model.
  [[nodiscard]] static Result<DiffusionProvider, DiffusionError> from_options(DiffusionOptions options);

  const DiffusionOptions& options() const { return options_; }
  std::uint32_t width() const { return options_.width.value_or(kDefaultSize); }
  std::uint32_t height() const { return options_.height.value_or(kDefaultSize); }
  std::uint32_t num_inference_steps() const { return options_.num_inference_steps.value_or(kDefaultSteps); }
  float guidance_scale() const { return options_.guidance_scale.value_or(kDefaultGuidance); }

  // The message of every generation request while no pipeline is wired: what it would have rendered.
  std::string not_wired_message() const;

 private:
  explicit DiffusionProvider(DiffusionOptions options) : options_(std::move(options)) {}
  DiffusionOptions options_;
};

}  // namespace travik::local::shells
