# What the two mingw-w64 toolchain files share; REVORO_MINGW_HOST names the
# target triple. Everything is linked statically, so RevOro.dll and the test
# programs need no mingw run-time DLL beside them; programs run under Wine.
set(CMAKE_C_COMPILER ${REVORO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${REVORO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${REVORO_MINGW_HOST}-windres)
set(CMAKE_AR ${REVORO_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${REVORO_MINGW_HOST}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${REVORO_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL lives in a cache directory outside the sysroot.
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(REVORO_WINE NAMES wine wine-stable)
if(REVORO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${REVORO_WINE})
endif()
