#include "desktop_app/ui/shell/message_box.h"

#include <QMessageBox>

namespace ldv::ui {
namespace {

MessageHandler& current_handler() {
  static MessageHandler handler;
  return handler;
}

bool show_with_qt(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  switch (kind) {
    case MessageKind::Information:
      QMessageBox::information(parent, title, text);
      return false;
    case MessageKind::Warning:
      QMessageBox::warning(parent, title, text);
      return false;
    case MessageKind::Critical:
      QMessageBox::critical(parent, title, text);
      return false;
    case MessageKind::Question:
      return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
             QMessageBox::Yes;
  }
  return false;
}

bool dispatch(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  const MessageHandler& handler = current_handler();
  return handler ? handler(parent, kind, title, text) : show_with_qt(parent, kind, title, text);
}

}  // namespace

MessageHandler set_message_handler(MessageHandler handler) {
  MessageHandler previous = std::move(current_handler());
  current_handler() = std::move(handler);
  return previous;
}

void show_information(QWidget* parent, const QString& title, const QString& text) {
  dispatch(parent, MessageKind::Information, title, text);
}

void show_warning(QWidget* parent, const QString& title, const QString& text) {
  dispatch(parent, MessageKind::Warning, title, text);
}

void show_critical(QWidget* parent, const QString& title, const QString& text) {
  dispatch(parent, MessageKind::Critical, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return dispatch(parent, MessageKind::Question, title, text);
}

void show_information_window_modal(QWidget* parent, const QString& title, const QString& text) {
  if (current_handler()) {
    current_handler()(parent, MessageKind::Information, title, text);
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace ldv::ui
