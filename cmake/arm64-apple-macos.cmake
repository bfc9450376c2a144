# The macOS program for Apple silicon, macOS 13 or newer (cmake/macos/zig.cmake).
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-apple-macos.cmake
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(MONOTAP_ZIG_TARGET aarch64-macos.13.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos/zig.cmake)
