// Windows stand-in for <sys/uio.h>: see posix_net.h.
#pragma once
#include "../posix_net.h"
