// vt-standin-desktop: shows on the desktop what the stand-in osascript is asked for, while the
// demo runs with a display (the stand-in starts it; tests never do).
//
//   vt-standin-desktop notify TITLE TEXT
//       the notice through the desktop's notification service, else in a small window of its own
//       for a few seconds; exits when it has been shown
//   vt-standin-desktop choose TITLE PROMPT DEFAULT [ENTRY...]
//       a chooser with the entries; prints the chosen entry, or "false" after Cancel, as
//       choose from list does
//
// Exit status 2 for a wrong command line.
#include <QApplication>
#include <QStringList>
#include <chrono>
#include <cstdio>

#include "desktop_notice.h"
#include "list_chooser.h"

int main(int argc, char** argv) {
  // Taken before Qt sees them: Qt would take a text such as "-reverse" as one of its options.
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromUtf8(argv[i]);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  const QString command = args.value(0);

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
      "       vt-standin-desktop choose TITLE PROMPT DEFAULT [ENTRY...]\n",
      stderr);
  return 2;
}
