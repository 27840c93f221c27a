// Shared by the implementation files of the platform layer: the fault-injection bookkeeping that
// lets tests make a chosen system call fail.
#pragma once

#include "platform/os.h"

// True when this call of `call` is to fail; counts the call either way.
bool os_fault_due(os_call call);
// True when pauses are to be skipped; then adds `milliseconds` to the skipped total.
bool os_pause_skipped(unsigned milliseconds);
