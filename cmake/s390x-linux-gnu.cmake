# Cross-builds dulvan for big-endian 64-bit Linux on IBM Z, to show that the little-endian
# file fields read the same there, with Debian's cross compiler, and runs the tests under qemu:
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(DULVAN_TRIPLET s390x-linux-gnu)
set(DULVAN_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
