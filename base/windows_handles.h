// The Windows handles behind the program's descriptor numbers, and Windows
// errors as the errno values the rest of the program reports.
#pragma once

#include <windows.h>

namespace monotap {

// The handle that C runtime descriptor `fd` stands for: 0, 1 and 2 are the
// process's standard handles. INVALID_HANDLE_VALUE where there is none.
HANDLE handleOf(int fd);

// The errno value for a failed call's GetLastError(): a reader that has gone
// (ERROR_BROKEN_PIPE, ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED) is EPIPE, a full disk ENOSPC, a handle
// that is not one EBADF; anything else EIO.
int errnoOf(DWORD error);

}  // namespace monotap
