// Windows: the standard handles are written with WriteFile, which knows no
// text mode, so every byte (0x0A, 0x0D, 0x1A among them) goes out as it is.
// An anonymous pipe, what a controlling process hands over, has no readiness
// to wait for and no non-blocking writes (its PIPE_NOWAIT mode belongs to
// the handle the parent shares, not to this program): a write blocks until
// the reader has taken what does not fit.
#include "base/fd_write.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/windows_handles.h"

namespace monotap {

HANDLE handleOf(int fd) {
    const intptr_t handle = ::_get_osfhandle(fd);
    if (handle == -1 || handle == -2) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(handle);
}

int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:               // "the pipe is being closed": its reader has gone
        case ERROR_PIPE_NOT_CONNECTED:  // the same, as Wine reports it for a host pipe
            return EPIPE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EIO;
    }
}

namespace {

// A block is written in pieces of whole samples, each small enough that a
// pipe takes it whole or waits (as a Linux pipe does for PIPE_BUF bytes,
// which is what a host pipe under Wine is): a process ended while a write
// waits for a stalled reader leaves whole samples behind.
constexpr std::size_t kMostPerWrite = 4096;

// Blocks until the whole block is written or the write fails for good
// (errno set).
bool writeHandle(HANDLE handle, const unsigned char* next, std::size_t size) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        errno = EBADF;
        return false;
    }
    while (size > 0) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min(size, kMostPerWrite));
        if (!::WriteFile(handle, next, piece, &written, nullptr)) {
            errno = errnoOf(::GetLastError());
            return false;
        }
        if (written == 0) {  // a write that makes no progress
            errno = EIO;
            return false;
        }
        next += written;
        size -= written;
    }
    return true;
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t size) {
    return writeHandle(handleOf(fd), static_cast<const unsigned char*>(data), size);
}

// The write runs on a thread of its own, which the caller waits for at most
// `patience`: no call waits for room in a pipe with a time limit. A write
// given up on stays blocked on its thread, holding its copy of the bytes,
// until the reader takes them or the process ends; a later write to the same
// handle queues behind it, so the lines keep their order. A thread of the
// system's own (CreateThread), not std::thread: a detached std::thread of
// MinGW's thread library that ends as the process exits has crashed there
// under Wine, which would turn a clean exit into a crash dialog.
namespace {

struct TimedWrite {
    HANDLE handle;
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
    HANDLE done;  // a manual-reset event, set when the write has returned
    bool succeeded = false;
    int error = 0;
    LONG owners = 2;  // the caller and the thread: the last one frees it
};

void release(TimedWrite* write) {
    if (::InterlockedDecrement(&write->owners) != 0) return;
    ::CloseHandle(write->done);
    delete write;
}

DWORD WINAPI runTimedWrite(void* argument) {
    auto* write = static_cast<TimedWrite*>(argument);
    write->succeeded = writeHandle(write->handle, write->bytes.get(), write->size);
    write->error = errno;
    ::SetEvent(write->done);
    release(write);
    return 0;
}

}  // namespace

bool writeAllWithin(int fd, const void* data, std::size_t size, std::chrono::milliseconds patience) {
    const HANDLE handle = handleOf(fd);
    const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) return writeHandle(handle, static_cast<const unsigned char*>(data), size);
    auto* write = new TimedWrite{handle, std::unique_ptr<unsigned char[]>(new unsigned char[size]), size, done};
    std::memcpy(write->bytes.get(), data, size);
    const HANDLE thread = ::CreateThread(nullptr, 64 * 1024, runTimedWrite, write, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                         nullptr);
    if (thread == nullptr) {  // no thread: wait in the write itself
        ::CloseHandle(done);
        delete write;
        return writeHandle(handle, static_cast<const unsigned char*>(data), size);
    }
    ::CloseHandle(thread);
    const auto wait = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(patience.count(), INFINITE - 1));
    const bool finished = ::WaitForSingleObject(done, wait) == WAIT_OBJECT_0;
    const bool succeeded = finished && write->succeeded;
    if (finished) errno = write->error;
    release(write);
    return succeeded;
}

// No write can be started without the risk of blocking, so this one blocks:
// it writes the whole block, and returns its size or -1. Its callers on
// Windows are threads free to block (the audio queue's own worker).
long writeWithoutBlocking(int fd, const void* data, std::size_t size) {
    return writeAll(fd, data, size) ? static_cast<long>(size) : -1;
}

}  // namespace monotap
