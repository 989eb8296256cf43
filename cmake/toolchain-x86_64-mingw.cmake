# Cross build for x86_64 Windows with mingw-w64: RevOro.dll as it ships, with
# the win32 thread model (no pthread emulation inside). The tests and the
# tools need std::thread: toolchain-x86_64-mingw-posix.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(REVORO_MINGW_HOST x86_64-w64-mingw32)
set(REVORO_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
