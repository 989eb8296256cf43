// Windows stand-in for <sys/socket.h>: see posix_net.h.
#pragma once
#include "../posix_net.h"
