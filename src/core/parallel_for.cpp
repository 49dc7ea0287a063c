// Team sizing: the processors this process may use, and how many of them a
// call of n indices gets. (The count itself is kept by the worker pool, with
// its fork handlers.)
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

// The tightest of the limits that read(directory) finds in `base` + `path`
// and in every ancestor of it up to `base` itself.
template <typename Read>
int tightest_along(const std::string &base, std::string path, Read read)
{
    while (!path.empty() && (path.back() == '\n' || path.back() == '/'))
        path.pop_back();
    int limit = 0;
    for (;;) {
        limit = tighter(limit, read(base + path));
        if (path.empty())
            return limit;
        const size_t cut = path.rfind('/');
        path.erase(cut == std::string::npos ? 0 : cut);
    }
}

int cpu_max_limit(const std::string &directory)
{
    return processors_for_cpu_max(first_line(directory + "/cpu.max").c_str());
}

int cfs_quota_limit(const std::string &directory)
{
    const std::string quota = first_line(directory + "/cpu.cfs_quota_us");
    const std::string period = first_line(directory + "/cpu.cfs_period_us");
    if (quota.empty() || period.empty())
        return 0;
    return processors_for_quota(std::strtoll(quota.c_str(), nullptr, 10),
                                std::strtoll(period.c_str(), nullptr, 10));
}

// Whether the comma-separated controller list names `controller`.
bool lists_controller(const std::string &controllers, const std::string &controller)
{
    size_t begin = 0;
    for (;;) {
        const size_t end = controllers.find(',', begin);
        if (controllers.compare(begin, end - begin, controller) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        begin = end + 1;
    }
}

}  // namespace

int cgroup_processor_limit(const char *root_text)
{
    const std::string root(root_text);
    const std::string mounts = root + "/sys/fs/cgroup";
    int limit = 0;
    std::FILE *file = std::fopen((root + "/proc/self/cgroup").c_str(), "r");
    if (file == nullptr)
        return 0;
    // Lines "id:controllers:path"; cgroup v2's has no controllers.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        const std::string line(buffer);
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            // The unified hierarchy: /sys/fs/cgroup, or its "unified"
            // directory on a host that mounts both kinds.
            for (const char *base : {"", "/unified"})
                limit = tighter(limit, tightest_along(mounts + base, path, cpu_max_limit));
        } else if (lists_controller(controllers, "cpu")) {
            // The cpu controller's hierarchy, mounted under its controller
            // list ("cpu,cpuacct") or, with a link, under "cpu".
            for (const std::string &name : {controllers, std::string("cpu")}) {
                if (first_line(mounts + "/" + name + "/cpu.cfs_period_us").empty())
                    continue;
                limit = tighter(limit, tightest_along(mounts + "/" + name, path, cfs_quota_limit));
                break;
            }
        }
    }
    std::fclose(file);
    return limit;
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
    count = tighter(count, cgroup_processor_limit(""));
    return std::max(count, 1);
}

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

}  // namespace flowkern
