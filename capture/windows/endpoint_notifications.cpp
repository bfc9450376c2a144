#include "capture/windows/endpoint_notifications.h"

namespace monotap::capture::windows {

ULONG EndpointNotifications::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT EndpointNotifications::QueryInterface(REFIID id, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(id, __uuidof(IUnknown)) || IsEqualIID(id, __uuidof(IMMNotificationClient))) {
        *object = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT EndpointNotifications::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
    // Which endpoint it names is asked again on the capture thread (Wine
    // names it by its registry value, not by its ID).
    if (flow == flow_ && role == eConsole) defaultChanged_();
    return S_OK;
}

}  // namespace monotap::capture::windows
