// Windows stand-in for <unistd.h>: the C run-time's, plus the socket calls
// (see posix_net.h).
#pragma once
#pragma GCC system_header  // #include_next is a GCC extension
#include_next <unistd.h>
#include <direct.h>
#include "posix_net.h"

// POSIX mkdir takes a mode, which Windows directories do not have.
inline int mkdir(const char* path, int /*mode*/) { return ::_mkdir(path); }
