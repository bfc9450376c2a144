# Cross-building the macOS program on Linux with zig 0.11.0's clang, the
# Darwin C and C++ libraries' headers it carries, and its Mach-O linker
# (scripts/install-zig installs it; MONOTAP_ZIG names it). Included by
# cmake/arm64-apple-macos.cmake and cmake/x86_64-apple-macos.cmake, which
# set MONOTAP_ZIG_TARGET. On a Mac, build natively instead (scripts/first-mac-run).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0)  # macOS 13
if(DEFINED ENV{MONOTAP_ZIG})
  set(zig "$ENV{MONOTAP_ZIG}")
elseif(EXISTS /var/cache/monotap-dev/zig-0.11.0/zig)
  set(zig /var/cache/monotap-dev/zig-0.11.0/zig)
else()
  message(FATAL_ERROR "no zig 0.11.0: run scripts/install-zig, or set MONOTAP_ZIG")
endif()
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-driver "${zig}" cc ${MONOTAP_ZIG_TARGET})
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-driver "${zig}" c++ ${MONOTAP_ZIG_TARGET})
# No SDK: the toolchain brings the C library's headers; the frameworks are
# opened at run time (capture/macos/apple_declarations.h).
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /nonexistent)
# CMake's Darwin platform asks for install_name_tool, which only rewrites
# the install names of shared libraries at install: none is built here.
set(CMAKE_INSTALL_NAME_TOOL /bin/true)
