// Stands in for a libpulse.so.0 that lacks functions the program needs (a
// stripped-down or foreign build): it has the first two the program looks
// up, and none after them.
extern "C" const char* pa_strerror(int) { return "stand-in"; }
extern "C" unsigned long long pa_rtclock_now() { return 0; }
