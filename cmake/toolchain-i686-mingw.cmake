# Cross build for i686 Windows with mingw-w64: RevOro.dll as it ships, with
# the win32 thread model (no pthread emulation inside). The tests and the
# tools need std::thread: toolchain-i686-mingw-posix.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(REVORO_MINGW_HOST i686-w64-mingw32)
set(REVORO_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
