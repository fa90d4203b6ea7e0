#include "desktop_app/ui/shell/app_header.h"

#include <QHBoxLayout>
#include <QLabel>

#include "desktop_app/version.h"

namespace ldv::ui {

AppHeader::AppHeader(QWidget* parent) : QFrame(parent) {
  setObjectName("AppHeader");
  setFixedHeight(HEIGHT);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(20, 0, 16, 0);
  layout->setSpacing(10);
  auto* mark = new QFrame(this);
  mark->setObjectName("AppHeaderMark");
  mark->setFixedSize(12, 12);
  layout->addWidget(mark, 0, Qt::AlignVCenter);
  title_ = new QLabel(APP_NAME, this);
  title_->setObjectName("AppHeaderTitle");
  layout->addWidget(title_);
  layout->addStretch(1);
  trailing_ = new QHBoxLayout();
  trailing_->setSpacing(8);
  layout->addLayout(trailing_);
}

}  // namespace ldv::ui
