/*
 * Checks a set of optional image settings and turns them, or the reason they were refused, into
 * text. from_options stops at the first bad setting and otherwise moves the options into the
 * provider unchanged. Defaults are never written back: the accessors apply them on each read, and
 * not_wired_message reports those resolved values.
 */
#include "local/shells/diffusion.h"

#include <fmt/format.h>

namespace travik::local::shells {

namespace {
constexpr std::string_view kLabel = "diffusion";
}

std::string DiffusionError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return fmt::format("{} invalid options: {}", kLabel, detail);
    case Kind::ModelLoad: return fmt::format("{} model load failed: {}", kLabel, detail);
    case Kind::Generation: return fmt::format("{} generation failed: {}", kLabel, detail);
  }
  return detail;
}

Result<DiffusionProvider, DiffusionError> DiffusionProvider::from_options(DiffusionOptions options) {
  auto refuse = [](const char* text) { return std::unexpected(DiffusionError::invalid_options(text)); };
  if (options.device && options.device->empty()) return refuse("device must not be empty when specified");
  if (options.model_id && options.model_id->empty()) return refuse("model_id must not be empty when specified");
  // An unset optional never equals 0, so it passes here and takes its default when read.
  if (options.width == 0U) return refuse("width must be greater than zero");
  if (options.height == 0U) return refuse("height must be greater than zero");
  if (options.num_inference_steps == 0U) return refuse("num_inference_steps must be greater than zero");
  // NaN is not greater than zero: refused too, as no engine can use it.
  if (options.guidance_scale && !(*options.guidance_scale > 0.0F)) return refuse("guidance_scale must be positive");
  return DiffusionProvider(std::move(options));
}

std::string DiffusionProvider::not_wired_message() const {
  // With no options set, this reports 512x512 with 20 steps.
  return fmt::format(
      "{} image generation is not yet wired to the engine pipeline (would have rendered {}x{} with {} "
      "steps, scheduler={})",
      kLabel, width(), height(), num_inference_steps(), local::display_name(options_.scheduler));
}

}  // namespace travik::local::shells
