# What the cross builds for Linux share; each toolchain file names its target and then
# includes this one. The tests run under qemu's user-mode emulation, with the target's
# sysroot; its processor is qemu's fullest, so that optional instructions can be shown taken.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DULVAN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DULVAN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DULVAN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${DULVAN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GoogleTest is built for the target from the sources of Debian's googletest package.
set(DULVAN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build")
# The programs load the cross sysroot's C library with its loader: where Debian's multiarch
# packages put the target's own libc in /lib/<triplet> (zlib1g-dev:arm64 brings it), the
# loader would find that one first, of another build, and a fork in the guest would hang. The
# target's zlib, which the sysroot lacks, comes from the multiarch folder after it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${DULVAN_QEMU} -cpu max -L /usr/${DULVAN_TRIPLET}
  -E LD_LIBRARY_PATH=/usr/${DULVAN_TRIPLET}/lib:/usr/lib/${DULVAN_TRIPLET})
# zlib for the target from Debian's multiarch package (zlib1g-dev:arm64, zlib1g-dev:armhf).
if(EXISTS /usr/lib/${DULVAN_TRIPLET}/libz.so AND EXISTS /usr/include/zlib.h)
  set(ZLIB_INCLUDE_DIR /usr/include CACHE PATH "zlib's headers, from the multiarch package")
  set(ZLIB_LIBRARY /usr/lib/${DULVAN_TRIPLET}/libz.so CACHE FILEPATH
    "the target's zlib, from the multiarch package")
  set(DULVAN_MULTIARCH_LIBS /usr/lib/${DULVAN_TRIPLET})
endif()
