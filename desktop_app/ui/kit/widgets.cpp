#include "desktop_app/ui/kit/widgets.h"

#include <QPainter>

#include <atomic>
#include <memory>

#include <QEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

namespace ldv::ui {

namespace {

QFrame* make_line(QFrame::Shape shape, const char* object_name, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(object_name);
  line->setFrameShape(shape);
  line->setFrameShadow(QFrame::Plain);
  return line;
}

constexpr int STATUS_DOT_SIZE = 10;

}  // namespace

QFrame* make_separator(QWidget* parent) { return make_line(QFrame::HLine, "Separator", parent); }

QFrame* make_vseparator(QWidget* parent) { return make_line(QFrame::VLine, "VSeparator", parent); }

Card::Card(int padding, int spacing, QWidget* parent) : QFrame(parent) {
  setObjectName("Card");
  setFrameShape(QFrame::NoFrame);
  content_layout_ = new QVBoxLayout(this);
  content_layout_->setContentsMargins(padding, padding, padding, padding);
  content_layout_->setSpacing(spacing);
}

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setObjectName("SectionTitle");
}

FormLabel::FormLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setObjectName("FormLabel");
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  set_text(text);
}

void ElidedLabel::set_text(const QString& text) {
  setText(text);
  setToolTip(text);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + contentsMargins().left() + contentsMargins().right(),
          fontMetrics().height() + contentsMargins().top() + contentsMargins().bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
}

StatusDot::StatusDot(const QString& state, QWidget* parent) : QLabel(parent) {
  setFixedSize(STATUS_DOT_SIZE, STATUS_DOT_SIZE);
  set_state(state);
}

QString StatusDot::color_for_state(const QString& state) {
  static const QString IDLE = QStringLiteral("#716F9E");
  if (state == QLatin1String("recording")) return QStringLiteral("#FF4D7D");
  if (state == QLatin1String("training")) return QStringLiteral("#7868E8");
  if (state == QLatin1String("inference")) return QStringLiteral("#1AC7B2");
  if (state == QLatin1String("paused")) return QStringLiteral("#F5A524");
  return IDLE;  // "idle" and every transient state such as "loading"
}

void StatusDot::set_state(const QString& state) {
  state_ = state;
  // The dot's own sheet wins over the application sheet, so a theme cannot recolour states.
  setStyleSheet(QStringLiteral("background-color: %1; border-radius: %2px;")
                    .arg(color_for_state(state))
                    .arg(STATUS_DOT_SIZE / 2));
}

QWidget* form_row(const QString& label_text, QWidget* widget, QWidget* parent) {
  auto* row = new QWidget(parent);
  // Scoped by object name so that the transparency does not cascade into the wrapped widget.
  row->setObjectName("FormRow");
  row->setStyleSheet(QStringLiteral("QWidget#FormRow { background: transparent; }"));
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(new FormLabel(label_text, row));
  layout->addWidget(widget);
  return row;
}

CollapsibleSection::CollapsibleSection(const QString& title, bool expanded, QWidget* parent)
    : QWidget(parent) {
  header_ = new QToolButton(this);
  header_->setObjectName("CollapseHeader");
  header_->setText(title);
  header_->setCheckable(true);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  content_ = new QWidget(this);
  content_layout_ = new QVBoxLayout(content_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->setSpacing(8);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(6);
  outer->addWidget(header_);
  outer->addWidget(content_);

  set_expanded(expanded);
  connect(header_, &QToolButton::toggled, this, &CollapsibleSection::set_expanded);
}

void CollapsibleSection::add_widget(QWidget* widget) { content_layout_->addWidget(widget); }

void CollapsibleSection::set_expanded(bool expanded) {
  if (header_->isChecked() != expanded) {
    const QSignalBlocker blocker(header_);
    header_->setChecked(expanded);
  }
  header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  content_->setVisible(expanded);
}

bool CollapsibleSection::is_expanded() const { return header_->isChecked(); }

namespace {

class WheelGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (event->type() == QEvent::Wheel && widget && !widget->hasFocus()) {
      // Not accepted: the application hands the wheel on to the parent, the page's scroll area.
      event->ignore();
      return true;
    }
    return false;
  }
};

}  // namespace

QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(object_name);
  button->setAccessibleName(text);
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(36);
  return button;
}

ControlCard make_control_card(const QString& status_text, const char* status_object_name,
                              const QString& status_description, const QString& progress_name,
                              const QString& stop_text, const QString& start_text, QWidget* parent) {
  ControlCard parts;
  parts.card = new Card(18, 12, parent);
  QVBoxLayout* layout = parts.card->content_layout();
  parts.status = new QLabel(status_text, parts.card);
  parts.status->setObjectName(status_object_name);
  parts.status->setAccessibleDescription(status_description);
  parts.status->setWordWrap(true);
  parts.status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(parts.status);

  parts.progress = new QProgressBar(parts.card);
  parts.progress->setObjectName("ThinBar");
  parts.progress->setAccessibleName(progress_name);
  parts.progress->setTextVisible(false);
  parts.progress->setRange(0, 1);
  parts.progress->setValue(0);
  layout->addWidget(parts.progress);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch(1);
  parts.stop = make_button(stop_text, "DangerButton", parts.card);
  parts.stop->setFixedSize(168, 42);
  parts.stop->setEnabled(false);
  parts.start = make_button(start_text, "PrimaryButton", parts.card);
  parts.start->setFixedSize(168, 42);
  buttons->addWidget(parts.stop);
  buttons->addWidget(parts.start);
  layout->addLayout(buttons);
  return parts;
}

void let_thread_finish_alone(QThread* thread, QObject* worker) {
  thread->setParent(nullptr);
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  const auto dispose = [thread, worker, claimed] {
    if (claimed->exchange(true)) return;
    delete worker;
    thread->deleteLater();
  };
  QObject::connect(thread, &QThread::finished, thread, dispose, Qt::DirectConnection);
  if (thread->isFinished()) dispose();  // ended before the connection was made
}

QVBoxLayout* make_scroll_page(QWidget* owner, int spacing) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(owner);
  scroll->setObjectName("PageScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  auto* page = new QWidget(scroll);
  page->setObjectName("PageScrollContent");
  scroll->setWidget(page);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(32, 26, 32, 26);
  layout->setSpacing(spacing);
  return layout;
}

void ignore_wheel_unless_focused(QWidget* control) {
  control->setFocusPolicy(Qt::StrongFocus);
  control->installEventFilter(new WheelGuard(control));
}

}  // namespace ldv::ui
