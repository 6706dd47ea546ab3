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
  return "cpu";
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
