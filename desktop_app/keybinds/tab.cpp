#include "desktop_app/keybinds/tab.h"

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "desktop_app/keybinds/dialogs.h"
#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/utils/formatting.h"
#include "desktop_app/utils/keys.h"
#include "recorder/keybinds_io.h"
#include "recorder/metadata.h"

namespace ldv::keybinds {
namespace {

using recorder::KeyBinding;
using recorder::KeyType;

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool section_has(const recorder::KeybindSection& section, KeyType type) {
  for (const KeyBinding& key : section.keys) {
    if (key.type == type) return true;
  }
  return false;
}

// The small "Add Mouse Button" form: which button, and its name.
class MouseButtonDialog : public QDialog {
 public:
  MouseButtonDialog(QWidget* parent, const QString& default_name) : QDialog(parent), default_name_(default_name) {
    setObjectName("MouseButtonDialog");
    setWindowTitle("Add Mouse Button");
    setAccessibleName("Add Mouse Button");
    setModal(true);
    setMinimumSize(420, 280);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    auto* title = new QLabel("Add Mouse Button", this);
    title->setObjectName("DialogTitle");
    layout->addWidget(title);
    layout->addWidget(new ui::FormLabel("Select mouse button:", this));
    buttons_ = new QComboBox(this);
    buttons_->addItems({"left", "right", "middle"});
    buttons_->setAccessibleName("Mouse button");
    layout->addWidget(buttons_);
    layout->addWidget(new ui::FormLabel("Name", this));
    name_ = new QLineEdit(this);
    name_->setPlaceholderText(default_name);
    name_->setAccessibleName("Name");
    layout->addWidget(name_);
    layout->addStretch(1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* cancel = ui::make_button("Cancel", "SecondaryButton", this);
    auto* add = ui::make_button("Add Button", "PrimaryButton", this);
    add->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(add, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(cancel);
    row->addWidget(add);
    layout->addLayout(row);
  }
  QString button() const { return buttons_->currentText(); }
  QString name() const {
    const QString text = name_->text().trimmed();
    return text.isEmpty() ? default_name_ : text;
  }

 private:
  QString default_name_;
  QComboBox* buttons_;
  QLineEdit* name_;
};

}  // namespace

KeybindsTab::KeybindsTab(const projects::Project& project, QWidget* parent)
    : ui::WorkspaceTab(parent), project_(project) {
  setObjectName("KeybindsTab");
  try {
    keybinds_ = recorder::load_keybinds_json(keybinds_path(), /*allow_empty=*/true);
  } catch (const std::exception&) {
    // A missing or unreadable file starts the editor from the empty default.
    keybinds_ = recorder::default_keybinds();
  }
  autosave_ = new QTimer(this);
  autosave_->setSingleShot(true);
  autosave_->setInterval(AUTOSAVE_DELAY_MS);
  connect(autosave_, &QTimer::timeout, this, &KeybindsTab::autosave);
  build_ui();
  status_->setText("File: " + qs(formatting::relative_to_project(project_, keybinds_path())));
  refill_sections(keybinds_.empty() ? -1 : 0);
}

std::filesystem::path KeybindsTab::keybinds_path() const { return project_.root / recorder::KEYBINDS_FILENAME; }

void KeybindsTab::build_ui() {
  QVBoxLayout* layout = ui::make_scroll_page(this, 14);
  QWidget* page = layout->parentWidget();

  auto* header = new QHBoxLayout();
  auto* title = new QLabel("Keybinds", page);
  title->setObjectName("PageTitle");
  header->addWidget(title);
  header->addStretch(1);
  auto* file_button = new QToolButton(page);
  file_button->setObjectName("OverflowButton");
  file_button->setText(QStringLiteral("\u22ef"));
  file_button->setToolTip("File actions");
  file_button->setAccessibleName("File actions");
  file_button->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(file_button);
  menu->addAction(QStringLiteral("Load JSON\u2026"), this, &KeybindsTab::load_json);
  menu->addAction("Save JSON", this, &KeybindsTab::save_json);
  file_button->setMenu(menu);
  header->addWidget(file_button);
  layout->addLayout(header);

  status_ = new QLabel(page);
  status_->setObjectName("StatusLabel");
  status_->setAccessibleDescription("Keybinds status");
  status_->setWordWrap(true);
  layout->addWidget(status_);
  warning_ = new QLabel(page);
  warning_->setObjectName("WarningLabel");
  warning_->setStyleSheet("color: #e0a000;");
  warning_->setWordWrap(true);
  warning_->setAccessibleDescription("Platform warning");
  warning_->hide();
  layout->addWidget(warning_);

  auto* columns = new QHBoxLayout();
  columns->setSpacing(18);

  // Left: the sections.
  auto* left = new QWidget(page);
  left->setFixedWidth(280);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->setSpacing(10);
  left_layout->addWidget(new ui::SectionTitle("Sections", left));
  auto* sections_card = new ui::Card(14, 10, left);
  sections_ = new QListWidget(sections_card);
  sections_->setObjectName("SectionList");
  sections_->setAccessibleName("Sections");
  sections_->setMinimumWidth(220);
  sections_->setMinimumHeight(260);
  sections_->setToolTip(
      "Tick a section to mark its actions as currently available to the model.\n"
      "Untick to indicate the corresponding ability is not yet unlocked in-game.");
  sections_card->content_layout()->addWidget(sections_);
  auto* section_buttons = new QHBoxLayout();
  auto* add_section_button = ui::make_button("+ Add Section", "PrimaryButton", sections_card);
  auto* remove_section_button = ui::make_button("Remove", "DangerButton", sections_card);
  section_buttons->addWidget(add_section_button, 1);
  section_buttons->addWidget(remove_section_button);
  section_actions_ << remove_section_button;
  sections_card->content_layout()->addLayout(section_buttons);
  left_layout->addWidget(sections_card, 1);
  columns->addWidget(left);

  // Right: the keys of the selected section.
  auto* right = new QWidget(page);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  right_layout->setSpacing(10);
  right_layout->addWidget(new ui::SectionTitle("Keys in section", right));
  auto* keys_card = new ui::Card(14, 10, right);
  section_name_ = new QLineEdit(keys_card);
  section_name_->setPlaceholderText(QStringLiteral("Enter section name\u2026"));
  section_name_->setAccessibleName("Section name");
  keys_card->content_layout()->addWidget(ui::form_row("Section name", section_name_, keys_card));

  keys_ = new QTableWidget(0, 3, keys_card);
  keys_->setObjectName("KeyTable");
  keys_->setAccessibleName("Keys");
  keys_->setHorizontalHeaderLabels({"Name", "Type", "Value"});
  keys_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  keys_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  keys_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  keys_->verticalHeader()->setVisible(false);
  keys_->setSelectionBehavior(QAbstractItemView::SelectRows);
  keys_->setSelectionMode(QAbstractItemView::SingleSelection);
  keys_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                         QAbstractItemView::SelectedClicked);
  keys_->setAlternatingRowColors(true);
  keys_->setMinimumHeight(260);
  keys_card->content_layout()->addWidget(keys_, 1);

