// Recording stand-in for the native bridge, linked into every test program that does not link
// the Qt layer. Each native call only records that it happened; tests read the records here.
#pragma once

// Number of vt_tray_disable_automatic_termination calls since the start or the last reset.
int vt_test_disable_automatic_termination_calls();

// Forgets every recorded call.
void vt_test_reset_native_bridge();
