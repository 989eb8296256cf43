// What the library keeps of a handle beside the record the driver shares:
// the record's share of the socket library's start-up, how far the split
// pair has handed out the body it announced, and the handle's number in the
// trace. It lives in the same block as the record, behind it, so noting it
// can never fail apart from the record and nothing else needs a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RevOro.h"
#include "log/cause.h"

namespace revoro {

struct HandleState {
    unsigned startupShares;  // taken by ND_Open, given back by ND_Close
    unsigned number;         // 1, 2, 3, ... in the order of ND_Init; 0 unknown
    DWORD bodyAnnounced;     // the split pair's last announced body length
    DWORD bodyHandedOut;     // of which the data calls have received so much
    // How far the scan on this connection got, for the cause of a failure:
    // data blocks received whole since ND_Open, and their image bytes.
    std::uint32_t blocksDone;
    std::uint64_t bytesKept;
    Cause lastCause;  // of the last call that failed or stalled; cleared by one that did not
    // The receive and send time-outs last set on the socket, so that a call
    // sets one only when its deadline asks for another; unknown until set
    // on the socket that ND_Open made.
    bool timeoutsKnown;
    REVORO_SOCKET timedSocket;
    std::uint32_t receiveTimeout;
    std::uint32_t sendTimeout;
};

// Bytes ND_Init allocates for a record and its state.
std::size_t HandleBlockSize();
// Numbers a record fresh from ND_Init, whose block is zero-filled.
void NoteNewHandle(REVOROSTRUCT* record);
// The state behind a record from ND_Init; null for a null record.
HandleState* StateOf(REVOROSTRUCT* record);
const HandleState* StateOf(const REVOROSTRUCT* record);

// The handle's short number for the trace, 0 when there is none.
unsigned HandleNumber(const REVOROSTRUCT* record);

// A record that took no share gives none back, so a stray close cannot
// stop the socket library under another open handle.
void TakeStartupShare(REVOROSTRUCT* record);
bool GiveBackStartupShare(REVOROSTRUCT* record);

// A new socket has its own time-outs: ND_Open forgets the ones set before.
void ForgetSocketTimeouts(REVOROSTRUCT* record);

// The split pair's body: the header call announces it, every data call
// adds what it received; the offset of the next body byte follows.
void AnnounceBody(REVOROSTRUCT* record, DWORD length);
void BodyHandedOut(REVOROSTRUCT* record, DWORD count);
DWORD BodyOffset(const REVOROSTRUCT* record);

// A fresh connection: nothing received, no cause.
void StartProgress(REVOROSTRUCT* record);
// A data block's body arrived whole (`bytes` of image).
void BlockDone(REVOROSTRUCT* record, std::uint64_t bytes);
// The cause of this call on the handle, with the block it came in and the
// bytes kept before it filled in; a cause of kind kNone clears it.
void NoteCause(REVOROSTRUCT* record, Cause cause);
const Cause* LastCauseOf(const REVOROSTRUCT* record);

}  // namespace revoro
