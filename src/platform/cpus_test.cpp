/*
 * Checks the arithmetic of a CPU quota, then the search for the quotas that bind a process. Both
 * tests walk a table of cases. The second builds a small file tree for each case and passes its
 * paths in CgroupFiles, so the limits of the machine running the tests play no part in the result.
 * An expected nullopt means that nothing limits the CPUs, which differs from a limit of one.
 */
#include "platform/cpus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/support.h"

namespace cdnlog::platform {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(QuotaCpus, RoundsUpAndTakesNoLimitForNone) {
  struct Case {
    std::string quota, period;
    std::optional<unsigned> cpus;
  };
  // 150000 over 100000 is 1 with a remainder, so 2. The cases with a newline stand for values as
  // the kernel's files end them. "12ab" begins with a number but must be refused whole, not read
  // as 12.
  const std::vector<Case> cases = {
      {"100000", "100000", 1u}, {"150000", "100000", 2u}, {"50000", "100000", 1u},
      {"400000\n", "100000\n", 4u}, {"1", "1000000", 1u},  {"max", "100000", std::nullopt},
      {"-1", "100000", std::nullopt}, {"0", "100000", std::nullopt}, {"100000", "0", std::nullopt},
      {"", "100000", std::nullopt},  {"12ab", "100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotaCpus(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// A fixture of /proc/self/cgroup, /proc/self/mountinfo and the cgroup files
// under the mount points they name.
TEST(CgroupCpuLimit, ReadsTheQuotaOfTheProcesssCgroupAndItsParents) {
  struct Case {
    std::string name;
    std::string cgroup;                          // /proc/self/cgroup
    std::string mounts;                          // /proc/self/mountinfo
    // Keys are relative, because the mount point that follows the fixture's root brings the slash
    // between them.
    std::map<std::string, std::string> files;    // under the fixture's root
    std::optional<unsigned> cpus;
  };
  const std::string v2Mount = "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  // The cpu line has an optional field (shared:9) before the dash, so the dash must be searched
  // for, not expected at a fixed place. The cpuset line must not match "cpu": controllers are
  // compared as whole names.
  const std::string v1Mount =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "33 31 0:30 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
  // In the parent case the directories give no limit, 1 and 8 CPUs from the innermost outwards,
  // and the mount point has no file: the tightest, 1, wins. The escaped mount point "cpu\040acct"
  // must be decoded to reach the directory with a space.
  const std::vector<Case> cases = {
      {"v2, a quota of one and a half CPUs", "0::/job\n", v2Mount,
       {{"sys/fs/cgroup/job/cpu.max", "150000 100000\n"}}, 2u},
      {"v2, no quota", "0::/job\n", v2Mount, {{"sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2, a parent's quota binds", "0::/kubepods/pod1/c1\n", v2Mount,
       {{"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/kubepods/pod1/cpu.max", "100000 100000\n"},
        {"sys/fs/cgroup/kubepods/cpu.max", "800000 100000\n"}},
       1u},
      {"v2 in a cgroup namespace: the mount shows the cgroup itself", "0::/\n",
       "40 30 0:26 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", {{"sys/fs/cgroup/cpu.max", "300000 100000"}}, 3u},
      {"v1, a quota of two and a half CPUs", "5:cpuset:/\n4:cpu,cpuacct:/job\n", v1Mount,
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"v1, no quota", "4:cpu,cpuacct:/job\n", v1Mount,
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 in a container without a cgroup namespace: the mount's root is the cgroup",
       "4:cpu,cpuacct:/docker/abc\n",
       "50 40 0:29 /docker/abc /sys/fs/cgroup/cpu\\040acct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/cpu acct/cpu.cfs_quota_us", "50000"}, {"sys/fs/cgroup/cpu acct/cpu.cfs_period_us", "100000"}},
       1u},
      {"hybrid: the quota in v1, no cpu controller in v2", "4:cpu,cpuacct:/job\n0::/job\n",
       v1Mount + "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000"}},
       2u},
      {"no cgroup file at all", "0::/job\n", v2Mount, {}, std::nullopt},
      {"files that are no quota", "0::/job\n", v2Mount, {{"sys/fs/cgroup/job/cpu.max", "garbage"}}, std::nullopt},
      {"no cgroup mounted", "0::/job\n", "31 22 0:28 / / rw - ext4 /dev/vda rw\n",
       {{"sys/fs/cgroup/job/cpu.max", "100000 100000"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case: a quota file left by an earlier one would count as a limit.
    TempDir root;
    WriteFile(root.file("cgroup"), c.cgroup);
    WriteFile(root.file("mountinfo"), c.mounts);
    for (const auto& [path, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(root.file(path)).parent_path());
      WriteFile(root.file(path), content);
    }
    EXPECT_EQ(CgroupCpuLimit({root.file("cgroup"), root.file("mountinfo"), root.path()}), c.cpus);
  }
  // Nothing to read: no limit.
  EXPECT_EQ(CgroupCpuLimit({"/nonexistent/cgroup", "/nonexistent/mountinfo", ""}), std::nullopt);
}

}  // namespace
}  // namespace cdnlog::platform
