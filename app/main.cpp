// monotap: streams what the machine plays as mono binary32 PCM at 48 kHz on
// standard output until standard input closes. It reads no arguments and no
// environment of its own.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/startup.h"

int main() {
#if defined(__GLIBC__)
    // One malloc arena for all threads: the program allocates little, and
    // an arena per thread costs more resident memory than it saves.
    mallopt(M_ARENA_MAX, 1);
#endif
    monotap::runProgram();
}
