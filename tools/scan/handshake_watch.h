// What the library's own TLS handshake showed of the device. The library
// hands each TLS object it makes to the tool interface's watch; the tool
// asks to be told when its handshake completes, and reads the device's
// protocol and certificate then, before the library's trust check can
// refuse it and free the objects. The handshake itself is unchanged.
#pragma once

#include "scan/net.h"

namespace revoro::scan {

// Installs the watch; before the first ND_Open.
void WatchHandshakes();
// Forgets what an earlier open showed.
void ForgetHandshake();
// The device as the latest completed handshake showed it; false when no
// handshake completed since ForgetHandshake.
bool LastHandshake(TlsPeer& peer);

}  // namespace revoro::scan
