#include "desktop_app/projects/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ldv::ui {

PlaceholderPage::PlaceholderPage(const QString& title, const QString& line, QWidget* parent)
    : QWidget(parent) {
  setObjectName("PlaceholderPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 28, 32, 22);
  layout->setSpacing(12);
  title_ = new QLabel(title, this);
  title_->setObjectName("PageTitle");
  layout->addWidget(title_);
  layout->addStretch(1);
  line_ = new QLabel(line, this);
  line_->setObjectName("EmptySubtitle");
  line_->setAlignment(Qt::AlignCenter);
  line_->setWordWrap(true);
  layout->addWidget(line_);
  layout->addStretch(2);
}

QString PlaceholderPage::title() const { return title_->text(); }
QString PlaceholderPage::line() const { return line_->text(); }

}  // namespace ldv::ui
