# Shared part of the mingw-w64 toolchain files; QUORRIN_MINGW_PREFIX names the target.
set(CMAKE_C_COMPILER ${QUORRIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORRIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORRIN_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORRIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No runtime DLLs beside the program: libgcc, libstdc++ and winpthread go inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The release programs go out without their symbols: a third of quorrin-cli.exe's size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib from Debian's libz-mingw-w64-dev, which carries both libz.a and the import
# library of zlib1.dll: the static one, so that no DLL has to travel with the programs.
set(ZLIB_USE_STATIC_LIBS ON)
