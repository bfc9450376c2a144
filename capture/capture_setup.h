// The task that brings the capture stream up.
#pragma once

namespace monotap {

// Starts the setup on a thread of its own and returns at once; nobody waits
// for it. On success `stream` holds the running capture and "ready" has been
// written; every failure ends the process through fail().
void startCaptureSetup();

// The setup itself, run on the calling thread: each platform request is
// issued and waited for (with no time limit) before the next.
void runCaptureSetup();

}  // namespace monotap
