// Windows stand-in for <netdb.h>: see posix_net.h.
#pragma once
#include "posix_net.h"
