/*
 * Pins the strings that devices and schedulers turn into, where CUDA, Vulkan and ROCm devices
 * carry their index after a colon and CPU and Metal have none.
 */
#include "local/device.h"

#include <gtest/gtest.h>

using travik::local::Device;
using travik::local::DiffusionScheduler;

TEST(LocalDevice, EngineStrings) {
  EXPECT_EQ(Device::cpu().engine_string(), "cpu");
  EXPECT_EQ(Device::cuda(0).engine_string(), "cuda:0");
  EXPECT_EQ(Device::metal().engine_string(), "metal");
  EXPECT_EQ(Device::vulkan(2).engine_string(), "vulkan:2");
  EXPECT_EQ(Device::rocm(1).engine_string(), "rocm:1");
}

TEST(LocalDevice, SchedulerNames) {
  EXPECT_EQ(display_name(DiffusionScheduler::Euler), "euler");
  EXPECT_EQ(display_name(DiffusionScheduler::EulerA), "euler_a");
  EXPECT_EQ(display_name(DiffusionScheduler::Dpm), "dpm");
  EXPECT_EQ(display_name(DiffusionScheduler::Ddim), "ddim");
  // Fixes Ddim's numeric value, so reordering the enumerators would fail here.
  EXPECT_EQ(static_cast<int>(DiffusionScheduler::Ddim), 3);
}
