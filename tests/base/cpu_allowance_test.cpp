// The processors a process may use: its affinity mask, capped by a cgroup CPU quota found through
// fake /proc/self/mountinfo and /proc/self/cgroup texts over a cgroup tree in a temporary folder.
#include "base/cpu_allowance.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace ulvane {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder from construction to destruction. A fresh tree per case keeps the
// files of one case from setting a limit in the next.
class CgroupTree {
 public:
  CgroupTree() {
    // mkdtemp replaces the X's in place, so the name must be a writable array, not a string
    // literal.
    char name[] = "/tmp/ulvane-cgroup-XXXXXX";
    root_ = mkdtemp(name);
  }
  ~CgroupTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // FILE under the tree, with its folders.
  void Write(const std::string& file, const std::string& text) const {
    // FILE must be relative: with an absolute right side, the / of std::filesystem drops root_ and
    // the write lands outside the tree.
    const fs::path path = root_ / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string Dir(const std::string& sub) const { return (root_ / sub).string(); }

 private:
  fs::path root_;
};

// Builds one mountinfo line; the type also serves as the mount source. For example (39, "/",
// "/t/v2", "cgroup2", "rw") gives "39 27 0:39 / /t/v2", the fixed options, then "- cgroup2 cgroup2
// rw", where the lone dash ends the optional fields.
std::string mountLine(int id, const std::string& root, const std::string& point, const std::string& type,
                      const std::string& super) {
  return std::to_string(id) + " 27 0:" + std::to_string(id) + " " + root + " " + point +
         " rw,nosuid,nodev,noexec,relatime shared:9 - " + type + " " + type + " " + super + "\n";
}

TEST(CPUAllowance, QuotaIsTheTightestAlongTheCgroupAndItsParents) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // under the tree: v2/... and cpu/...
    std::string cgroups;                       // /proc/self/cgroup
    std::optional<double> want;
  };
  // A quota is CPU time divided by its period: 150000 over 100000 is 1.5. With 2.0 on the parent
  // and 8.0 on the child the smaller wins, and a cgroup path absent under the mount still gets the
  // limit at the mount's root.
  const std::vector<Case> cases = {
      {"v2 without a limit", {{"v2/app/cpu.max", "max 100000\n"}}, "0::/app\n", std::nullopt},
      {"v2 one and a half CPUs", {{"v2/app/cpu.max", "150000 100000\n"}}, "0::/app\n", 1.5},
      {"v2 a parent binds its child",
       {{"v2/a/cpu.max", "200000 100000\n"}, {"v2/a/b/cpu.max", "800000 100000\n"}},
       "0::/a/b\n",
       2.0},
      {"v2 the mount's own root (a cgroup namespace)", {{"v2/cpu.max", "300000 100000\n"}}, "0::/\n", 3.0},
      {"v2 a path the mount does not show", {{"v2/cpu.max", "100000 100000\n"}}, "0::/elsewhere/x\n", 1.0},
      {"v2 malformed", {{"v2/app/cpu.max", "lots\n"}}, "0::/app\n", std::nullopt},
      {"v1 without a limit",
       {{"cpu/app/cpu.cfs_quota_us", "-1\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/x\n2:cpu,cpuacct:/app\n",
       std::nullopt},
      {"v1 two CPUs",
       {{"cpu/app/cpu.cfs_quota_us", "200000\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}},
       "2:cpu,cpuacct:/app\n",
       2.0},
      {"v1 and v2 both set: the tighter",
       {{"cpu/app/cpu.cfs_quota_us", "400000\n"},
        {"cpu/app/cpu.cfs_period_us", "100000\n"},
        {"v2/app/cpu.max", "250000 100000\n"}},
       "2:cpu,cpuacct:/app\n0::/app\n",
       2.5},
      {"no files", {}, "0::/app\n2:cpu,cpuacct:/app\n", std::nullopt},
      {"no cgroup lines", {{"v2/cpu.max", "100000 100000\n"}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupTree tree;
    for (const auto& [file, text] : c.files) tree.Write(file, text);
    fs::create_directories(tree.Dir("v2"));
    fs::create_directories(tree.Dir("cpu"));
    const std::string mountinfo = mountLine(36, "/", "/proc", "proc", "rw") +
                                  mountLine(37, "/", tree.Dir("cpu"), "cgroup", "rw,cpu,cpuacct") +
                                  mountLine(38, "/", tree.Dir("memory"), "cgroup", "rw,memory") +
                                  mountLine(39, "/", tree.Dir("v2"), "cgroup2", "rw,nsdelegate");
    // Comparing doubles exactly works because the wanted ratios, such as 1.5 and 2.5, have exact
    // binary forms.
    EXPECT_EQ(CgroupCPUQuota(mountinfo, c.cgroups), c.want);
  }
}

TEST(CPUAllowance, AMountOfPartOfTheHierarchyIsReadFromItsRoot) {
  const CgroupTree tree;
  tree.Write("v2/cpu.max", "100000 100000\n");
  // The mount's root equals the process's cgroup path, so cpu.max sits directly at the mount
  // point: 100000 over 100000 is 1.0.
  const std::string mountinfo = mountLine(39, "/docker/abc", tree.Dir("v2"), "cgroup2", "rw");
  EXPECT_EQ(CgroupCPUQuota(mountinfo, "0::/docker/abc\n"), 1.0);
}

TEST(CPUAllowance, UsableCPUsTakeTheQuotaRoundedUp) {
  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned want;
  };
  // With an affinity of 0, the 6 passed below takes its place. 1.5 rounds up to 2, 0.2 to 1, and a
  // quota of 8.0 cannot raise an affinity of 2.
  for (const Case& c : {Case{15, std::nullopt, 15}, Case{15, 1.5, 2}, Case{2, 8.0, 2}, Case{15, 0.2, 1},
                        Case{0, std::nullopt, 6}, Case{0, 2.0, 2}, Case{8, 4.0, 4}}) {
    EXPECT_EQ(UsableCPUs(c.affinity, c.quota, 6), c.want) << c.affinity;
  }
}

// The affinity count follows the calling thread's mask, as `taskset` sets it for a process.
TEST(CPUAllowance, AffinityCountsTheMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(AffinityCPUs(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0;
  // The mask belongs to a thread (pid 0 means the caller), so narrowing it on a short-lived one
  // leaves the test's own thread unchanged. If the call fails, pinned stays 0 and the expectation
  // fails.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = AffinityCPUs();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace ulvane
