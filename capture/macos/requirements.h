// What the macOS backend needs of the system, each with the first macOS
// that has it, and the one line that names what a Mac lacks. The backend
// opens the frameworks at run time and looks every class, selector and
// function up before its first call, so that a Mac without one (older than
// macOS 13, or one that removed a call) gets that line instead of a loader
// abort or a crash.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "capture/function_ref.h"

namespace monotap::capture::macos {

struct Requirement {
    enum class Kind { framework, objcClass, classMethod, instanceMethod, function };
    Kind kind;
    const char* framework;  // the framework's name: "ScreenCaptureKit"
    const char* owner;      // framework: its path; class and method: the class; function: unused
    const char* name;       // the class, the selector or the function (unused for a framework)
    const char* since;      // the first macOS that has it
};

// Everything the backend calls, frameworks first, then each framework's
// classes, their methods and its functions, in the order they are used.
std::span<const Requirement> macRequirements();

// `present` answers for one requirement, setting `why` where the system
// gave a reason for its absence (the loader's text for a framework).
using Probe = FunctionRef<bool(const Requirement& requirement, std::string& why)>;

// The line for the first requirement `present` denies, or nothing where it
// grants them all. Later ones are not probed: a class that is missing is
// not asked for its methods.
std::optional<std::string> firstMissing(std::span<const Requirement> requirements, Probe present);

}  // namespace monotap::capture::macos
