/*
 * Counts calls to the native disable-automatic-termination function in an atomic counter, so tests
 * on any thread can read and reset it.
 */
#include "support/bridge/native_bridge_fake.h"

#include <atomic>

#include "platform/native_bridge.h"

namespace {
std::atomic<int> disableAutomaticTerminationCalls{0};
}  // namespace

extern "C" void vt_tray_disable_automatic_termination(void) { disableAutomaticTerminationCalls.fetch_add(1); }

int vt_test_disable_automatic_termination_calls() { return disableAutomaticTerminationCalls.load(); }

void vt_test_reset_native_bridge() { disableAutomaticTerminationCalls.store(0); }
