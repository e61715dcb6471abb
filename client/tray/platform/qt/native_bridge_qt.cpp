// The native calls of the tray, done with Qt on this platform.
#include <QGuiApplication>

#include "platform/native_bridge.h"

// A tray shows no window, and Qt would otherwise end the application when its last window (a
// menu, a dialog) closes. The setting is process-wide and may be made before the QApplication
// exists.
extern "C" void vt_tray_disable_automatic_termination(void) {
  QGuiApplication::setQuitOnLastWindowClosed(false);
}
