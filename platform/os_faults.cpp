/*
 * Keeps a failure plan and a call counter for each os_call: tests set the plans, and os_fault_due
 * uses them up call by call; skipped pauses are totalled separately.
 */
#include "platform/os_faults.h"

namespace {

struct fault_plan {
  int skip;   // calls still to succeed before the failures begin
  int count;  // calls still to fail
};

fault_plan g_faults[OS_CALL_COUNT];
unsigned long g_calls[OS_CALL_COUNT];
bool g_skip_pauses = false;
unsigned long g_paused_ms = 0;

}  // namespace

void os_inject_fault(os_call call, int skip, int count) { g_faults[call] = {skip, count}; }

void os_clear_faults() {
  for (auto& plan : g_faults) plan = {0, 0};
  for (auto& calls : g_calls) calls = 0;
}

unsigned long os_calls_made(os_call call) { return g_calls[call]; }

// Either value restarts the total; os_clear_faults leaves the pause state alone.
void os_skip_pauses(bool skip) {
  g_skip_pauses = skip;
  g_paused_ms = 0;
}

unsigned long os_paused_milliseconds() { return g_paused_ms; }

bool os_fault_due(os_call call) {
  ++g_calls[call];
  fault_plan& plan = g_faults[call];
  // With {2, 1} the first two calls succeed, the third fails and later ones succeed again.
  if (plan.count == 0) return false;
  if (plan.skip > 0) {
    --plan.skip;
    return false;
  }
  --plan.count;
  return true;
}

bool os_pause_skipped(unsigned milliseconds) {
  if (!g_skip_pauses) return false;
  g_paused_ms += milliseconds;
  return true;
}
