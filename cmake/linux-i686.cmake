# i686 Linux with the host's GCC (Debian: g++-multilib): the portable core and its native
# tests at the width of 32-bit Windows.  The programs are linked statically and run under
# qemu-i386 (Debian: qemu-user), also by ctest and by the test discovery, so that they run
# on a host without 32-bit libraries or kernel support for them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
