// Calls into the native layer (AppKit on macOS; the Qt layer here) and the callbacks back.
#pragma once

extern "C" {
// Disables the application's automatic termination; synchronous, on the main thread.
void vt_tray_disable_automatic_termination(void);

// Clickable notifications. The process has no globals to find its way back with, so both calls
// carry their context: statusItem is the native status item that shows the notification (the Qt
// layer's QSystemTrayIcon, from Tray::nativeStatusItem; null drops the notification) and ctx is
// handed back unchanged with the click (the portable side passes its App).
// Copies the three texts (null: title "Vantor Agent", body and URL empty), schedules the delivery
// on the GUI thread and returns at once.
void vt_tray_show_actionable_notification(void* statusItem, void* ctx, const char* title, const char* body,
                                          const char* url);
// Called on the GUI thread when the user clicks such a notification; url (possibly null) is not
// kept after the call returns. Opens the URL on a background task when it is on the configured server.
void vt_tray_notification_clicked(void* ctx, const char* url);
}
