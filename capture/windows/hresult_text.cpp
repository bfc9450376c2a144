#include "capture/windows/hresult_text.h"

#include <audioclient.h>

#include <cstdio>
#include <iterator>

namespace monotap::capture::windows {

namespace {

struct Named {
    HRESULT code;
    const char* name;
};

#define MONOTAP_NAMED(code) {code, #code}
constexpr Named kAudioClientCodes[] = {
    MONOTAP_NAMED(AUDCLNT_E_NOT_INITIALIZED),
    MONOTAP_NAMED(AUDCLNT_E_ALREADY_INITIALIZED),
    MONOTAP_NAMED(AUDCLNT_E_WRONG_ENDPOINT_TYPE),
    MONOTAP_NAMED(AUDCLNT_E_DEVICE_INVALIDATED),
    MONOTAP_NAMED(AUDCLNT_E_NOT_STOPPED),
    MONOTAP_NAMED(AUDCLNT_E_BUFFER_TOO_LARGE),
    MONOTAP_NAMED(AUDCLNT_E_OUT_OF_ORDER),
    MONOTAP_NAMED(AUDCLNT_E_UNSUPPORTED_FORMAT),
    MONOTAP_NAMED(AUDCLNT_E_INVALID_SIZE),
    MONOTAP_NAMED(AUDCLNT_E_DEVICE_IN_USE),
    MONOTAP_NAMED(AUDCLNT_E_BUFFER_OPERATION_PENDING),
    MONOTAP_NAMED(AUDCLNT_E_THREAD_NOT_REGISTERED),
    MONOTAP_NAMED(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED),
    MONOTAP_NAMED(AUDCLNT_E_ENDPOINT_CREATE_FAILED),
    MONOTAP_NAMED(AUDCLNT_E_SERVICE_NOT_RUNNING),
    MONOTAP_NAMED(AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED),
    MONOTAP_NAMED(AUDCLNT_E_EXCLUSIVE_MODE_ONLY),
    MONOTAP_NAMED(AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL),
    MONOTAP_NAMED(AUDCLNT_E_EVENTHANDLE_NOT_SET),
    MONOTAP_NAMED(AUDCLNT_E_INCORRECT_BUFFER_SIZE),
    MONOTAP_NAMED(AUDCLNT_E_BUFFER_SIZE_ERROR),
    MONOTAP_NAMED(AUDCLNT_E_CPUUSAGE_EXCEEDED),
    MONOTAP_NAMED(AUDCLNT_E_BUFFER_ERROR),
    MONOTAP_NAMED(AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED),
    MONOTAP_NAMED(AUDCLNT_E_INVALID_DEVICE_PERIOD),
    MONOTAP_NAMED(AUDCLNT_E_INVALID_STREAM_FLAG),
    MONOTAP_NAMED(AUDCLNT_E_ENDPOINT_OFFLOAD_NOT_CAPABLE),
    MONOTAP_NAMED(AUDCLNT_E_OUT_OF_OFFLOAD_RESOURCES),
    MONOTAP_NAMED(AUDCLNT_E_OFFLOAD_MODE_ONLY),
    MONOTAP_NAMED(AUDCLNT_E_NONOFFLOAD_MODE_ONLY),
    MONOTAP_NAMED(AUDCLNT_E_RESOURCES_INVALIDATED),
    MONOTAP_NAMED(AUDCLNT_E_RAW_MODE_UNSUPPORTED),
    MONOTAP_NAMED(AUDCLNT_E_ENGINE_PERIODICITY_LOCKED),
    MONOTAP_NAMED(AUDCLNT_E_ENGINE_FORMAT_LOCKED),
    // The device enumerator's answer for a device or default that is not there.
    {static_cast<HRESULT>(0x80070490), "E_NOTFOUND"},
};
#undef MONOTAP_NAMED

// The system's message for the code, without its line break; empty if it has none.
std::string systemMessage(HRESULT result) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = utf8(buffer);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace

std::string describe(HRESULT result) {
    std::string text;
    for (const Named& named : kAudioClientCodes)
        if (named.code == result) text = named.name;
    if (text.empty()) text = systemMessage(result);
    if (text.empty()) text = "unknown error";
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return text + " (" + code + ")";
}

std::string utf8(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminating zero
    return out;
}

std::wstring utf16(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

}  // namespace monotap::capture::windows
