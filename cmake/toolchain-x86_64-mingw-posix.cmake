# Cross build for x86_64 Windows with mingw-w64 and the posix thread model,
# which has std::mutex and std::thread: the test suites and the tools.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(REVORO_MINGW_HOST x86_64-w64-mingw32)
set(REVORO_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
