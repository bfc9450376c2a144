// libpulse, opened at run time.
//
// Linked in, libpulse would be a load-time dependency: on a machine without
// it the dynamic loader, not the program, would fail the start, with a
// message no controlling process understands. Opened on demand, its absence
// is one more way of finding no server, said on a status line, and the
// executable needs nothing but the C library.
#pragma once

#include <pulse/pulseaudio.h>

namespace monotap::capture {

#define MONOTAP_PULSE_FUNCTIONS(X)                                                                                 \
    X(pa_strerror) X(pa_rtclock_now) X(pa_frame_size) X(pa_sample_spec_valid) X(pa_channel_map_init_auto)          \
    X(pa_proplist_new) X(pa_proplist_sets) X(pa_proplist_free) X(pa_threaded_mainloop_new)                        \
    X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop)                       \
    X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_get_api)                   \
    X(pa_threaded_mainloop_in_thread) X(pa_context_new_with_proplist) X(pa_context_unref) X(pa_context_connect)   \
    X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server) X(pa_context_get_state) X(pa_context_set_state_callback)         \
    X(pa_context_set_subscribe_callback) X(pa_context_subscribe) X(pa_context_get_server_info)                    \
    X(pa_context_get_sink_info_list) X(pa_context_get_sink_info_by_name) X(pa_context_get_sink_info_by_index)     \
    X(pa_context_rttime_new) X(pa_operation_unref) X(pa_stream_new) X(pa_stream_unref)                            \
    X(pa_stream_connect_record) X(pa_stream_disconnect) X(pa_stream_get_state) X(pa_stream_get_context)           \
    X(pa_stream_set_state_callback) X(pa_stream_set_read_callback) X(pa_stream_peek) X(pa_stream_drop)          \
    X(pa_stream_set_monitor_stream) X(pa_context_get_sink_input_info) X(pa_context_get_sink_input_info_list)      \
    X(pa_proplist_gets)

struct PulseApi {
#define MONOTAP_DECLARE(name) decltype(&::name) name;
    MONOTAP_PULSE_FUNCTIONS(MONOTAP_DECLARE)
#undef MONOTAP_DECLARE

    // The library as its package installs it, the same on every architecture.
    static constexpr const char* kLibrary = "libpulse.so.0";

    // The library's functions, loaded by the first call (any thread) and kept
    // for the life of the process; null if the library or one of them is
    // missing.
    static const PulseApi* load();
    // Why load() returned null, as the status line says it.
    static const char* loadError();
};

}  // namespace monotap::capture
