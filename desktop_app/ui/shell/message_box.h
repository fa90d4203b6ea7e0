#pragma once
// Message boxes of the shell and the project pages go through one replaceable function, so that
// automated runs can answer them instead of blocking on a modal box.
#include <QString>
#include <functional>

class QWidget;

namespace ldv::ui {

enum class MessageKind { Information, Warning, Critical, Question };

// Shows one message; the return value answers a question (true = Yes) and is ignored otherwise.
using MessageHandler =
    std::function<bool(QWidget* parent, MessageKind kind, const QString& title, const QString& text)>;

// Installs a handler (an empty one restores the Qt message boxes); returns the previous one.
MessageHandler set_message_handler(MessageHandler handler);

void show_information(QWidget* parent, const QString& title, const QString& text);
void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_critical(QWidget* parent, const QString& title, const QString& text);
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
// An information box that does not block: window-modal, deleted when closed (an installed
// handler receives it like any other information box).
void show_information_window_modal(QWidget* parent, const QString& title, const QString& text);

}  // namespace ldv::ui
