#include "desktop_app/ui/dialogs/settings_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/fs.h"
#include "common/paths.h"
#include "desktop_app/theme.h"
#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/version.h"

namespace ldv::ui {

namespace {

QVBoxLayout* tab_layout(QWidget* tab) {
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(4, 16, 4, 4);
  layout->setSpacing(8);
  return layout;
}

void add_path_field(QVBoxLayout* layout, QWidget* tab, const QString& caption,
                    const std::filesystem::path& path) {
  layout->addWidget(new FormLabel(caption, tab));
  auto* field = new QLineEdit(QString::fromStdString(path_text(path)), tab);
  field->setReadOnly(true);
  field->setCursorPosition(0);
  layout->addWidget(field);
}

QWidget* build_paths_tab(QWidget* parent) {
  auto* tab = new QWidget(parent);
  auto* layout = tab_layout(tab);
  add_path_field(layout, tab, "Project root", paths::PROJECT_ROOT());
  add_path_field(layout, tab, "Projects directory", paths::PROJECTS_DIR());
  add_path_field(layout, tab, "Captures directory", paths::CAPTURES_DIR());
  layout->addStretch(1);
  return tab;
}

QWidget* build_about_tab(QWidget* parent) {
  auto* tab = new QWidget(parent);
  auto* layout = tab_layout(tab);
  auto* name = new QLabel(APP_NAME, tab);
  name->setObjectName("AboutName");
  auto* version = new QLabel(QStringLiteral("Version %1").arg(QString::fromUtf8(app_version())), tab);
  version->setObjectName("AboutVersion");
  auto* description = new QLabel(
      "A desktop tool for recording gameplay datasets, training control models, and running "
      "inference against live game windows.",
      tab);
  description->setObjectName("AboutDescription");
  description->setWordWrap(true);
  layout->addWidget(name);
  layout->addWidget(version);
  layout->addWidget(description);
  layout->addStretch(1);
  return tab;
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Settings");
  setModal(true);
  setMinimumSize(560, 420);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 18);
  layout->setSpacing(14);

  auto* heading = new QLabel("Settings", this);
  heading->setObjectName("PageTitle");
  layout->addWidget(heading);

  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);

  auto* general = new QWidget(tabs_);
  auto* general_layout = tab_layout(general);
  general_layout->addWidget(new FormLabel("Theme", general));
  theme_combo_ = new QComboBox(general);
  for (const QString& name : theme::theme_names()) theme_combo_->addItem(theme::theme_label(name), name);
  const int saved = theme_combo_->findData(theme::load_theme_preference());
  theme_combo_->setCurrentIndex(saved >= 0 ? saved : 0);
  general_layout->addWidget(theme_combo_);
  auto* hint = new QLabel("Theme changes apply immediately and are saved for the next launch.", general);
  hint->setObjectName("StatusLabel");
  hint->setWordWrap(true);
  general_layout->addWidget(hint);
  general_layout->addStretch(1);
  // Connected after the preselection so that opening the dialog does not rewrite the setting.
  connect(theme_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0) return;
    const QString stored = theme::save_theme_preference(theme_combo_->itemData(index).toString());
    theme::apply_style(qobject_cast<QApplication*>(QCoreApplication::instance()), stored);
  });

  tabs_->addTab(general, "General");
  tabs_->addTab(build_paths_tab(tabs_), "Paths");
  tabs_->addTab(build_about_tab(tabs_), "About");
  layout->addWidget(tabs_, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* close = new QPushButton("Close", this);
  close->setObjectName("PrimaryButton");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  layout->addLayout(buttons);
}

}  // namespace ldv::ui