  auto* add_row = new QHBoxLayout();
  add_row->setSpacing(6);
  add_row->addWidget(new ui::FormLabel("Add new key", keys_card));
  struct AddButton {
    const char* icon;
    const char* tooltip;
    void (KeybindsTab::*slot)();
  };
  const AddButton add_buttons[] = {
      {"\u2328", "Add a keyboard key", &KeybindsTab::add_keyboard_key},
      {"\U0001F5B1", "Add a mouse button", &KeybindsTab::add_mouse_key},
      {"\u2194", "Track mouse dx/dy delta", &KeybindsTab::add_mouse_delta},
      {"\U0001F579", "Track a gamepad stick as x/y values", &KeybindsTab::add_stick_delta},
      {"\U0001F3AE", "Add a gamepad button", &KeybindsTab::add_gamepad_button},
  };
  for (const AddButton& spec : add_buttons) {
    auto* button = new QToolButton(keys_card);
    button->setObjectName("AddKeyButton");
    button->setText(QString::fromUtf8(spec.icon));
    button->setToolTip(spec.tooltip);
    button->setAccessibleName(spec.tooltip);
    button->setMinimumSize(40, 36);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QToolButton::clicked, this, spec.slot);
    add_row->addWidget(button);
    section_actions_ << button;
  }
  add_row->addStretch(1);
  keys_card->content_layout()->addLayout(add_row);

