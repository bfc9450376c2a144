// Windows raises no signal for a failed write: the write's error is all
// there is, as ignoreSignalsOfFailedWrites arranges on Linux.
#include "app/write_signals.h"

namespace monotap {

void ignoreSignalsOfFailedWrites() {}

}  // namespace monotap
