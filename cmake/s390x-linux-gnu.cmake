# Cross-builds dulvan for big-endian 64-bit Linux on IBM Z, to prove the little-endian file
# fields with Debian's cross compiler, and runs the tests under qemu's user-mode emulation:
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GoogleTest is built for the target from the sources of Debian's googletest package.
set(DULVAN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build")
# The emulated processor is qemu's fullest, so that optional instructions can be shown taken.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -cpu max -L /usr/s390x-linux-gnu)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
