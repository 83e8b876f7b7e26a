# Cross-builds dulvan for 32-bit ARM Linux with hard float, the 32-bit system of a Raspberry Pi,
# with Debian's cross compiler, and runs the tests under qemu:
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
set(DULVAN_TRIPLET arm-linux-gnueabihf)
set(DULVAN_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
