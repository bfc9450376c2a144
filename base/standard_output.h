// Standard output, the one sink of PCM: taken once at startup, written only
// by the audio queue.
#pragma once

namespace monotap {

inline int out = -1;

}  // namespace monotap
