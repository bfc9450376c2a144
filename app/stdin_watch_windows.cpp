// Windows: the standard input handle read with ReadFile, which knows no text
// mode (the C runtime's would stop at a byte 0x1A as if input had ended).
#include "app/stdin_watch.h"

#include <windows.h>

#include "app/status.h"

namespace monotap {

namespace {

// After taking this many bytes, the next read waits a moment. A parent that
// writes without end is held to 64 KiB per pause, as on Linux, instead of
// making both of them spin a core; one that writes now and then never
// notices. A Windows pipe often holds only 4 KiB, so the pause comes after
// as many bytes, not after each read: a burst the parent writes before it
// closes the line is taken in a few pauses. A pipe has no hang-up to wait
// for: an end of input that comes during a pause is seen when it is over.
constexpr DWORD kBytesBetweenPauses = 64 * 1024;
constexpr DWORD kPauseMilliseconds = 10;

// A pipe delivers a zero-byte write as a successful read of nothing; its
// end is a failed read (ERROR_BROKEN_PIPE). A read of nothing from a pipe
// that still answers a peek is such a write, not the end.
bool aZeroByteWrite(HANDLE input) {
    DWORD available = 0;
    return ::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) != 0;
}

}  // namespace

void watchStandardInput() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    // Asked once, before the first read: a query of a handle with a read
    // pending on it would wait for the read.
    const bool isPipe = ::GetFileType(input) == FILE_TYPE_PIPE;
    // What the parent wrote is taken in one call, up to a full pipe.
    static unsigned char discarded[kBytesBetweenPauses];
    DWORD sincePause = 0;
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(input, discarded, sizeof discarded, &got, nullptr)) {
            if (got > 0) {
                sincePause += got;
                if (sincePause >= kBytesBetweenPauses) {
                    ::Sleep(kPauseMilliseconds);
                    sincePause = 0;
                }
                continue;
            }
            if (isPipe && aZeroByteWrite(input)) continue;
            exitProcess(0);  // end of input
        }
        // A pipe the parent set to PIPE_NOWAIT answers "no byte yet" so:
        // that is not its end.
        if (::GetLastError() == ERROR_NO_DATA) {
            ::Sleep(kPauseMilliseconds);
            continue;
        }
        exitProcess(0);  // ERROR_BROKEN_PIPE, the end of a pipe, or a failed read
    }
}

}  // namespace monotap
