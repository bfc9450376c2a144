// monotap: streams what the machine plays as mono binary32 PCM at 48 kHz on
// standard output until standard input closes. It reads no arguments and no
// environment of its own.
#include "app/startup.h"

int main() { monotap::runProgram(); }
