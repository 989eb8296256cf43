// Windows stand-in for <arpa/inet.h>: see posix_net.h.
#pragma once
#include "../posix_net.h"
