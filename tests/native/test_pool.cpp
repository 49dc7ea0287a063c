// The worker pool and the processor count behind it: every piece run once
// from many callers at once, the pool's size bound, helpers that really take
// part, and the cgroup quota arithmetic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "parallel_for.h"
#include "team_threads.h"
#include "under_tsan.h"
#include "worker_pool.h"

namespace {

// The core counts processors through sched_getaffinity; the definition below
// takes the C library's place in this program so that a test can keep one
// count in progress (for at most kHold) while it forks.
std::atomic<bool> hold_next_count{false};
std::atomic<bool> count_held{false};
std::atomic<bool> fork_returned{false};
constexpr std::chrono::milliseconds kHold{300};

}  // namespace

extern "C" int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *mask)
{
    if (hold_next_count.exchange(false)) {
        count_held.store(true);
        const auto until = std::chrono::steady_clock::now() + kHold;
        while (!fork_returned.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The system call returns the bytes of the mask it wrote.
    const long written = syscall(SYS_sched_getaffinity, pid, size, mask);
    if (written < 0)
        return -1;
    std::memset(reinterpret_cast<char *>(mask) + written, 0, size - static_cast<size_t>(written));
    return 0;
}

namespace {

using namespace flowkern;

// The exit status of `child`, or -1 after killing it when it has not ended
// within `limit`.
int wait_at_most(pid_t child, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a forked child, whose processor count is not known yet: one thread
// counts, held in the middle of it, while the other forks; the grandchild
// must count for itself and finish.
int fork_during_a_count()
{
    hold_next_count.store(true);
    std::thread counter([] { (void)available_processors(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!count_held.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!count_held.load()) {
        counter.join();
        return 2;  // the child did not count its processors again
    }
    const pid_t grandchild = fork();
    if (grandchild == 0)
        _exit(available_processors() >= 1 ? 0 : 1);
    fork_returned.store(true);
    counter.join();
    if (grandchild < 0)
        return 4;
    const int status = wait_at_most(grandchild, std::chrono::seconds(10));
    return status == -1 ? 3 : status;
}

// Also what a process forked into a new set of processors relies on: a
// child counts its processors itself, on its first parallel call.
TEST(ForkGuard, ForkDuringAProcessorCountLeavesTheChildWorking)
{
#if FLOWKERN_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
    prime_parallel_loops();
    const pid_t child = fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    if (child == 0)
        _exit(fork_during_a_count());
    const int status = wait_at_most(child, std::chrono::seconds(20));
    EXPECT_NE(status, 2) << "a forked child kept its parent's processor count";
    EXPECT_NE(status, 3) << "a child forked during a processor count hung";
    EXPECT_EQ(status, 0);
}

TEST(CpuQuota, RoundsUpAndIgnoresAbsentLimits)
{
    struct Row {
        int64_t quota;
        int64_t period;
        int expected;
    };
    const Row rows[] = {
        {100000, 100000, 1},   {150000, 100000, 2}, {50000, 100000, 1}, {1, 100000, 1},
        {1500000, 100000, 15}, {-1, 100000, 0},     {0, 100000, 0},     {100000, 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(processors_for_quota(r.quota, r.period), r.expected)
            << r.quota << " per " << r.period;
}

TEST(CpuQuota, ReadsCgroupV2CpuMax)
{
    struct Row {
        const char *text;
        int expected;
    };
    const Row rows[] = {
        {"max 100000", 0}, {"200000 100000", 2}, {"250000 100000", 3}, {"25000 50000", 1}, {"", 0},
        {"garbage", 0},    {"200000", 0},        {"200000 x", 0},      {"-1 100000", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(processors_for_cpu_max(r.text), r.expected) << '"' << r.text << '"';
}

// A fake root: files written under a fresh temporary folder.
class FakeRoot {
public:
    FakeRoot()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "flowkern-cgroup-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~FakeRoot()
    {
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    void write(const std::string &path, const std::string &text) const
    {
        const std::filesystem::path file = root_ + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    const char *root() const { return root_.c_str(); }

private:
    std::string root_;
};

// The quota of the process's own cgroup and of its ancestors, as
// /proc/self/cgroup names them, on cgroup v1, v2 and hybrid hosts.
TEST(CpuQuota, ReadsTheProcessesOwnCgroups)
{
    struct Tree {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        int expected;
    };
    const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
    const Tree trees[] = {
        {"v1, quota in the own cgroup only",
         {{"/proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/job/step\n0::/\n"},
          {v1 + "/cpu.cfs_quota_us", "-1\n"},
          {v1 + "/cpu.cfs_period_us", "100000\n"},
          {v1 + "/job/step/cpu.cfs_quota_us", "200000\n"},
          {v1 + "/job/step/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1, the tighter quota in an ancestor",
         {{"/proc/self/cgroup", "3:cpu,cpuacct:/job/step\n"},
          {v1 + "/cpu.cfs_period_us", "100000\n"},
          {v1 + "/job/cpu.cfs_quota_us", "150000\n"},
          {v1 + "/job/cpu.cfs_period_us", "100000\n"},
          {v1 + "/job/step/cpu.cfs_quota_us", "400000\n"},
          {v1 + "/job/step/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1, controllers mounted apart (cpu alone)",
         {{"/proc/self/cgroup", "2:cpuacct:/\n1:cpu:/box\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/box/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/box/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v2, own cgroup",
         {{"/proc/self/cgroup", "0::/user.slice/app\n"},
          {"/sys/fs/cgroup/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/app/cpu.max", "250000 100000\n"}},
         3},
        {"hybrid, v2 under unified",
         {{"/proc/self/cgroup", "1:cpu:/\n0::/app\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/app/cpu.max", "100000 100000\n"}},
         1},
        {"no quota anywhere",
         {{"/proc/self/cgroup", "3:cpu,cpuacct:/a\n0::/b\n"},
          {v1 + "/a/cpu.cfs_quota_us", "-1\n"},
          {v1 + "/a/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/b/cpu.max", "max 100000\n"}},
         0},
        {"no /proc/self/cgroup", {}, 0},
    };
    for (const Tree &tree : trees) {
        FakeRoot fake;
        ASSERT_NE(fake.root()[0], '\0');
        for (const auto &[path, text] : tree.files)
            fake.write(path, text);
        EXPECT_EQ(cgroup_processor_limit(fake.root()), tree.expected) << tree.what;
    }
}

TEST(Pool, AvailableProcessorsStayWithinTheAffinityMask)
{
    const int p = available_processors();
    EXPECT_GE(p, 1);
    EXPECT_LE(p, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// Every piece of every job runs exactly once, with plain (non-atomic) writes
// that the caller reads after the call: many callers at once, each with its
// own thread count, and never more than P - 1 workers in the process.
TEST(Pool, ConcurrentCallersRunEveryPieceOnceWithinTheWorkerBound)
{
    const int p = available_processors();
    constexpr int kCallers = 16;
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    std::atomic<int> most_workers{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; caller++) {
        callers.emplace_back([&, caller] {
            std::vector<int64_t> marks;
            for (int call = 0; call < kCalls; call++) {
                const int64_t n = 1 + (call * 37 + caller * 11) % 3000;
                const int threads = 1 + (call + caller) % 64;
                marks.assign(n, -1);
                if (call % 2 == 0) {
                    parallel_for_blocks(n, threads, [&](int64_t begin, int64_t end) {
                        for (int64_t i = begin; i < end; i++)
                            marks[i] = marks[i] == -1 ? call : -2;
                    });
                } else {
                    parallel_for_chunks(n, threads, 1 + call % 97, [&](int64_t begin, int64_t end) {
                        for (int64_t i = begin; i < end; i++)
                            marks[i] = marks[i] == -1 ? call : -2;
                    });
                }
                if (std::count(marks.begin(), marks.end(), call) != n)
                    wrong++;
                int seen = pool_workers();
                int most = most_workers.load();
                while (seen > most && !most_workers.compare_exchange_weak(most, seen)) {
                }
            }
        });
    }
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << "calls with an index run twice or never";
    EXPECT_LE(most_workers.load(), p - 1);
    EXPECT_LE(pool_workers(), p - 1);
}

// Helpers really take part: with P >= 2, a job whose pieces each wait a
// little for a second thread sees at least two distinct threads.
TEST(Pool, WorkersJoinTheCallersJob)
{
    const int p = available_processors();
    if (p < 2)
        GTEST_SKIP() << "one processor: the caller works alone";
    EXPECT_GE(threads_in_a_team(std::min(p, 4)), 2);
    EXPECT_GE(pool_workers(), 1);
    EXPECT_LE(pool_workers(), p - 1);
}

// An empty range and a single piece never reach the pool's workers.
TEST(Pool, TrivialRangesRunOnTheCallingThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    for (int64_t n : {0, 1}) {
        int calls = 0;
        bool elsewhere = false;
        parallel_for_blocks(n, 8, [&](int64_t, int64_t) {
            calls++;
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
        });
        parallel_for_chunks(n, 8, n + 1, [&](int64_t, int64_t) {
            calls++;
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
        });
        EXPECT_EQ(calls, 2 * static_cast<int>(n)) << "n " << n;
        EXPECT_FALSE(elsewhere);
    }
}

}  // namespace
