// Windows: the multimedia class scheduler's "Pro Audio" task, which raises
// the thread above normal work for as long as it lives; `priority`, a Linux
// real-time priority, has no meaning here.
#include "base/real_time.h"

#include <windows.h>
#include <avrt.h>

namespace monotap {

bool becomeRealTime(int) {
    DWORD taskIndex = 0;
    // The handle is never reverted: the thread keeps the task until it ends.
    if (::AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex) != nullptr) return true;
    // No scheduler service (a server install, Wine): the highest priority a
    // thread of a normal process may take.
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

}  // namespace monotap
