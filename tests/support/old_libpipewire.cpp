// Stands in for libpipewire 0.3.19 (Debian 11's), as the program sees it:
// the library is there and says its version, but lacks the functions added
// since (pw_context_get_data_loop, pw_stream_get_time_n and others).
extern "C" const char* pw_get_library_version() { return "0.3.19"; }
