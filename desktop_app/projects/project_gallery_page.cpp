#include "desktop_app/projects/project_gallery_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <exception>

#include "desktop_app/projects/create_project_dialog.h"
#include "desktop_app/projects/project_card.h"
#include "desktop_app/ui/kit/flow_layout.h"
#include "desktop_app/ui/shell/message_box.h"

namespace ldv::ui {
namespace {

const QString TAB_OWN = QStringLiteral("own");
const QString TAB_IMPORTED = QStringLiteral("imported");

QPushButton* make_button(const QString& text, const char* object_name, int height, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(object_name);
  button->setFixedHeight(height);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

bool matches(const projects::Project& project, const QString& search) {
  if (search.isEmpty()) return true;
  return QString::fromStdString(project.metadata.name).toLower().contains(search) ||
         QString::fromStdString(project.model_version()).toLower().contains(search);
}

QList<ProjectCard*> cards_in(const FlowLayout* layout) {
  QList<ProjectCard*> cards;
  for (int i = 0; i < layout->count(); ++i) {
    if (auto* card = qobject_cast<ProjectCard*>(layout->itemAt(i)->widget())) cards.append(card);
  }
  return cards;
}

}  // namespace

ProjectGalleryPage::ProjectGalleryPage(std::filesystem::path projects_root, QWidget* parent)
    : QWidget(parent), projects_root_(std::move(projects_root)) {
  setObjectName("ProjectGalleryPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 28, 32, 22);
  layout->setSpacing(18);
  layout->addWidget(build_header());
  layout->addWidget(build_tabs());
  // Either the empty state or the card area is shown; each takes the remaining height.
  layout->addWidget(build_empty_state(), 1);
  layout->addWidget(build_card_area(), 1);
  refresh_projects();
}

QWidget* ProjectGalleryPage::build_header() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* title = new QLabel("Projects", header);
  title->setObjectName("PageTitle");
  row->addWidget(title);
  row->addStretch(1);
  search_ = new QLineEdit(header);
  search_->setObjectName("SearchField");
  search_->setPlaceholderText(QStringLiteral("Search projects\u2026"));
  search_->setFixedWidth(240);
  search_->setClearButtonEnabled(true);
  row->addWidget(search_);
  refresh_button_ = make_button("Refresh", "SecondaryButton", 42, header);
  row->addWidget(refresh_button_);
  new_button_ = make_button(QStringLiteral("+  New Project"), "PrimaryButton", 42, header);
  row->addWidget(new_button_);

  connect(search_, &QLineEdit::textChanged, this, &ProjectGalleryPage::on_search_changed);
  connect(refresh_button_, &QPushButton::clicked, this, &ProjectGalleryPage::refresh_projects);
  connect(new_button_, &QPushButton::clicked, this, &ProjectGalleryPage::create_project);
  return header;
}

QWidget* ProjectGalleryPage::build_tabs() {
  auto* tabs = new QWidget(this);
  auto* row = new QHBoxLayout(tabs);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  own_tab_ = make_button("Own Projects", "GalleryTabButton", 36, tabs);
  imported_tab_ = make_button("Imported Projects", "GalleryTabButton", 36, tabs);
  for (QPushButton* button : {own_tab_, imported_tab_}) {
    button->setCheckable(true);
    row->addWidget(button);
  }
  own_tab_->setChecked(true);
  row->addStretch(1);
  connect(own_tab_, &QPushButton::clicked, this, [this] { set_active_tab(TAB_OWN); });
  connect(imported_tab_, &QPushButton::clicked, this, [this] { set_active_tab(TAB_IMPORTED); });
  return tabs;
}

QWidget* ProjectGalleryPage::build_empty_state() {
  empty_state_ = new QWidget(this);
  empty_state_->setObjectName("EmptyState");
  auto* layout = new QVBoxLayout(empty_state_);
  layout->setContentsMargins(20, 60, 20, 20);
  layout->setSpacing(12);
  empty_title_ = new QLabel(empty_state_);
  empty_title_->setObjectName("EmptyTitle");
  empty_title_->setAlignment(Qt::AlignCenter);
  empty_subtitle_ = new QLabel(empty_state_);
  empty_subtitle_->setObjectName("EmptySubtitle");
  empty_subtitle_->setAlignment(Qt::AlignCenter);
  empty_subtitle_->setWordWrap(true);
  empty_create_ = make_button(QStringLiteral("+  Create Project"), "PrimaryButton", 42, empty_state_);
  connect(empty_create_, &QPushButton::clicked, this, &ProjectGalleryPage::create_project);
  layout->addWidget(empty_title_);
  layout->addWidget(empty_subtitle_);
  layout->addSpacing(6);
  layout->addWidget(empty_create_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  empty_state_->hide();
  return empty_state_;
}

QScrollArea* ProjectGalleryPage::build_card_area() {
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("PageScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* content = new QWidget(scroll_);
  content->setObjectName("PageScrollContent");
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(24);

  auto make_section = [content](const QString& caption, FlowLayout*& flow) {
    auto* section = new QWidget(content);
    auto* section_layout = new QVBoxLayout(section);
    section_layout->setContentsMargins(0, 0, 0, 0);
    section_layout->setSpacing(12);
    auto* label = new QLabel(caption, section);
    label->setObjectName("GallerySectionLabel");
    label->hide();
    section_layout->addWidget(label);
    auto* grid = new QWidget(section);
    flow = new FlowLayout(grid, 0, 16, 16);
    section_layout->addWidget(grid);
    return section;
  };
  own_section_ = make_section("My Projects", own_flow_);
  imported_section_ = make_section("Imported", imported_flow_);
  layout->addWidget(own_section_);
  layout->addWidget(imported_section_);
  layout->addStretch(1);
  scroll_->setWidget(content);
  return scroll_;
}

QList<ProjectCard*> ProjectGalleryPage::own_cards() const { return cards_in(own_flow_); }
QList<ProjectCard*> ProjectGalleryPage::imported_cards() const { return cards_in(imported_flow_); }

void ProjectGalleryPage::refresh_projects() {
  try {
    projects_ = projects::list_projects(projects_root_);
  } catch (const std::exception& error) {
    show_critical(this, "Could Not List Projects", QString::fromUtf8(error.what()));
    projects_.clear();
  }
  render();
  emit projects_changed();
}

void ProjectGalleryPage::set_active_tab(const QString& tab) {
  own_tab_->setChecked(tab == TAB_OWN);
  imported_tab_->setChecked(tab == TAB_IMPORTED);
  if (tab == active_tab_) return;
  active_tab_ = tab;
  render();
}

void ProjectGalleryPage::on_search_changed(const QString& text) {
  search_text_ = text.trimmed().toLower();
  render();
}

void ProjectGalleryPage::clear_cards() {
  for (FlowLayout* flow : {own_flow_, imported_flow_}) {
    while (QLayoutItem* item = flow->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        widget->hide();
        widget->deleteLater();
      }
      delete item;
    }
  }
}

void ProjectGalleryPage::render() {
  clear_cards();

  int own_total = 0;
  int imported_total = 0;
  std::vector<const projects::Project*> own_shown;
  std::vector<const projects::Project*> imported_shown;
  for (const projects::Project& project : projects_) {
    const bool imported = is_imported_project(project);
    (imported ? imported_total : own_total) += 1;
    if (!matches(project, search_text_)) continue;
    (imported ? imported_shown : own_shown).push_back(&project);
  }

  own_tab_->setText(QStringLiteral("Own Projects (%1)").arg(own_shown.size()));
  imported_tab_->setText(QStringLiteral("Imported Projects (%1)").arg(imported_shown.size()));

  auto add_cards = [this](const std::vector<const projects::Project*>& shown, FlowLayout* flow) {
    for (const projects::Project* project : shown) {
      auto* card = new ProjectCard(*project, flow->parentWidget());
      connect(card, &ProjectCard::open_requested, this, &ProjectGalleryPage::open_project_requested);
      connect(card, &ProjectCard::delete_requested, this, &ProjectGalleryPage::delete_project);
      flow->addWidget(card);
    }
  };
  add_cards(own_shown, own_flow_);
  add_cards(imported_shown, imported_flow_);

  const bool own = active_tab_ == TAB_OWN;
  const int total = own ? own_total : imported_total;
  const int shown = static_cast<int>(own ? own_shown.size() : imported_shown.size());
  own_section_->setVisible(own);
  imported_section_->setVisible(!own);

  if (shown > 0) {
    scroll_->show();
    empty_state_->hide();
    return;
  }
  if (!search_text_.isEmpty() && total > 0) {
    empty_title_->setText(own ? "No matching own projects" : "No matching imported projects");
    empty_subtitle_->setText("Try a different search.");
    empty_create_->hide();
  } else if (own) {
    empty_title_->setText("No own projects yet");
    empty_subtitle_->setText("Create a project to start recording datasets and training models.");
    empty_create_->setVisible(search_text_.isEmpty());
  } else {
    empty_title_->setText("No imported projects yet");
    empty_subtitle_->setText("Projects imported from the public catalog will appear here.");
    empty_create_->hide();
  }
  scroll_->hide();
  empty_state_->show();
}

std::optional<NewProjectChoice> ProjectGalleryPage::ask_new_project() {
  CreateProjectDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return NewProjectChoice{dialog.project_name(), dialog.model_version()};
}

void ProjectGalleryPage::create_project() {
  const std::optional<NewProjectChoice> choice = ask_new_project();
  if (!choice) return;
  try {
    const projects::Project project = projects::create_project(
        projects_root_, choice->name.toStdString(), choice->model_version.toStdString());
    refresh_projects();
    emit open_project_requested(project);
  } catch (const std::exception& error) {
    show_critical(this, "Create Project Failed", QString::fromUtf8(error.what()));
  }
}

void ProjectGalleryPage::delete_project(const projects::Project& project) {
  const QString name = QString::fromStdString(project.metadata.name);
  const QString question = is_imported_project(project)
                               ? QStringLiteral("Remove imported project '%1'?").arg(name)
                               : QStringLiteral("Delete project '%1' and all of its datasets and trained models?")
                                     .arg(name);
  if (!ask_yes_no(this, "Delete Project", question)) return;
  try {
    projects::delete_project(projects_root_, project);
    refresh_projects();
  } catch (const std::exception& error) {
    show_critical(this, "Delete Project Failed", QString::fromUtf8(error.what()));
  }
}

}  // namespace ldv::ui
