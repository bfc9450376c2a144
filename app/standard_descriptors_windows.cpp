// Windows: a standard handle that is missing (a parent that passed none) or
// not a handle at all. Handles the program or its libraries open never take
// the standard ones' place, so nothing needs holding.
#include "app/standard_descriptors.h"

#include <windows.h>

#include "app/status.h"

namespace monotap {

namespace {

bool isClosed(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) == FILE_TYPE_UNKNOWN && ::GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

void settleStandardDescriptors() {
    if (isClosed(STD_INPUT_HANDLE)) exitProcess(0);
    if (isClosed(STD_OUTPUT_HANDLE)) fail("standard output is closed");
}

}  // namespace monotap
