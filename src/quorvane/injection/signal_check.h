// The signal check of the loops whose length a caller sets (inventory rows, XID codes, snapshots).
#pragma once

#include "reentry.h"

namespace synthetic {
namespace {

// A loop whose length the caller sets (a count, a list, an iterator: an endless one implemented
// in C, such as itertools.repeat, runs no Python code at all) looks for pending signals every
// `kSignalInterval` steps, so that Ctrl-C and the host's signal handlers reach the caller; a
// handler's exception ends the call. Held by test_signal_check.py (the step that checks, with a
// signal made pending before the call) and test_hostile.py's signal tests
// (test_a_signal_handler_interrupts_a_long_native_loop,
// test_a_signal_handler_runs_during_a_long_loop_the_caller_sized).
constexpr unsigned long long kSignalInterval = 4096;

// The signal check of a walk's step. The hooked test build reaches its reentry point at every
// step, not only at the steps that check, so that a sweep with short inputs meets it.
bool signal_pending_at(unsigned long long step) {
    SYNTHETIC_REENTRY("signal check");
    return step % kSignalInterval == kSignalInterval - 1 && PyErr_CheckSignals() < 0;
}

}  // namespace
}  // namespace synthetic
