#include "app/write_signals.h"

#include <signal.h>

namespace monotap {

void ignoreSignalsOfFailedWrites() {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGXFSZ, &ignored, nullptr);
    sigaction(SIGPIPE, &ignored, nullptr);
}

}  // namespace monotap
