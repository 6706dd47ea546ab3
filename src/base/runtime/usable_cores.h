#pragma once
// How many processors this process may run on: the processors its affinity allows, fewer when the cgroup's CPU
// quota allows less (a container limited to two CPUs on a larger machine). Worker pools and transfer lanes are
// sized by it, so a process pinned to two cores does not start a thread per core of the machine.

#include <string_view>

namespace travik::runtime {

// At least 1; read once and kept.
unsigned usable_cores();

// The count an affinity of `allowed` processors leaves under a cgroup v2 `cpu.max` text ("max 100000" for no
// quota, "150000 100000" for one and a half CPUs, rounded up). A text it cannot read leaves `allowed`.
unsigned cores_within_quota(unsigned allowed, std::string_view cpu_max);

}  // namespace travik::runtime
