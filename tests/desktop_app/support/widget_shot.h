#pragma once
// Screenshots of a widget for review (tests that run only on request, on an X display): the widget
// is shown at the top left, given time to draw, and the screen captured into DIR/NAME.png.
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QThread>
#include <QWidget>

#include <cstdlib>

#include <gtest/gtest.h>

namespace ldv::ui::test {

inline void shoot_window(QWidget& widget, const QString& dir, const QString& name) {
  widget.move(20, 20);
  widget.show();
  widget.raise();
  widget.activateWindow();
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(25);
  }
  const QString file = QDir(dir).filePath(name + ".png");
  const QString command = "import -window root '" + file + "'";
  EXPECT_EQ(std::system(command.toUtf8().constData()), 0) << command.toStdString();
}

}  // namespace ldv::ui::test