  auto* key_buttons = new QHBoxLayout();
  auto* recapture = ui::make_button("Re-capture selected", "SecondaryButton", keys_card);
  recapture->setToolTip("Capture again for the selected keyboard or gamepad row");
  auto* remove_key = ui::make_button("Remove selected", "DangerButton", keys_card);
  remove_key->setToolTip("Remove the selected key from this section");
  key_buttons->addStretch(1);
  key_buttons->addWidget(recapture);
  key_buttons->addWidget(remove_key);
  key_actions_ << recapture << remove_key;
  connect(keys_, &QTableWidget::itemSelectionChanged, this, &KeybindsTab::update_actions);
  keys_card->content_layout()->addLayout(key_buttons);
  right_layout->addWidget(keys_card, 1);
  columns->addWidget(right, 1);
  layout->addLayout(columns, 1);

  connect(add_section_button, &QPushButton::clicked, this, &KeybindsTab::add_section);
  connect(remove_section_button, &QPushButton::clicked, this, &KeybindsTab::remove_section);
  connect(recapture, &QPushButton::clicked, this, &KeybindsTab::recapture_selected);
  connect(remove_key, &QPushButton::clicked, this, &KeybindsTab::remove_selected_key);

  connect(sections_, &QListWidget::currentRowChanged, this, [this](int) {
    if (!filling_) fill_keys();
  });
  connect(sections_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (filling_) return;
    const int row = sections_->row(item);
    if (row < 0 || row >= static_cast<int>(keybinds_.size())) return;
    const bool enabled = item->checkState() == Qt::Checked;
    if (keybinds_[row].enabled == enabled) return;
    keybinds_[row].enabled = enabled;
    filling_ = true;
    item->setToolTip(enabled ? "Available: the model may use this section."
                             : "Disabled: actions from this section will not be performed.");
    filling_ = false;
    mark_modified(QString("'%1' %2.").arg(section_display(row), enabled ? "enabled" : "disabled"));
  });
  connect(section_name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    const int row = current_section();
    if (row < 0) return;
    keybinds_[row].section_name = text.trimmed().toStdString();
    filling_ = true;
    sections_->item(row)->setText(section_display(row));
    filling_ = false;
    mark_modified("section name.");
  });
  connect(keys_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (filling_ || item->column() != 0) return;
    const int section = current_section();
    const int row = item->row();
    if (section < 0 || row < 0 || row >= static_cast<int>(keybinds_[section].keys.size())) return;
    QString name = item->text().trimmed();
    if (name.isEmpty()) name = qs(keys::default_keybind_key_name(row));
    if (name != item->text()) {
      filling_ = true;
      item->setText(name);
      filling_ = false;
    }
    keybinds_[section].keys[row].name = name.toStdString();
    mark_modified(QString("renamed key in %1.").arg(section_display(section)));
  });
}

int KeybindsTab::current_section() const {
  const int row = sections_->currentRow();
  return row >= 0 && row < static_cast<int>(keybinds_.size()) ? row : -1;
}

QString KeybindsTab::section_display(int index) const {
  const QString name = qs(keybinds_[index].section_name);
  return name.isEmpty() ? QStringLiteral("Untitled") : name;
}

