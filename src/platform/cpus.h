// How many CPUs the run may use, which is how many threads inflate at once.
// Not the CPUs the machine has: those of the process's affinity mask
// (sched_getaffinity: taskset, a cpuset), and fewer where a cgroup's CPU
// quota grants less time than that (cgroup v2 cpu.max, v1 cpu.cfs_quota_us
// over cpu.cfs_period_us; the tightest on the way from the process's cgroup
// up to its hierarchy's root), rounded up; at least one. A container limited
// to one CPU on a 64-core node thus runs one worker, not 64.
//
// Thread-safety: reads files and asks the kernel; safe from any thread.
// Failure: nothing that cannot be read limits anything (a missing or
// unreadable file, a quota of "max" or -1); without an affinity mask, the
// online CPUs count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cdnlog::platform {

// The CPUs the run may use: the affinity mask's, no more than a cgroup quota
// allows, at least one.
unsigned UsableCpus();

// Where the cgroup files are read; tests point these at a fixture tree.
struct CgroupFiles {
  std::string selfCgroup = "/proc/self/cgroup";
  std::string mountInfo = "/proc/self/mountinfo";
  std::string root;  // put before each mount point that mountInfo names
};

// The CPUs that the quotas of the process's cgroups allow, rounded up (a
// quota of half a CPU allows one), or nullopt when none limits it.
std::optional<unsigned> CgroupCpuLimit(const CgroupFiles& files = {});

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up;
// nullopt for no limit ("max", "-1", a quota or period that is no positive
// number).
std::optional<unsigned> QuotaCpus(std::string_view quota, std::string_view period);

}  // namespace cdnlog::platform
