// usableCores: the number of cores this process may run on.
#pragma once

#include <sched.h>

#include <thread>

namespace metacached {

// The cores of the process's affinity mask (a taskset or a cgroup's cpuset may allow
// fewer than the machine has); the machine's count when the mask cannot be read; at
// least 1.
inline unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace metacached