void KeybindsTab::refill_sections(int row) {
  filling_ = true;
  sections_->clear();
  for (int i = 0; i < static_cast<int>(keybinds_.size()); ++i) {
    auto* item = new QListWidgetItem(section_display(i));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(keybinds_[i].enabled ? Qt::Checked : Qt::Unchecked);
    item->setToolTip(keybinds_[i].enabled ? "Available: the model may use this section."
                                          : "Disabled: actions from this section will not be performed.");
    sections_->addItem(item);
  }
  const int count = static_cast<int>(keybinds_.size());
  if (count > 0) sections_->setCurrentRow(std::clamp(row, 0, count - 1));
  filling_ = false;
  fill_keys();
  update_platform_warning();
}

void KeybindsTab::fill_keys() {
  const int section = current_section();
  filling_ = true;
  section_name_->setEnabled(section >= 0);
  section_name_->setText(section >= 0 ? qs(keybinds_[section].section_name) : QString());
  keys_->setRowCount(0);
  if (section >= 0) {
    auto& keys = keybinds_[section].keys;
    keys_->setRowCount(static_cast<int>(keys.size()));
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
      keys[i].name = keys::keybind_key_name(keys[i], i);
      auto* name = new QTableWidgetItem(qs(keys[i].name));
      auto* type = new QTableWidgetItem(qs(std::string(recorder::key_type_name(keys[i].type))));
      auto* value = new QTableWidgetItem(qs(keys::keybind_key_label(keys[i])));
      type->setFlags(type->flags() & ~Qt::ItemIsEditable);
      value->setFlags(value->flags() & ~Qt::ItemIsEditable);
      keys_->setItem(i, 0, name);
      keys_->setItem(i, 1, type);
      keys_->setItem(i, 2, value);
    }
  }
  filling_ = false;
  update_actions();
}

void KeybindsTab::update_actions() {
  const bool section = current_section() >= 0;
  for (QWidget* widget : section_actions_) widget->setEnabled(section);
  const bool key = section && !keys_->selectedItems().isEmpty();
  for (QWidget* widget : key_actions_) widget->setEnabled(key);
}

void KeybindsTab::update_platform_warning() {
  try {
    const auto [translated, unresolved] = recorder::normalize_keybinds_to_current_platform(keybinds_, true);
    if (unresolved.empty()) {
      warning_->hide();
      return;
    }
    QStringList names;
    for (const auto& [section, key] : unresolved) names << qs(section) + " / " + qs(key);
    warning_->setText(QString("\u26a0 %1 keybind(s) could not be mapped to this platform: %2. Select each one and use "
                              "\u201cRe-capture selected\u201d to fix it.")
                          .arg(unresolved.size())
                          .arg(names.join(", ")));
    warning_->show();
  } catch (const std::exception&) {
    warning_->hide();
  }
}

void KeybindsTab::mark_modified(const QString& what) {
  status_->setText("Modified (unsaved): " + what);
  autosave_->start();
}

void KeybindsTab::autosave() {
  try {
    recorder::save_keybinds_json(keybinds_path(), keybinds_, /*allow_empty=*/true);
  } catch (const std::exception&) {
    // An edit in progress (an empty or duplicate name) is not an error to show; the file keeps
    // its last valid content and the next edit tries again.
    return;
  }
  const QString shown = qs(formatting::relative_to_project(project_, keybinds_path()));
  status_->setText("Autosaved  -  " + shown);
  emit keybinds_saved(qs(keybinds_path().string()));
}

recorder::KeybindList KeybindsTab::save_current() {
  autosave_->stop();
  const std::filesystem::path path = keybinds_path();
  recorder::save_keybinds_json(path, keybinds_, /*allow_empty=*/true);
  keybinds_ = recorder::load_keybinds_json(path, /*allow_empty=*/true);
  refill_sections(sections_->currentRow());
  status_->setText("Saved  -  " + qs(formatting::relative_to_project(project_, path)));
  emit keybinds_saved(qs(path.string()));
  return recorder::clone_keybinds(keybinds_, /*allow_empty=*/true);
}

