// Preloaded into monotap by a test: pa_context_connect returns to its caller
// only some time after libpulse has done its work, as on a loaded machine
// where the thread that connects is descheduled on its way out of the call.
// Whatever libpulse called back during the call (a connection refused at
// once) has long been acted on by then.
#include <dlfcn.h>
#include <pulse/context.h>

#include <cerrno>
#include <ctime>

extern "C" int pa_context_connect(pa_context* context, const char* server, pa_context_flags_t flags,
                                  const pa_spawn_api* api) {
    using Connect = int (*)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
    static const auto connect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_context_connect"));
    const int result = connect(context, server, flags, api);
    const int error = errno;
    timespec pause{0, 300'000'000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    errno = error;
    return result;
}
