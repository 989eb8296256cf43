// Windows stand-in for <fcntl.h>: the C run-time's, plus fcntl() for
// sockets (see posix_net.h).
#pragma once
#pragma GCC system_header  // #include_next is a GCC extension
#include_next <fcntl.h>
#include "posix_net.h"
