// The per-handle state, placed in the record's own block right behind the
// layout the driver shares.
#include "connection/handle_state.h"

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace revoro {
namespace {

// Keeps the library's own bookkeeping in the same allocation as the driver's record and reaches it
// by casting the record pointer back to the enclosing block. A non-null record must therefore
// point into a block of HandleBlockSize() bytes, numbered once by NoteNewHandle; a bare
// REVOROSTRUCT has no state behind it.
struct HandleBlock {
    REVOROSTRUCT record;  // first: the handle is the block's address
    HandleState state;
};
// The cast in StateOf depends on both conditions: a pointer to the first member converts to its
// block only in a standard-layout type.
static_assert(std::is_standard_layout_v<HandleBlock> && offsetof(HandleBlock, record) == 0,
              "the record starts the block");

std::atomic<unsigned> g_lastNumber{0};

}  // namespace

std::size_t HandleBlockSize() { return sizeof(HandleBlock); }

HandleState* StateOf(REVOROSTRUCT* record) {
    return record == nullptr ? nullptr : &reinterpret_cast<HandleBlock*>(record)->state;
}

const HandleState* StateOf(const REVOROSTRUCT* record) {
    return record == nullptr ? nullptr : &reinterpret_cast<const HandleBlock*>(record)->state;
}

void NoteNewHandle(REVOROSTRUCT* record) {
    HandleState* state = StateOf(record);
    *state = HandleState{};
    // Never 0, which reads as "no handle", even once the count wraps.
    unsigned number = g_lastNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    // With the counter at its maximum the sum above wraps to 0 and the counter itself becomes 0,
    // so this second draw yields 1.
    if (number == 0) number = g_lastNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    state->number = number;
}

unsigned HandleNumber(const REVOROSTRUCT* record) {
    const HandleState* state = StateOf(record);
    return state == nullptr ? 0 : state->number;
}

void ForgetSocketTimeouts(REVOROSTRUCT* record) {
    // Only the flag is cleared; the old time-out values stay behind it and mean nothing until it
    // is set again.
    if (HandleState* state = StateOf(record)) state->timeoutsKnown = false;
}

void TakeStartupShare(REVOROSTRUCT* record) { ++StateOf(record)->startupShares; }

bool GiveBackStartupShare(REVOROSTRUCT* record) {
    HandleState* state = StateOf(record);
    // Without this test the unsigned count would wrap below 0, and later stray closes would reach
    // WSACleanup.
    if (state->startupShares == 0) return false;
    --state->startupShares;
    return true;
}

void AnnounceBody(REVOROSTRUCT* record, DWORD length) {
    HandleState* state = StateOf(record);
    state->bodyAnnounced = length;
    state->bodyHandedOut = 0;
}

void BodyHandedOut(REVOROSTRUCT* record, DWORD count) { StateOf(record)->bodyHandedOut += count; }

DWORD BodyOffset(const REVOROSTRUCT* record) { return StateOf(record)->bodyHandedOut; }

}  // namespace revoro

namespace revoro {

void StartProgress(REVOROSTRUCT* record) {
    HandleState* state = StateOf(record);
    state->blocksDone = 0;
    state->bytesKept = 0;
    state->lastCause = Cause{};
}

void BlockDone(REVOROSTRUCT* record, std::uint64_t bytes) {
    HandleState* state = StateOf(record);
    ++state->blocksDone;
    state->bytesKept += bytes;
}

void NoteCause(REVOROSTRUCT* record, Cause cause) {
    HandleState* state = StateOf(record);
    if (state == nullptr) return;
    if (cause.failed()) {
        // After two whole blocks, a failure is reported in block 3.
        cause.block = state->blocksDone + 1;
        cause.kept = state->bytesKept;
    }
    state->lastCause = cause;
}

const Cause* LastCauseOf(const REVOROSTRUCT* record) {
    const HandleState* state = StateOf(record);
    return state == nullptr ? nullptr : &state->lastCause;
}

}  // namespace revoro
