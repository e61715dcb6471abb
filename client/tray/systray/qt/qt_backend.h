// The Qt 6 backend of the tray library: a QSystemTrayIcon with a QMenu of QActions.
//
// Threads: call makeQtBackend and Tray::run on the main thread. The factory creates the
// QApplication there (or adopts one that already exists), so changes made before the loop runs
// simply wait in the GUI thread's event queue; every later change is posted there too and
// Backend::apply returns at once.
//
//   int main(int argc, char** argv) {
//     systray::Tray tray(systray::makeQtBackend(argc, argv));
//     ...
//     tray.run(onReady, onExit);  // blocks until tray.quit() or SIGTERM/SIGINT/SIGHUP
//   }
//
// The loop ends on Tray::quit (onExit not called) or when the process gets SIGTERM, SIGINT or
// SIGHUP (onExit called once on the main thread, then the loop ends); those handlers are installed
// only while run() runs. Destroy the Tray on the main thread too (it takes the Qt objects along).
// Tray::nativeStatusItem() is the QSystemTrayIcon*, for the native bridge.
#pragma once

#include <memory>

#include "systray/tray.h"

class QMenu;
class QSystemTrayIcon;

namespace systray {

// argc must outlive the backend (QApplication keeps a reference to it). readyThread: how the
// ready callback's thread starts (tests).
std::unique_ptr<Backend> makeQtBackend(int& argc, char** argv, ReadyThread readyThread = {});

// The status item and its root menu, to be used on the GUI thread only; nullptr when backend is
// not a Qt backend. The icon exists from the factory on, before run().
QSystemTrayIcon* qtTrayIcon(Backend& backend);
QMenu* qtMenu(Backend& backend);

}  // namespace systray
