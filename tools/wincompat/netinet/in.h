// Windows stand-in for <netinet/in.h>: see posix_net.h.
#pragma once
#include "../posix_net.h"
