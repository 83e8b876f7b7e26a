# Cross-builds dulvan for 64-bit ARM Linux, the 64-bit system of a Raspberry Pi,
# with Debian's cross compiler, and runs the tests under qemu:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(DULVAN_TRIPLET aarch64-linux-gnu)
set(DULVAN_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
