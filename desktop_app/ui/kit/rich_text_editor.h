#pragma once
// A small rich-text editor for descriptions: a toolbar (block format, bold, italic, underline,
// strikethrough, bullet and numbered lists) over a QTextEdit. to_html gives the cleaned HTML the
// site accepts.
#include <QFrame>
#include <QString>
#include <QWidget>

class QComboBox;
class QTextEdit;
class QToolButton;

namespace ldv::ui {

class RichTextEditor : public QWidget {
  Q_OBJECT
 public:
  explicit RichTextEditor(QWidget* parent = nullptr);

  void setPlaceholderText(const QString& text);
  void setMinimumHeight(int height);
  QString to_html() const;

  QTextEdit* editor() const { return editor_; }
  QFrame* toolbar() const { return toolbar_; }
  QComboBox* format_combo() const { return format_combo_; }
  QToolButton* bold_button() const { return bold_; }
  QToolButton* italic_button() const { return italic_; }
  QToolButton* underline_button() const { return underline_; }
  QToolButton* strike_button() const { return strike_; }
  QToolButton* bullet_button() const { return bullets_; }
  QToolButton* numbered_button() const { return numbers_; }

 private:
  QToolButton* make_button(const QString& text, const QString& tooltip, bool checkable);
  void apply_heading(int level);
  void toggle_bold();
  void toggle_italic();
  void toggle_underline();
  void toggle_strike();
  void toggle_list(bool numbered);
  void sync_toolbar();

  QFrame* toolbar_ = nullptr;
  QComboBox* format_combo_ = nullptr;
  QToolButton* bold_ = nullptr;
  QToolButton* italic_ = nullptr;
  QToolButton* underline_ = nullptr;
  QToolButton* strike_ = nullptr;
  QToolButton* bullets_ = nullptr;
  QToolButton* numbers_ = nullptr;
  QTextEdit* editor_ = nullptr;
};

}  // namespace ldv::ui
