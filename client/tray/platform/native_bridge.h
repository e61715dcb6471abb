// Calls into the native layer (AppKit on macOS; the Qt layer here) and the callbacks back.
#pragma once

#include <stddef.h>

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

// The popover card. Like the notification calls, these carry their context: ctx (the portable
// side passes its App) is handed back with every row click.
// Copies the JSON row list (null: "[]"), schedules the card on the GUI thread and returns at once.
// An empty list leaves a card already on screen as it is; any other list replaces it.
void vt_tray_show_popover(void* ctx, const char* json);
// The same, but only for a card on screen, whose rows are replaced in place: the same window,
// its scroll position and the row under the mouse kept. Nothing when the card has been closed
// meanwhile.
void vt_tray_update_popover(void* ctx, const char* json);
// Schedules the closing of the card on the GUI thread and returns at once; nothing when none is open.
// It takes the same road as the showing (the status item's queue for the same ctx), so the card
// opens and closes in the order the calls were made.
void vt_tray_hide_popover(void* ctx);
// Called on the GUI thread when the user left-clicks a row with an id; rowID is not kept after
// the call returns. When the id has an action, hides the card and starts the action on a
// background task; otherwise (a row of an older list) the card stays as it is.
void vt_tray_popover_clicked(void* ctx, const char* rowID);

// What the card asks of the portable side while it draws; any thread.
// The native status item of ctx (Tray::nativeStatusItem), under which the card opens; null
// without one.
void* vt_tray_status_item(void* ctx);
// The PNG of the project's glyph for an icon key, or null (*len 0) for a blank key. Glyphs are
// drawn once and kept for the life of the process, so the bytes stay valid.
const unsigned char* vt_tray_glyph_png(const char* iconKey, size_t* len);
}
