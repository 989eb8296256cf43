# What the mingw-w64 toolchain files share; REVORO_MINGW_HOST names the
# target triple and REVORO_MINGW_THREADS the compilers' thread model:
#  - win32 for RevOro.dll as it ships: no pthread emulation inside, whose
#    start-up leaves handles behind at every unload of the DLL (the library
#    takes its locks from Win32 through the platform layer);
#  - posix for the test suites and the tools, which use std::thread.
# Everything is linked statically, so RevOro.dll and the programs need no
# mingw run-time DLL beside them; programs run under Wine.
if(NOT REVORO_MINGW_THREADS)
  set(REVORO_MINGW_THREADS win32)
endif()
set(CMAKE_C_COMPILER ${REVORO_MINGW_HOST}-gcc-${REVORO_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${REVORO_MINGW_HOST}-g++-${REVORO_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${REVORO_MINGW_HOST}-windres)
set(CMAKE_AR ${REVORO_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${REVORO_MINGW_HOST}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${REVORO_MINGW_HOST}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${REVORO_MINGW_HOST}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${REVORO_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL lives in a cache directory outside the sysroot.
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()

# Programs are linked stripped: the library's debug information (which
# they link in from the static archive) ships only in RevOro.dll.debug.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(REVORO_WINE NAMES wine wine-stable)
if(REVORO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${REVORO_WINE})
endif()
