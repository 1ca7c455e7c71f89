#pragma once
// How many processors this process may keep busy: the CPUs of its affinity mask (what `taskset`
// or a container's cpuset leaves it), fewer when a cgroup CPU quota allows less time than that.
// std::thread::hardware_concurrency() counts the online CPUs and sees neither.
#include <filesystem>
#include <optional>
#include <string_view>

namespace ulvane {

// The CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned AffinityCPUs();

// The tightest CPU quota (quota / period, in CPUs) along the process's cgroup and its parents, for
// cgroup v2 (`cpu.max`) and v1 (`cpu.cfs_quota_us` / `cpu.cfs_period_us`), found through the texts
// of /proc/self/mountinfo and /proc/self/cgroup; none when no level sets one or nothing is readable.
std::optional<double> CgroupCPUQuota(std::string_view mountinfo, std::string_view cgroups);

// The processors to plan for: the affinity count, capped by the quota rounded up (a quota of 1.5
// CPUs keeps two threads busy three quarters of the time), at least 1; an affinity of 0 (unknown)
// counts as `fallback`.
unsigned UsableCPUs(unsigned affinity, std::optional<double> quota, unsigned fallback);

// The three above for this process, worked out once.
unsigned ProcessCPUs();

}  // namespace ulvane
