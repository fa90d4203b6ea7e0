#include "desktop_app/ui/kit/loading_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPen>
#include <QVBoxLayout>

namespace ldv::ui {

namespace {
constexpr int FRAME_INTERVAL_MS = 16;
constexpr int DEGREES_PER_FRAME = 6;
constexpr int ARC_SPAN_DEGREES = 110;
}  // namespace

Spinner::Spinner(int diameter, int line_width, QWidget* parent)
    : QWidget(parent), line_width_(line_width) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TranslucentBackground);
  timer_.setInterval(FRAME_INTERVAL_MS);
  connect(&timer_, &QTimer::timeout, this, &Spinner::advance);
}

void Spinner::advance() {
  angle_ = (angle_ + DEGREES_PER_FRAME) % 360;
  update();
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int inset = line_width_ + 1;
  const QRect ring = rect().adjusted(inset, inset, -inset, -inset);

  QPen track(QColor(255, 255, 255, 40), line_width_);
  track.setCapStyle(Qt::RoundCap);
  painter.setPen(track);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(ring);

  QPen arc(QColor(120, 170, 255, 230), line_width_);
  arc.setCapStyle(Qt::RoundCap);
  painter.setPen(arc);
  // Qt angles are in 1/16 degree, counter-clockwise from three o'clock: a negative span runs
  // clockwise from the twelve o'clock start as the angle grows.
  painter.drawArc(ring, (90 - angle_) * 16, -ARC_SPAN_DEGREES * 16);
}

LoadingPage::LoadingPage(const QString& message, QWidget* parent) : QWidget(parent) {
  setObjectName("LoadingPage");
  spinner_ = new Spinner(56, 4, this);
  label_ = new QLabel(message, this);
  label_->setObjectName("LoadingLabel");
  label_->setAlignment(Qt::AlignCenter);

  auto* spinner_row = new QHBoxLayout();
  spinner_row->addStretch(1);
  spinner_row->addWidget(spinner_);
  spinner_row->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addLayout(spinner_row);
  layout->addWidget(label_);
  layout->addStretch(1);
}

void LoadingPage::set_message(const QString& text) { label_->setText(text); }

QString LoadingPage::message() const { return label_->text(); }

}  // namespace ldv::ui
