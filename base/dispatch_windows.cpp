#include "base/dispatch_system.h"

#include <windows.h>

#include <memory>
#include <system_error>

namespace monotap::system {

void waitWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::WaitOnAddress(&word, &expected, sizeof expected, INFINITE);
}

void wakeOne(std::atomic<std::uint32_t>& word) { ::WakeByAddressSingle(&word); }

void nameThisThread(const std::string& name) {
    // SetThreadDescription is Windows 10's: looked up, so that an older
    // system (or Wine without it) only goes without the name.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (setDescription == nullptr) return;
    const std::wstring wide(name.begin(), name.end());  // queue labels are ASCII
    setDescription(::GetCurrentThread(), wide.c_str());
}

// A pipe cannot say whether it has room: the write itself waits.
void waitUntilWritable(int) {}

// A thread of the system's own, not a detached std::thread: MinGW's thread
// library (winpthreads) has started a detached thread with its argument
// lost (a null dereference in its start routine), under Wine, while other
// threads started and ended around it.
void startDetachedThread(std::function<void()> body) {
    auto* handedOver = new std::function<void()>(std::move(body));
    const HANDLE thread = ::CreateThread(
        nullptr, 0,
        [](void* argument) -> DWORD {
            std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
            (*body)();
            return 0;
        },
        handedOver, 0, nullptr);
    if (thread == nullptr) {
        delete handedOver;
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
    }
    ::CloseHandle(thread);
}

void parkForever() {
    for (;;) ::Sleep(INFINITE);
}

}  // namespace monotap::system
