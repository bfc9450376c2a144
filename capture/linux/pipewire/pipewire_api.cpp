#include "capture/linux/pipewire/pipewire_api.h"

#include <dlfcn.h>

#include <string>

namespace monotap::capture {

namespace {

// The library's name as its package installs it, the same on every
// architecture.
constexpr const char* kLibrary = "libpipewire-0.3.so.0";

std::string incomplete;  // written once, before load() first returns

const PipeWireApi* loadLibrary() {
    // Local: its symbols stay out of the program's namespace; PipeWire's own
    // modules name the library and find it loaded.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static PipeWireApi api;
    bool complete = true;
#define MONOTAP_RESOLVE(name)                                                    \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));       \
    complete = complete && api.name != nullptr;
    MONOTAP_PIPEWIRE_FUNCTIONS(MONOTAP_RESOLVE)
#undef MONOTAP_RESOLVE
    if (!complete) {
        // Every version has this one: it says which is installed.
        using Version = const char* (*)();
        const auto version = reinterpret_cast<Version>(dlsym(handle, "pw_get_library_version"));
        const char* installed = version != nullptr ? version() : nullptr;
        incomplete = installed != nullptr && *installed != '\0' ? installed : "unknown";
        dlclose(handle);
        return nullptr;
    }
    return &api;  // the library stays mapped for good
}

}  // namespace

const PipeWireApi* PipeWireApi::load() {
    static const PipeWireApi* const loaded = loadLibrary();
    return loaded;
}

const std::string& PipeWireApi::incompleteVersion() {
    load();
    return incomplete;
}

}  // namespace monotap::capture
