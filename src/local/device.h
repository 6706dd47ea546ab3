#pragma once
// Settings shared by the local engines: the compute device, the weight quantization and the diffusion noise
// scheduler.

#include <cstdint>
#include <string>
#include <string_view>

namespace travik::local {

struct Device {
  enum class Kind { Cpu, Cuda, Metal, Vulkan, Rocm };
  Kind kind = Kind::Cpu;
  std::uint32_t index = 0;  // Cuda, Vulkan and Rocm only

  static Device cpu() { return {Kind::Cpu, 0}; }
  static Device cuda(std::uint32_t index) { return {Kind::Cuda, index}; }
  static Device metal() { return {Kind::Metal, 0}; }
  static Device vulkan(std::uint32_t index) { return {Kind::Vulkan, index}; }
  static Device rocm(std::uint32_t index) { return {Kind::Rocm, index}; }

  // The text the engines take: "cpu", "cuda:0", "metal", "vulkan:1", "rocm:2".
  std::string engine_string() const;
  bool operator==(const Device&) const = default;
};

// Weight formats of local models; the variant order is the value the Python enum shows.
enum class Quantization { F32, F16, BF16, Q8_0, Q6K, Q5KM, Q5KS, Q4KM, Q4KS, Q3KM, Q2K, Gptq4Bit, Awq4Bit };

// "f32", "q8_0", "q4_k_m", "gptq-4bit", ...: how engines name the format.
std::string_view text_form(Quantization quantization);

// Variant order is the index the scheduler has in option records.
enum class DiffusionScheduler { Euler, EulerA, Dpm, Ddim };

// "euler", "euler_a", "dpm", "ddim": how a scheduler is named in messages.
std::string_view display_name(DiffusionScheduler scheduler);

}  // namespace travik::local
