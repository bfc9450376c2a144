#include "capture/linux/pulse/pulse_api.h"

#include <dlfcn.h>

#include <string>

namespace monotap::capture {

namespace {

std::string failure;  // written once, before load() first returns

const PulseApi* loadLibrary() {
    // Global, and each function looked up as a linked library's would be:
    // a library preloaded before it (a test's, a tool's) still stands in for
    // some of its functions.
    void* handle = dlopen(PulseApi::kLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        failure =
            std::string("cannot load PulseAudio's client library: ") + (why != nullptr ? why : PulseApi::kLibrary);
        return nullptr;
    }
    static PulseApi api;
    const char* missing = nullptr;  // the first function not found
#define MONOTAP_RESOLVE(name)                                                   \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_DEFAULT, #name)); \
    if (api.name == nullptr && missing == nullptr) missing = #name;
    MONOTAP_PULSE_FUNCTIONS(MONOTAP_RESOLVE)
#undef MONOTAP_RESOLVE
    if (missing != nullptr) {  // mapped for good: a global library may be in use
        failure = std::string("PulseAudio's client library is incomplete: ") + PulseApi::kLibrary + " lacks " + missing;
        return nullptr;
    }
    return &api;
}

}  // namespace

const PulseApi* PulseApi::load() {
    static const PulseApi* const loaded = loadLibrary();
    return loaded;
}

const char* PulseApi::loadError() {
    load();
    return failure.c_str();
}

}  // namespace monotap::capture