recorder::KeybindList KeybindsTab::current_keybinds() const {
  return recorder::clone_keybinds(keybinds_, /*allow_empty=*/true);
}

void KeybindsTab::add_section() {
  QSet<QString> used;
  for (const auto& section : keybinds_) used.insert(qs(section.section_name));
  QString name = "New Section";
  for (int n = 2; used.contains(name); ++n) name = QString("New Section %1").arg(n);
  recorder::KeybindSection section;
  section.section_name = name.toStdString();
  keybinds_.push_back(std::move(section));
  refill_sections(static_cast<int>(keybinds_.size()) - 1);
  mark_modified("added section.");
}

void KeybindsTab::remove_section() {
  const int row = current_section();
  if (row < 0) return;
  keybinds_.erase(keybinds_.begin() + row);
  refill_sections(row);
  mark_modified("removed section.");
}

std::string KeybindsTab::next_key_name(int section) const {
  QSet<QString> used;
  const auto& keys = keybinds_[section].keys;
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) used.insert(qs(keys::keybind_key_name(keys[i], i)));
  for (int n = static_cast<int>(keys.size()) + 1;; ++n) {
    const std::string name = keys::default_keybind_key_name(n - 1);
    if (!used.contains(qs(name))) return name;
  }
}

bool KeybindsTab::refuse_binary_key(int section) {
  if (section_has(keybinds_[section], KeyType::mouse_delta)) {
    ui::show_warning(this, "Invalid Section", "A mouse_delta section cannot contain keyboard or mouse keys.");
    return true;
  }
  if (section_has(keybinds_[section], KeyType::stick_delta)) {
    ui::show_warning(this, "Invalid Section", "A stick_delta section cannot contain keyboard, mouse, or gamepad keys.");
    return true;
  }
  return false;
}

void KeybindsTab::append_key(int section, KeyBinding key) {
  keybinds_[section].keys.push_back(std::move(key));
  fill_keys();
  keys_->selectRow(keys_->rowCount() - 1);
  update_platform_warning();
  mark_modified(QString("added key in %1.").arg(section_display(section)));
}

namespace {
// Adding a key needs a section to put it in.
int require_section(QWidget* parent, int section) {
  if (section < 0) ui::show_information(parent, "No Section Selected", "Add or select a section first.");
  return section;
}
}  // namespace

void KeybindsTab::add_keyboard_key() {
  const int section = require_section(this, current_section());
  if (section < 0 || refuse_binary_key(section)) return;
  const auto code = KeyCaptureDialog::capture(this);
  if (!code) return;
  const auto name = KeyNameDialog::get_name(this, "Name Keyboard Key", qs(next_key_name(section)),
                                            qs(keys::key_label(*code)));
  if (!name) return;
  KeyBinding key;
  key.name = name->toStdString();
  key.type = KeyType::keyboard;
  key.code = *code;
  append_key(section, std::move(key));
}

void KeybindsTab::add_mouse_key() {
  const int section = require_section(this, current_section());
  if (section < 0 || refuse_binary_key(section)) return;
  MouseButtonDialog dialog(this, qs(next_key_name(section)));
  if (dialog.exec() != QDialog::Accepted) return;
  KeyBinding key;
  key.name = dialog.name().toStdString();
  key.type = KeyType::mouse;
  key.button = dialog.button().toStdString();
  append_key(section, std::move(key));
}

void KeybindsTab::add_gamepad_button() {
  const int section = require_section(this, current_section());
  if (section < 0 || refuse_binary_key(section)) return;
  const auto button = GamepadButtonCaptureDialog::capture(this, 0);
  if (!button) return;
  const auto name = KeyNameDialog::get_name(this, "Name Gamepad Button", qs(next_key_name(section)),
                                            QString("button %1").arg(*button));
  if (!name) return;
  KeyBinding key;
  key.name = name->toStdString();
  key.type = KeyType::gamepad_button;
  key.gamepad_button = *button;
  append_key(section, std::move(key));
}

