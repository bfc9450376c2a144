// libpipewire, mapped only when the program talks to PipeWire.
//
// The program speaks PipeWire only where PipeWire manages the machine's
// sound. Linked in, libpipewire would be mapped and relocated at every start,
// on PulseAudio machines too (about 0.4 MB resident, and time before the
// first byte); loaded on demand it costs nothing there. A machine without it
// simply has no PipeWire to talk to.
//
// Only the library's exported functions are here; the rest of its API
// (loops, core, registry and metadata methods, the spa helpers) is inline in
// its headers and reaches the library through the objects these return.
#pragma once

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include <string>

#include "capture/linux/pipewire/pipewire_compat.h"

namespace monotap::capture {

#define MONOTAP_PIPEWIRE_FUNCTIONS(X)                                                                        \
    X(pw_init) X(pw_properties_new) X(pw_thread_loop_new) X(pw_thread_loop_get_loop) X(pw_thread_loop_start) \
    X(pw_thread_loop_stop) X(pw_thread_loop_destroy) X(pw_thread_loop_lock) X(pw_thread_loop_unlock)         \
    X(pw_context_new) X(pw_context_destroy) X(pw_context_connect) X(pw_context_load_module)                  \
    X(pw_context_add_spa_lib) X(pw_context_get_data_loop) X(pw_data_loop_get_loop) X(pw_data_loop_in_thread) \
    X(pw_core_disconnect) X(pw_proxy_destroy) X(pw_stream_new) X(pw_stream_add_listener) X(pw_stream_connect) \
    X(pw_stream_destroy) X(pw_stream_dequeue_buffer) X(pw_stream_queue_buffer) X(pw_stream_get_time_n)

struct PipeWireApi {
#define MONOTAP_DECLARE(name) decltype(&::name) name;
    MONOTAP_PIPEWIRE_FUNCTIONS(MONOTAP_DECLARE)
#undef MONOTAP_DECLARE

    // The library's functions, loaded by the first call (any thread) and kept
    // for the life of the process; null if the library or one of them is
    // missing.
    static const PipeWireApi* load();
    // Where load() found the library but not every function in it: the
    // library's version (older than the first that has them all). Empty
    // where the library is missing or complete.
    static const std::string& incompleteVersion();
    // The oldest library with every function above.
    static constexpr const char* kOldestComplete = "0.3.56";
};

}  // namespace monotap::capture
