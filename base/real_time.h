// Real-time scheduling for a thread that must keep pace with a sound
// server's cycle.
#pragma once

namespace monotap {

// Moves the calling thread to round-robin real-time scheduling at
// `priority`, or at the highest priority the process may set itself if that
// is lower (RLIMIT_RTPRIO; no limit applies to a process with CAP_SYS_NICE).
// The setting does not pass on to children. Asks no one for it: where the
// system does not grant it, the thread stays as it is and this returns false.
// On Windows: the "Pro Audio" multimedia task, or else the time-critical
// thread priority (base/real_time_windows.cpp).
bool becomeRealTime(int priority);

}  // namespace monotap
