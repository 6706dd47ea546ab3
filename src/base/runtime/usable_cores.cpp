/*
 * Takes the CPU count from the affinity mask, then caps it by the cgroup quota; whatever cannot be
 * read leaves the mask's count.
 */
#include "base/runtime/usable_cores.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>
#include <thread>

namespace travik::runtime {

namespace {

unsigned affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so whichever thread first calls usable_cores() supplies the
  // mask.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency() may return 0 when unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

// A missing file gives an empty string, which cores_within_quota treats as no limit.
std::string cgroup_cpu_max() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

unsigned cores_within_quota(unsigned allowed, std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return allowed;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  unsigned long long quota = 0;
  unsigned long long period = 0;
  const auto quota_end = quota_text.data() + quota_text.size();
  const auto period_end = period_text.data() + period_text.size();
  // "max" stops the parse at its first letter; an overflowing number leaves quota at 0. Both mean
  // no limit.
  if (std::from_chars(quota_text.data(), quota_end, quota).ptr != quota_end || quota == 0) return allowed;
  if (std::from_chars(period_text.data(), period_end, period).ptr != period_end || period == 0) return allowed;
  // 150000 over 100000 gives 249999 / 100000 = 2.
  const unsigned long long cores = (quota + period - 1) / period;
  // `allowed` must be at least 1, or clamp's bounds would cross.
  return static_cast<unsigned>(std::clamp<unsigned long long>(cores, 1, allowed));
}

unsigned usable_cores() {
  static const unsigned count = cores_within_quota(affinity_cores(), cgroup_cpu_max());
  return count;
}

}  // namespace travik::runtime