void KeybindsTab::add_mouse_delta() {
  const int section = require_section(this, current_section());
  if (section < 0) return;
  if (!keybinds_[section].keys.empty()) {
    ui::show_warning(this, "Invalid Section", "Mouse delta must be the only tracked key in its section.");
    return;
  }
  const auto name =
      KeyNameDialog::get_name(this, "Name Mouse Delta", qs(next_key_name(section)), "Mouse movement delta");
  if (!name) return;
  KeyBinding key;
  key.name = name->toStdString();
  key.type = KeyType::mouse_delta;
  append_key(section, std::move(key));
}

void KeybindsTab::add_stick_delta() {
  const int section = require_section(this, current_section());
  if (section < 0) return;
  if (!keybinds_[section].keys.empty()) {
    ui::show_warning(this, "Invalid Section", "Stick delta must be the only tracked key in its section.");
    return;
  }
  bool ok = false;
  const QString side = QInputDialog::getItem(this, "Stick Side", "Which stick?", {"right", "left"}, 0, false, &ok);
  if (!ok) return;
  const auto name = KeyNameDialog::get_name(this, "Name Stick Delta", qs(next_key_name(section)), side + " stick");
  if (!name) return;
  KeyBinding key;
  key.name = name->toStdString();
  key.type = KeyType::stick_delta;
  key.stick = side.toStdString();
  append_key(section, std::move(key));
}

void KeybindsTab::recapture_selected() {
  const int section = current_section();
  const int row = keys_->currentRow();
  KeyBinding* key = nullptr;
  if (section >= 0 && row >= 0 && row < static_cast<int>(keybinds_[section].keys.size())) {
    key = &keybinds_[section].keys[row];
  }
  if (!key || (key->type != KeyType::keyboard && key->type != KeyType::gamepad_button)) {
    ui::show_information(this, "Cannot Re-capture", "Select a keyboard or gamepad button row first.");
    return;
  }
  if (key->type == KeyType::keyboard) {
    const auto code = KeyCaptureDialog::capture(this);
    if (!code) return;
    keybinds_[section].keys[row].code = *code;
  } else {
    const auto button = GamepadButtonCaptureDialog::capture(this, 0);
    if (!button) return;
    keybinds_[section].keys[row].gamepad_button = *button;
  }
  fill_keys();
  keys_->selectRow(row);
  update_platform_warning();
  mark_modified(QString("re-captured key in %1.").arg(section_display(section)));
}

void KeybindsTab::remove_selected_key() {
  const int section = current_section();
  const int row = keys_->currentRow();
  if (section < 0 || row < 0 || row >= static_cast<int>(keybinds_[section].keys.size())) return;
  keybinds_[section].keys.erase(keybinds_[section].keys.begin() + row);
  fill_keys();
  update_platform_warning();
  mark_modified(QString("removed key in %1.").arg(section_display(section)));
}

void KeybindsTab::load_json() {
  const QString path = QFileDialog::getOpenFileName(this, "Load Keybind JSON", qs(project_.root.string()),
                                                    "JSON Files (*.json)");
  if (path.isEmpty()) return;
  load_json_from(std::filesystem::path(path.toStdString()));
}

void KeybindsTab::load_json_from(const std::filesystem::path& path) {
  try {
    keybinds_ = recorder::load_keybinds_json(path, /*allow_empty=*/true);
  } catch (const std::exception& error) {
    ui::show_critical(this, "Load Failed", QString::fromUtf8(error.what()));
    return;
  }
  refill_sections(0);
  status_->setText(QString("Loaded  \u2014  %1").arg(qs(path.string())));
}

void KeybindsTab::save_json() {
  try {
    save_current();
  } catch (const std::exception& error) {
    ui::show_critical(this, "Save Failed", QString::fromUtf8(error.what()));
  }
}

}  // namespace ldv::keybinds
