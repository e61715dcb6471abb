// vt-standin-desktop: shows on the desktop what the stand-in osascript is asked for, while the
// demo runs with a display (the stand-in osascript starts it; tests never have it do so), and
// plays the desktop's notification service beside the tray (the headless demo and the
// end-to-end harness start it on a session bus of their own).
//
//   vt-standin-desktop notify TITLE TEXT
//       the notice through the desktop's notification service, else in a small window of its own
//       for a few seconds; exits when it has been shown
//   vt-standin-desktop choose TITLE PROMPT DEFAULT [ENTRY...]
//       a chooser with the entries; prints the chosen entry, or "false" after Cancel, as
//       choose from list does
//   vt-standin-desktop notifications LOG [--show]
//       the desktop's notification service on the session bus until it is ended: records each
//       notice in LOG (notification_service.h) and, with --show, shows it in the small window,
//       where a click is a click on the notice; prints "ready" once it has the service's name
//       (exit status 1 when it cannot have it)
//
// Exit status 2 for a wrong command line.
#include <QApplication>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <memory>

#include "desktop_notice.h"
#include "list_chooser.h"
#include "notification_service.h"

int main(int argc, char** argv) {
  // Taken before Qt sees them: Qt would take a text such as "-reverse" as one of its options.
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromUtf8(argv[i]);
  int qtArgc = 1;
  const QString command = args.value(0);

  if (command == QLatin1String("notifications") &&
      (args.size() == 2 || (args.size() == 3 && args[2] == "--show"))) {
    const bool show = args.size() == 3;
    // Only shown notices need a display.
    std::unique_ptr<QCoreApplication> app = show ? std::make_unique<QApplication>(qtArgc, argv)
                                                 : std::make_unique<QCoreApplication>(qtArgc, argv);
    standin::NotificationService service(args[1], show);
    if (!service.registerOn(QDBusConnection::sessionBus())) {
      std::fputs("vt-standin-desktop: cannot be the notification service on the session bus\n", stderr);
      return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return QCoreApplication::exec();
  }

  QApplication app(qtArgc, argv);

  if (command == QLatin1String("notify") && args.size() == 3) {
    if (standin::postToNotificationService(QDBusConnection::sessionBus(), args[1], args[2])) return 0;
    auto* window = new standin::NoticeWindow(args[1], args[2], std::chrono::seconds(8));
    window->show();
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    return QApplication::exec();
  }
  if (command == QLatin1String("choose") && args.size() >= 4) {
    const QString answer = standin::askListChoice(args[1], args[2], args.mid(4), args[3]);
    std::fputs((answer + QLatin1Char('\n')).toUtf8().constData(), stdout);
    return 0;
  }
  std::fputs(
      "usage: vt-standin-desktop notify TITLE TEXT\n"
      "       vt-standin-desktop choose TITLE PROMPT DEFAULT [ENTRY...]\n"
      "       vt-standin-desktop notifications LOG [--show]\n",
      stderr);
  return 2;
}
