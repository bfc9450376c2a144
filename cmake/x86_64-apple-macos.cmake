# The macOS program for Intel Macs, macOS 13 or newer (cmake/macos/zig.cmake).
#   cmake -S . -B build-macos-x64 -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-apple-macos.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MONOTAP_ZIG_TARGET x86_64-macos.13.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos/zig.cmake)
