// Team sizing: the processors this process may use, and how many of them a
// call of n indices gets.
#include "parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "worker_pool.h"

namespace flowkern {

namespace {

// The first line of a small file, without its newline; empty if unreadable.
std::string first_line(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return {};
    char buffer[256];
    std::string line;
    if (std::fgets(buffer, sizeof buffer, file) != nullptr)
        line = buffer;
    std::fclose(file);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Keeps the tighter of two processor limits, 0 meaning none.
int tighter(int a, int b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return std::min(a, b);
}

// cgroup v2: the quota of the process's own cgroup and of every ancestor
// (each one limits it), read from cpu.max under the unified hierarchy.
int cgroup_v2_limit()
{
    std::string own;
    if (std::FILE *file = std::fopen("/proc/self/cgroup", "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            if (std::strncmp(buffer, "0::", 3) == 0) {
                own = buffer + 3;
                break;
            }
        }
        std::fclose(file);
    }
    while (!own.empty() && (own.back() == '\n' || own.back() == '/'))
        own.pop_back();
    int limit = 0;
    for (;;) {
        limit = tighter(
            limit, processors_for_cpu_max(first_line("/sys/fs/cgroup" + own + "/cpu.max").c_str()));
        if (own.empty())
            return limit;
        const size_t cut = own.rfind('/');
        own.erase(cut == std::string::npos ? 0 : cut);
    }
}

// cgroup v1: the quota of the cpu controller as mounted at its usual places.
int cgroup_v1_limit()
{
    for (const char *root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        const std::string base(root);
        const std::string quota = first_line(base + "/cpu.cfs_quota_us");
        const std::string period = first_line(base + "/cpu.cfs_period_us");
        if (quota.empty() || period.empty())
            continue;
        return processors_for_quota(std::strtoll(quota.c_str(), nullptr, 10),
                                    std::strtoll(period.c_str(), nullptr, 10));
    }
    return 0;
}

int count_available_processors()
{
    int count = 0;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0)
        count = CPU_COUNT(&mask);
    if (count <= 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 && online < INT_MAX ? static_cast<int>(online) : 1;
    }
    // More threads than the quota lets run at once only take turns.
    count = tighter(count, tighter(cgroup_v2_limit(), cgroup_v1_limit()));
    return std::max(count, 1);
}

}  // namespace

int processors_for_quota(int64_t quota, int64_t period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    const int64_t processors = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::min<int64_t>(processors, INT_MAX));
}

int processors_for_cpu_max(const char *text)
{
    // "$MAX $PERIOD", MAX being "max" for no limit.
    char *end = nullptr;
    errno = 0;
    const long long quota = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || *end != ' ')
        return 0;
    const char *period_text = end + 1;
    const long long period = std::strtoll(period_text, &end, 10);
    if (end == period_text || errno != 0)
        return 0;
    return processors_for_quota(quota, period);
}

int available_processors()
{
    static const int count = count_available_processors();
    return count;
}

int team_size(int64_t n, int requested, int64_t min_per_thread)
{
    if (n <= 1 || requested <= 1)
        return 1;
    int64_t threads = std::min<int64_t>(requested, available_processors());
    threads = std::min(threads, n);
    if (min_per_thread > 1)
        threads = std::min(threads, n / min_per_thread);
    return static_cast<int>(std::max<int64_t>(threads, 1));
}

void install_fork_guard()
{
    install_pool_fork_handlers();
}

}  // namespace flowkern
