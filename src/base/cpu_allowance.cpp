/*
 * Combines the CPU affinity mask with the cgroup CPU quota into one thread count. ProcessCPUs
 * reads two /proc texts and hands them to CgroupCPUQuota, which takes the mounts from the first
 * and the process's cgroup paths from the second, then climbs the directories for the lowest
 * quota; UsableCPUs merges that with the mask. Text that is missing or malformed becomes an empty
 * optional and counts as no limit, not as an error. The pieces cut by split and words are views,
 * so the text they came from must outlive them.
 */
#include "base/cpu_allowance.hpp"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ulvane {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps empty pieces: "a,,b" gives three and an empty text gives one. A final newline therefore
// yields an empty last line, which the callers skip by their own checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t start = s.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    // The last word has no blank after it, so npos is cut down to the remaining length;
    // remove_prefix needs a count within the view.
    const std::size_t end = std::min(s.find_first_of(" \t\n"), s.size());
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return out;
}

std::optional<long long> number(std::string_view s) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12x", an empty word or an overflow gives none, while "-1"
  // passes and is turned away in ratio.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// 150000 over 100000 gives 1.5 CPUs. Zero or negative values mean no limit here, which also keeps
// the division away from a zero period.
std::optional<double> ratio(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// "max 100000" (no limit) or "150000 100000".
std::optional<double> quotaV2(const fs::path& dir) {
  const std::optional<std::string> text = readText(dir / "cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> w = words(*text);
  if (w.size() != 2 || w[0] == "max") return std::nullopt;
  return ratio(number(w[0]), number(w[1]));
}

// cpu.cfs_quota_us is -1 without a limit.
std::optional<double> quotaV1(const fs::path& dir) {
  const auto read = [&](const char* name) -> std::optional<long long> {
    const std::optional<std::string> text = readText(dir / name);
    if (!text) return std::nullopt;
    const std::vector<std::string_view> w = words(*text);
    return w.size() == 1 ? number(w[0]) : std::nullopt;
  };
  return ratio(read("cpu.cfs_quota_us"), read("cpu.cfs_period_us"));
}

struct Mount {
  std::string root;  // the part of the hierarchy mounted there
  fs::path point;    // where it is mounted
};

// The tightest quota from the process's cgroup `path` up to the top of the mount: a parent's
// limit binds its children too. A level the mount does not show (another namespace's path) is
// passed over.
template <typename Read>
std::optional<double> tightest(const Mount& mount, std::string_view path, Read read) {
  std::string_view rel = path;
  if (mount.root != "/" && rel.starts_with(mount.root)) rel.remove_prefix(mount.root.size());
  // The leading slash has to go, because joining an absolute path to mount.point would discard
  // mount.point.
  const fs::path below = fs::path(rel).relative_path();
  std::optional<double> best;
  // With the mount at /sys/fs/cgroup and the path /a/b, this reads a/b, then a, then the mount
  // point itself.
  for (fs::path dir = below.empty() ? mount.point : mount.point / below;; dir = dir.parent_path()) {
    if (const std::optional<double> q = read(dir); q && (!best || *q < *best)) best = q;
    // The second test ends the climb at the filesystem root, whose parent is itself.
    if (dir == mount.point || dir == dir.parent_path()) break;
  }
  return best;
}

}  // namespace

unsigned AffinityCPUs() {
  // Tries masks of 1024, 4096, 16384 and 65536 CPUs until one is large enough for the kernel.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0)
      return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return 0;  // EINVAL: the kernel's mask is larger than this one
  }
  return 0;
}

std::optional<double> CgroupCPUQuota(std::string_view mountinfo, std::string_view cgroups) {
  std::optional<Mount> v2, v1;
  for (std::string_view line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string_view> f = words(line);
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // Guarantees that f[3], f[4] and dash[1] to dash[3] exist before they are read.
    if (f.size() < 5 || dash == f.end() || std::distance(dash, f.end()) < 4) continue;
    const std::string_view type = dash[1];
    Mount m{std::string(f[3]), fs::path(std::string(f[4]))};
    if (type == "cgroup2" && !v2) v2 = std::move(m);
    if (type == "cgroup" && !v1) {
      const std::vector<std::string_view> options = split(dash[3], ',');
      // Compares whole options, so "cpu,cpuacct" matches and "cpuset" does not.
      if (std::ranges::find(options, std::string_view("cpu")) != options.end()) v1 = std::move(m);
    }
  }
  std::optional<double> best;
  // Both hierarchies may be mounted at once; the lower quota wins.
  const auto keep = [&](std::optional<double> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  for (std::string_view line : split(cgroups, '\n')) {
    // HIERARCHY:CONTROLLERS:PATH; v2 is "0::PATH".
    const std::size_t a = line.find(':');
    // Only the first two colons separate fields, so a path may contain colons itself.
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (controllers.empty() && line.substr(0, a) == "0") {
      if (v2) keep(tightest(*v2, path, quotaV2));
    } else if (v1) {
      const std::vector<std::string_view> names = split(controllers, ',');
      if (std::ranges::find(names, std::string_view("cpu")) != names.end())
        keep(tightest(*v1, path, quotaV1));
    }
  }
  return best;
}

unsigned UsableCPUs(unsigned affinity, std::optional<double> quota, unsigned fallback) {
  unsigned cpus = affinity != 0 ? affinity : fallback;
  // A quota of 1.5 allows 2 threads, and 0.5 allows 1.
  if (quota && *quota > 0) cpus = std::min(cpus, static_cast<unsigned>(std::ceil(*quota)));
  return std::max(cpus, 1u);
}

unsigned ProcessCPUs() {
  // Initialised once, even with concurrent first callers; later quota or affinity changes go
  // unseen.
  static const unsigned cpus = [] {
    const std::optional<std::string> mountinfo = readText("/proc/self/mountinfo");
    const std::optional<std::string> cgroups = readText("/proc/self/cgroup");
    std::optional<double> quota;
    if (mountinfo && cgroups) quota = CgroupCPUQuota(*mountinfo, *cgroups);
    return UsableCPUs(AffinityCPUs(), quota, std::thread::hardware_concurrency());
  }();
  return cpus;
}

}  // namespace ulvane
