/*
 * Gives devices, quantizations and schedulers their fixed text names. Each function switches over
 * its enumerators without a default case, so a compiler that warns about unhandled enumerators can
 * point out a new one that has no name yet.
 */
#include "local/device.h"

#include <fmt/format.h>

namespace travik::local {

std::string Device::engine_string() const {
  switch (kind) {
    case Kind::Cpu: return "cpu";
    case Kind::Cuda: return fmt::format("cuda:{}", index);
    case Kind::Metal: return "metal";
    case Kind::Vulkan: return fmt::format("vulkan:{}", index);
    case Kind::Rocm: return fmt::format("rocm:{}", index);
  }
  // Reached only when kind holds a value outside its enumerators.
  return "cpu";
}

// The view refers to a string literal, so it stays valid for the life of the program and callers
// may keep it.
std::string_view text_form(Quantization quantization) {
  switch (quantization) {
    case Quantization::F32: return "f32";
    case Quantization::F16: return "f16";
    case Quantization::BF16: return "bf16";
    case Quantization::Q8_0: return "q8_0";
    case Quantization::Q6K: return "q6_k";
    case Quantization::Q5KM: return "q5_k_m";
    case Quantization::Q5KS: return "q5_k_s";
    case Quantization::Q4KM: return "q4_k_m";
    case Quantization::Q4KS: return "q4_k_s";
    case Quantization::Q3KM: return "q3_k_m";
    case Quantization::Q2K: return "q2_k";
    case Quantization::Gptq4Bit: return "gptq-4bit";
    case Quantization::Awq4Bit: return "awq-4bit";
  }
  return "f32";
}

std::string_view display_name(DiffusionScheduler scheduler) {
  switch (scheduler) {
    case DiffusionScheduler::Euler: return "euler";
    case DiffusionScheduler::EulerA: return "euler_a";
    case DiffusionScheduler::Dpm: return "dpm";
    case DiffusionScheduler::Ddim: return "ddim";
  }
  return "euler";
}

}  // namespace travik::local
