#pragma once
// The small widget kit every screen uses. Object names select the style sheet rules.
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

class QProgressBar;
class QThread;

class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace ldv::ui {

QFrame* make_separator(QWidget* parent = nullptr);   // horizontal line, object name "Separator"
QFrame* make_vseparator(QWidget* parent = nullptr);  // vertical line, object name "VSeparator"

// Frameless frame named "Card" with a vertical layout (padding on all sides, given spacing).
class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(int padding = 18, int spacing = 12, QWidget* parent = nullptr);
  QVBoxLayout* content_layout() const { return content_layout_; }

 private:
  QVBoxLayout* content_layout_;
};

class SectionTitle : public QLabel {
  Q_OBJECT
 public:
  explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
};

class FormLabel : public QLabel {
  Q_OBJECT
 public:
  explicit FormLabel(const QString& text, QWidget* parent = nullptr);
};

// One line of text that ends in "…" when it does not fit; the whole text is its tooltip and
// stays its text(), so a status line never grows a narrow column.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
  void set_text(const QString& text);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// 10x10 filled circle coloured by state ("idle", "recording", "training", "inference", "paused").
class StatusDot : public QLabel {
  Q_OBJECT
 public:
  explicit StatusDot(const QString& state = "idle", QWidget* parent = nullptr);
  void set_state(const QString& state);
  QString state() const { return state_; }
  static QString color_for_state(const QString& state);

 private:
  QString state_;
};

// A transparent container: a FormLabel above the widget, no margins, spacing 4.
QWidget* form_row(const QString& label_text, QWidget* widget, QWidget* parent = nullptr);

class CollapsibleSection : public QWidget {
  Q_OBJECT
 public:
  explicit CollapsibleSection(const QString& title, bool expanded = false, QWidget* parent = nullptr);
  QVBoxLayout* content_layout() const { return content_layout_; }
  QToolButton* header() const { return header_; }
  QWidget* content() const { return content_; }
  void add_widget(QWidget* widget);
  void set_expanded(bool expanded);
  bool is_expanded() const;

 private:
  QToolButton* header_;
  QWidget* content_;
  QVBoxLayout* content_layout_;
};

// A push button styled by `object_name` ("PrimaryButton", "SecondaryButton", "DangerButton"),
// named for screen readers by its text, with the pointing-hand cursor.
QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent = nullptr);

// Fills `owner` with a frameless, resizing scroll area ("PageScroll") around a page
// ("PageScrollContent") and gives the page's vertical layout: margins 32, 26, 32, 26 and the
// given spacing. The workspace screens are built this way.
QVBoxLayout* make_scroll_page(QWidget* owner, int spacing);

// A spin box or combo box inside a scrolling page: the mouse wheel scrolls the page unless the
// control has the keyboard focus, so scrolling past a field never changes its value.
void ignore_wheel_unless_focused(QWidget* control);

// The control card of a screen that runs one long job: a selectable status line (its text
// also its accessible name; `status_description` names it for screen readers), a thin progress
// bar and the Stop / Start pair, 168 x 42 each, Stop disabled.
struct ControlCard {
  Card* card = nullptr;
  QLabel* status = nullptr;
  QProgressBar* progress = nullptr;
  QPushButton* stop = nullptr;
  QPushButton* start = nullptr;
};
ControlCard make_control_card(const QString& status_text, const char* status_object_name,
                              const QString& status_description, const QString& progress_name,
                              const QString& stop_text, const QString& start_text, QWidget* parent);

// Leaves a worker thread that was asked to stop to end on its own: the GUI never waits for it.
// The thread deletes the worker (nothing runs in it any more) and itself once it has finished.
void let_thread_finish_alone(QThread* thread, QObject* worker);

}  // namespace ldv::ui
