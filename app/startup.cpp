#include "app/startup.h"

#include <unistd.h>

#include "app/process_objects.h"
#include "app/standard_descriptors.h"
#include "app/status.h"
#include "app/stdin_watch.h"
#include "app/write_signals.h"
#include "capture/audio_out.h"
#include "capture/capture_setup.h"
#include "base/dispatch.h"

namespace monotap {

void runProgram() {
    ignoreSignalsOfFailedWrites();
    settleStandardDescriptors();
    keepStandardErrorForStatusLines();
    sampleRate = 48000;
    out = STDOUT_FILENO;
    audio = new AudioOut();
    screenQueue = new SerialQueue("screen");
    audioQueue = new SerialQueue("audio");
    stream.reset();
    startCaptureSetup();
    dispatchGlobalAsync([] { watchStandardInput(); });
    dispatchMain();
}

}  // namespace monotap
