#include "base/real_time.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace monotap {

bool becomeRealTime(int priority) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        priority = std::min<int>(priority, static_cast<int>(limit.rlim_cur));
    sched_param parameter{};
    parameter.sched_priority = std::max(priority, sched_get_priority_min(SCHED_RR));
    // 0: the calling thread. Where the limit is 0 only CAP_SYS_NICE lets this through.
    return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &parameter) == 0;
}

}  // namespace monotap
