#pragma once
// Answers the modal dialogs a screen opens, in order: each step waits for a visible modal dialog
// with its window title and acts on it. Steps left over when the test ends fail it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace ldv::test {

class DialogScript {
 public:
  using Step = std::function<void(QDialog*)>;
  DialogScript() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  ~DialogScript() { EXPECT_TRUE(steps_.empty()) << "dialog not shown: " << steps_.front().first.toStdString(); }
  DialogScript& then(const QString& title, Step step) {
    steps_.emplace_back(title, std::move(step));
    return *this;
  }
  std::vector<QString> seen;  // titles answered so far

 private:
  void poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || steps_.empty() || dialog->windowTitle() != steps_.front().first) return;
    auto step = std::move(steps_.front().second);
    steps_.pop_front();
    seen.push_back(dialog->windowTitle());
    step(dialog);
  }
  QTimer timer_;
  std::deque<std::pair<QString, Step>> steps_;
};

}  // namespace ldv::test
