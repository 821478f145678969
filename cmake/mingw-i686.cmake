# Cross build for 32-bit Windows with mingw-w64 (posix thread model, which
# std::thread and std::mutex need). Everything is linked statically so that the
# program runs on a bare Windows with nothing else installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUORRIN_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# The engine scans and compares sixteen bytes at a time with SSE2 where the compiler
# may use it; the i686 default would leave the 32-bit program on the byte-by-byte
# paths. Every x86 processor since the Pentium 4 and Athlon 64 has SSE2, and
# Windows requires it from Windows 8 on.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# A 32-bit process gets 4 GB of address space on 64-bit Windows only when it says
# it can handle pointers above 2 GB; large dictionaries need that room.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
