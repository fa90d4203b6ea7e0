#include "desktop_app/ui/shell/sidebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop_app/ui/kit/widgets.h"

namespace ldv::ui {
namespace {

const QString MODE_GENERAL = QStringLiteral("general");
const QString MODE_PROJECT = QStringLiteral("project");

QString project_label(const projects::Project& project, const QString& separator) {
  return QString::fromStdString(project.metadata.name) + separator +
         QString::fromStdString(project.model_version());
}

QLabel* make_caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("SidebarSectionLabel");
  return label;
}

}  // namespace

Sidebar::Sidebar(QWidget* parent) : QFrame(parent) {
  setObjectName("Sidebar");
  setFixedWidth(WIDTH);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  layout->addWidget(build_header());
  navigate_caption_ = make_caption("NAVIGATE", this);
  layout->addWidget(navigate_caption_);
  layout->addWidget(build_general_nav());
  workspace_caption_ = make_caption("WORKSPACE", this);
  layout->addWidget(workspace_caption_);
  layout->addWidget(build_workspace_nav());
  layout->addStretch(1);
  layout->addWidget(build_status_row());
  layout->addWidget(build_footer());

  set_current_project(std::nullopt);
  set_mode(MODE_GENERAL);
}

QWidget* Sidebar::build_header() {
  auto* header = new QFrame(this);
  header->setObjectName("SidebarHeader");
  auto* layout = new QVBoxLayout(header);
  layout->setContentsMargins(14, 16, 14, 14);
  layout->setSpacing(0);
  switcher_ = new QPushButton("No project", header);
  switcher_->setObjectName("ProjectSwitcher");
  switcher_->setFixedHeight(54);
  switcher_->setCursor(Qt::PointingHandCursor);
  switcher_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(switcher_, &QPushButton::clicked, this, &Sidebar::open_project_menu);
  layout->addWidget(switcher_);
  return header;
}

QPushButton* Sidebar::make_nav_button(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName("NavItem");
  button->setCheckable(true);
  button->setFixedHeight(40);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QWidget* Sidebar::build_general_nav() {
  general_nav_ = new QWidget(this);
  auto* layout = new QVBoxLayout(general_nav_);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(6);
  manage_button_ = make_nav_button("Manage Projects", general_nav_);
  public_button_ = make_nav_button("Public Projects", general_nav_);
  connect(manage_button_, &QPushButton::clicked, this, &Sidebar::on_manage_clicked);
  connect(public_button_, &QPushButton::clicked, this, &Sidebar::on_public_clicked);
  layout->addWidget(manage_button_);
  layout->addWidget(public_button_);
  return general_nav_;
}

QWidget* Sidebar::build_workspace_nav() {
  workspace_nav_ = new QWidget(this);
  auto* layout = new QVBoxLayout(workspace_nav_);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(6);
  const std::array<QString, NAV_COUNT> texts = {"Keybinds", "Record", "Train", "Inference"};
  for (int index = 0; index < NAV_COUNT; ++index) {
    QPushButton* button = make_nav_button(texts[static_cast<size_t>(index)], workspace_nav_);
    connect(button, &QPushButton::clicked, this, [this, index] { on_nav_clicked(index); });
    nav_buttons_[static_cast<size_t>(index)] = button;
    layout->addWidget(button);
  }
  return workspace_nav_;
}

QWidget* Sidebar::build_status_row() {
  auto* row = new QFrame(this);
  row->setObjectName("SidebarStatusRow");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 8, 16, 8);
  layout->setSpacing(8);
  status_dot_ = new StatusDot("idle", row);
  // Training status lines are long; the row keeps one line and the tooltip has the rest.
  status_text_ = new ElidedLabel("Idle", row);
  status_text_->setObjectName("SidebarStatusText");
  layout->addWidget(status_dot_, 0, Qt::AlignVCenter);
  layout->addWidget(status_text_, 1);
  row->hide();
  status_row_ = row;
  return row;
}

QWidget* Sidebar::build_footer() {
  auto* footer = new QFrame(this);
  footer->setObjectName("SidebarFooter");
  auto* layout = new QVBoxLayout(footer);
  layout->setContentsMargins(8, 14, 8, 18);
  layout->setSpacing(10);

  update_button_ = new QPushButton("Available update", footer);
  update_button_->setObjectName("SidebarUpdateButton");
  update_button_->setFixedHeight(40);
  update_button_->setCursor(Qt::PointingHandCursor);
  update_button_->hide();
  connect(update_button_, &QPushButton::clicked, this, &Sidebar::update_requested);
  layout->addWidget(update_button_);

  // The tooltip lives on the wrapper: a disabled button shows no tooltip of its own.
  publish_wrapper_ = new QWidget(footer);
  auto* wrapper_layout = new QVBoxLayout(publish_wrapper_);
  wrapper_layout->setContentsMargins(0, 0, 0, 0);
  publish_button_ = new QPushButton("Publish", publish_wrapper_);
  publish_button_->setObjectName("SidebarPublishButton");
  publish_button_->setFixedHeight(40);
  publish_button_->setCursor(Qt::PointingHandCursor);
  connect(publish_button_, &QPushButton::clicked, this, &Sidebar::publish_requested);
  wrapper_layout->addWidget(publish_button_);
  publish_wrapper_->hide();
  layout->addWidget(publish_wrapper_);
  publish_spacer_ = new QWidget(footer);
  publish_spacer_->setFixedHeight(8);
  publish_spacer_->hide();
  layout->addWidget(publish_spacer_);

  settings_button_ = new QPushButton("Settings", footer);
  settings_button_->setObjectName("SidebarFooterButton");
  settings_button_->setFixedHeight(42);
  settings_button_->setCursor(Qt::PointingHandCursor);
  connect(settings_button_, &QPushButton::clicked, this, &Sidebar::settings_requested);
  layout->addWidget(settings_button_);

  back_separator_ = make_separator(footer);
  back_separator_->setFixedHeight(1);
  layout->addWidget(back_separator_);
  back_button_ = new QPushButton(QStringLiteral("\u2190 Manage Projects"), footer);
  back_button_->setObjectName("SidebarFooterButton");
  back_button_->setFixedHeight(42);
  back_button_->setCursor(Qt::PointingHandCursor);
  connect(back_button_, &QPushButton::clicked, this, &Sidebar::manage_projects_requested);
  layout->addWidget(back_button_);
  return footer;
}

