# Linux on 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu).
# The static zstd and libsodium come from Debian's multiarch arm64 packages
# (libzstd-dev:arm64, libsodium-dev:arm64) in /usr/lib/aarch64-linux-gnu;
# their headers are the ones in /usr/include, shared by every architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries only from the arm64 folders (and the cross compiler's own), never
# the build machine's x86-64 ones; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
