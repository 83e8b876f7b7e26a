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
set(CMAKE_CROSSCOMPILING_EMULATOR ${DULVAN_QEMU} -cpu max -L /usr/${DULVAN_TRIPLET})
