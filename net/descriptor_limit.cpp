/*
 * Makes the process's open-file limit large enough for the wanted connections plus a reserve,
 * trying the least change first: the limit as it is, then a higher soft limit, then a higher hard
 * one. If none of these works, it either fails or settles for the connections that the hard limit
 * leaves room for.
 */
#include "net/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool setLimit(rlim_t soft, rlim_t hard) {
    rlimit wanted{soft, hard};
    return ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

}  // namespace

Result<DescriptorFit> fitDescriptorLimit(int connections, int reserve, bool capGiven, int minConnections) {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return fail(std::string("descriptor limit: getrlimit: ") + std::strerror(errno), 2);
    const rlim_t needed = static_cast<rlim_t>(connections) + static_cast<rlim_t>(reserve);
    // RLIM_INFINITY is a marker for no limit, so it is tested by itself and not as a quantity.
    auto fits = [&](rlim_t limit) { return limit == RLIM_INFINITY || limit >= needed; };

    if (fits(current.rlim_cur)) return DescriptorFit{connections, static_cast<long long>(current.rlim_cur), false};
    if (fits(current.rlim_max) && setLimit(needed, current.rlim_max))
        return DescriptorFit{connections, static_cast<long long>(needed), false};
    // Raising the hard limit needs CAP_SYS_RESOURCE.
    if (setLimit(needed, needed)) return DescriptorFit{connections, static_cast<long long>(needed), false};

    const rlim_t hard = current.rlim_max;
    const std::string advice = "raise the hard limit (LimitNOFILE= in the service unit, ulimit -Hn) or lower TANDREL_MAX_CONNECTIONS";
    // With a hard limit of 4096 and a reserve of 100, 3996 connections are left. The sum is
    // signed, so a reserve above the limit gives a negative number and not a huge one.
    const long long left = static_cast<long long>(hard) - reserve;
    if (capGiven || left < minConnections)
        return fail("descriptor limit: " + std::to_string(connections) + " connections and " + std::to_string(reserve) +
                        " descriptors in reserve need " + std::to_string(needed) + " open files, but the hard limit is " +
                        std::to_string(hard) + " and cannot be raised; " + advice,
                    2);
    if (current.rlim_cur < hard && !setLimit(hard, hard))
        return fail(std::string("descriptor limit: setrlimit: ") + std::strerror(errno), 2);
    return DescriptorFit{static_cast<int>(left), static_cast<long long>(hard), true};
}
