# Cross-building monotap for Linux on arm64 (aarch64) on a Debian machine of
# another architecture: Debian's cross toolchain (crossbuild-essential-arm64)
# and the arm64 libraries installed through multiarch (libpulse-dev:arm64 and
# the rest, under /usr/lib/aarch64-linux-gnu). scripts/arm64 installs them.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Tests run under qemu-user (qemu-aarch64), which finds the arm64 dynamic
# linker and libraries that multiarch put in place.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The arm64 .pc files (Debian's wrapper looks in the multiarch directory).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Libraries and headers of the target, programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest and the tests' discovery run the arm64 programs through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# The Debian package's architecture (CPack otherwise asks dpkg for the
# build machine's).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
