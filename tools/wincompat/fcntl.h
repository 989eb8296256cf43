// Windows stand-in for <fcntl.h>: the C run-time's, plus fcntl() for
// sockets (see posix_net.h).
#pragma once
#pragma GCC system_header  // #include_next is a GCC extension
#include_next <fcntl.h>
#include "posix_net.h"

// open() flags the C run-time lacks. A descriptor is kept from child
// processes by a flag of its own; none exists for links, which on Windows
// only an administrator (or developer mode) can make.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
