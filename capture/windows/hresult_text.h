// COM failures as a person reads them: the code's name for the audio
// client's own codes (which have no system message), else the system's
// message for it, and the code in hex, e.g.
//   AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)
//   Class not registered (0x80040154)
#pragma once

#include <windows.h>

#include <string>

namespace monotap::capture::windows {

std::string describe(HRESULT result);

// UTF-16 from Windows as UTF-8, and back.
std::string utf8(const wchar_t* text);
std::wstring utf16(const std::string& text);

}  // namespace monotap::capture::windows
