// Where status lines go: shared by status.cpp and the platform's half of
// it (status_linux.cpp, status_windows.cpp).
#pragma once

namespace monotap {

// From now on status lines are written to descriptor `fd` (2 until then).
// Called at startup, before any other thread runs.
void writeStatusLinesTo(int fd);

}  // namespace monotap
