#include "trace/replay_plan.h"
