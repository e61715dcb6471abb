// Calls into the native layer (AppKit on macOS; the Qt layer here) and the callbacks back.
#pragma once

extern "C" {
// Disables the application's automatic termination; synchronous, on the main thread.
void vt_tray_disable_automatic_termination(void);
}
