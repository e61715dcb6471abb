// The yardstick of bench/idle.sh: a bare Qt status item with a one-item menu and nothing else.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap image(22, 22);
  image.fill(Qt::darkGray);
  QSystemTrayIcon icon{QIcon(image)};
  QMenu menu;
  menu.addAction("Quit", &app, &QApplication::quit);
  icon.setContextMenu(&menu);
  icon.show();
  return app.exec();
}
