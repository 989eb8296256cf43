// Windows stand-in for <sys/eventfd.h>: see posix_net.h.
#pragma once
#include "../posix_net.h"
