// Windows stand-in for <netinet/tcp.h>: see posix_net.h.
#pragma once
#include "../posix_net.h"
