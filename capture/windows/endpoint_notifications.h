// Hears Windows tell of a new default endpoint, and hands the news to the
// capture thread; nothing else.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <functional>

namespace monotap::capture::windows {

class EndpointNotifications final : public IMMNotificationClient {
public:
    // `defaultChanged` runs on whatever thread COM calls from: it must only
    // hand the news over (Executor::execute), never block, and never call
    // the enumerator (COM forbids it there).
    EndpointNotifications(EDataFlow flow, std::function<void()> defaultChanged)
        : flow_(flow), defaultChanged_(std::move(defaultChanged)) {}

    // IUnknown. Any thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override;

    // IMMNotificationClient: on a thread of COM's; each returns at once.
    // Only a new default for the console role of the flow recorded counts;
    // an endpoint removed, disabled or changed shows as
    // AUDCLNT_E_DEVICE_INVALIDATED on the capture client itself.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override;
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    EDataFlow flow_;
    std::function<void()> defaultChanged_;
    std::atomic<ULONG> references_{1};
};

}  // namespace monotap::capture::windows