void Sidebar::set_mode(const QString& mode) {
  if (mode == mode_) return;
  mode_ = mode;
  apply_mode();
}

void Sidebar::apply_mode() {
  const bool general = mode_ != MODE_PROJECT;
  navigate_caption_->setVisible(general);
  general_nav_->setVisible(general);
  public_button_->setVisible(public_catalog_available_);
  workspace_caption_->setVisible(!general);
  workspace_nav_->setVisible(!general);
  back_separator_->setVisible(!general);
  back_button_->setVisible(!general);
}

void Sidebar::set_public_catalog_available(bool available) {
  public_catalog_available_ = available;
  public_button_->setVisible(available);
}

void Sidebar::set_active_nav(int index) {
  for (int i = 0; i < NAV_COUNT; ++i) {
    QPushButton* button = nav_buttons_[static_cast<size_t>(i)];
    const QSignalBlocker blocker(button);
    button->setChecked(i == index);
  }
}

void Sidebar::set_general_active(const QString& which) {
  const QSignalBlocker manage_blocker(manage_button_);
  const QSignalBlocker public_blocker(public_button_);
  manage_button_->setChecked(which == QLatin1String("manage"));
  public_button_->setChecked(which == QLatin1String("public"));
}

void Sidebar::set_publish_state(bool visible, const QString& mode, bool enabled, const QString& tooltip) {
  publish_wrapper_->setVisible(visible);
  publish_spacer_->setVisible(visible);
  publish_button_->setEnabled(enabled);
  publish_button_->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  publish_button_->setText(mode == QLatin1String("update") ? "Update" : "Publish");
  publish_wrapper_->setToolTip(tooltip);
}

void Sidebar::set_update_available(bool visible) { update_button_->setVisible(visible); }

bool Sidebar::inference_only() const {
  return current_project_.has_value() && current_project_->is_inference_only();
}

void Sidebar::set_current_project(const std::optional<projects::Project>& project) {
  current_project_ = project;
  if (!project) {
    switcher_->setText("No project");
    switcher_->setToolTip(QString());
    set_active_nav(-1);
    for (QPushButton* button : nav_buttons_) {
      button->setVisible(true);
      button->setEnabled(false);
    }
    return;
  }
  const QString label = project_label(*project, QStringLiteral("  "));
  switcher_->setText(label);
  switcher_->setToolTip(label);
  const bool only_inference = project->is_inference_only();
  for (int i = 0; i < NAV_COUNT; ++i) {
    QPushButton* button = nav_buttons_[static_cast<size_t>(i)];
    const bool shown = !only_inference || i == INFERENCE_NAV_INDEX;
    button->setVisible(shown);
    button->setEnabled(shown);
  }
  if (only_inference) set_active_nav(INFERENCE_NAV_INDEX);
}

void Sidebar::set_projects(const std::vector<projects::Project>& projects) { projects_ = projects; }

void Sidebar::set_status(const QString& state, const QString& message) {
  if (state == QLatin1String("idle")) {
    status_row_->hide();
    return;
  }
  status_dot_->set_state(state);
  status_text_->set_text(message);
  status_row_->show();
}

void Sidebar::on_nav_clicked(int index) {
  if (inference_only()) {
    // Qt already toggled the button; put the single page's button back.
    set_active_nav(INFERENCE_NAV_INDEX);
    return;
  }
  set_active_nav(index);
  emit nav_selected(index);
}

void Sidebar::on_manage_clicked() {
  set_general_active("manage");
  emit manage_projects_requested();
}

void Sidebar::on_public_clicked() {
  set_general_active("public");
  emit public_projects_requested();
}

QMenu* Sidebar::build_project_menu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName("ProjectMenu");
  menu->setMinimumWidth(switcher_->width());
  if (projects_.empty()) {
    QAction* empty = menu->addAction("No projects available");
    empty->setEnabled(false);
  } else {
    for (const projects::Project& project : projects_) {
      QAction* action = menu->addAction(project_label(project, QStringLiteral("  \u00B7  ")));
      connect(action, &QAction::triggered, this, [this, project] { emit project_switch_requested(project); });
    }
  }
  menu->addSeparator();
  QAction* create = menu->addAction(QStringLiteral("+  New project"));
  connect(create, &QAction::triggered, this, &Sidebar::create_project_requested);
  return menu;
}

void Sidebar::open_project_menu() {
  QMenu* menu = build_project_menu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(switcher_->mapToGlobal(switcher_->rect().bottomLeft()));
}

}  // namespace ldv::ui
