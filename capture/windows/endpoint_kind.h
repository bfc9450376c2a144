// Which endpoint the backend records. The program records what the default
// render endpoint plays, through loopback. A test build (compiled with
// MONOTAP_CAPTURE_ENDPOINT, never the shipped program, which reads no
// setting) records the default capture endpoint instead, where loopback
// does not exist (Wine): under Wine over PulseAudio that is the server's
// default source, which for a source that monitors an output is what the
// output plays. Everything else is the same path.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

namespace monotap::capture::windows {

#if defined(MONOTAP_CAPTURE_ENDPOINT)
inline constexpr EDataFlow kRecordedFlow = eCapture;
inline constexpr DWORD kRecordingFlag = 0;
inline constexpr const char* kRecordingOn = "capture from ";
#else
inline constexpr EDataFlow kRecordedFlow = eRender;
inline constexpr DWORD kRecordingFlag = AUDCLNT_STREAMFLAGS_LOOPBACK;
inline constexpr const char* kRecordingOn = "loopback on ";
#endif

}  // namespace monotap::capture::windows
