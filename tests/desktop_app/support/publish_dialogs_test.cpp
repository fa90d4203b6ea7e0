// The publishing dialogs and the description editor, offscreen.
#include "desktop_app/ui/dialogs/publish_dialogs.h"

#include <QComboBox>
#include <QApplication>
#include <QGuiApplication>
#include <QThread>
#include <cstdlib>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/desktop_app/support/widget_shot.h"

#include "desktop_app/theme.h"
#include "desktop_app/ui/kit/rich_text_editor.h"

namespace ldv::ui {
namespace {

projects::Project project_named(const std::string& name, std::optional<Json> record = std::nullopt) {
  projects::Project project;
  project.root = "/nonexistent/" + name;
  project.metadata.name = name;
  project.metadata.slug = name;
  project.metadata.published_to = std::move(record);
  return project;
}

const nlohmann::json SCHEMA = nlohmann::json::parse(R"({"metadata_fields": [
  {"name": "game", "label": "Game", "type": "select", "required": true,
   "choices": [{"label": "Kart Racer", "value": "kart-racer"}, {"label": "Arena", "value": "arena"}]},
  {"name": "tagline", "max_length": 12, "placeholder": "short", "hint": "Shown under the title."},
  {"name": "category", "label": "Category", "type": "select", "choices": []}
]})");

TEST(PublishDialogTest, LayoutTextsAndExtraFields) {
  PublishDialog dialog(project_named("Kart"), SCHEMA);
  EXPECT_EQ(dialog.windowTitle(), "Publish Kart");
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.minimumWidth(), 560);
  EXPECT_EQ(dialog.title_edit()->text(), "Kart");
  EXPECT_EQ(dialog.title_edit()->maxLength(), 180);
  EXPECT_EQ(dialog.version_edit()->text(), "1.0.0");
  EXPECT_EQ(dialog.version_edit()->maxLength(), 64);
  EXPECT_EQ(dialog.preview_label()->text(), "No image selected.");
  EXPECT_EQ(dialog.description_editor()->editor()->placeholderText(),
            QStringLiteral("Describe what your project does, how to use it, credits\u2026"));
  EXPECT_FALSE(dialog.status_label()->isVisibleTo(&dialog));

  // Every control is named for screen readers; captions follow the schema.
  for (QWidget* control : dialog.findChildren<QWidget*>()) {
    if (qobject_cast<QLineEdit*>(control) || qobject_cast<QPushButton*>(control) ||
        qobject_cast<QComboBox*>(control) || qobject_cast<QToolButton*>(control) || qobject_cast<QTextEdit*>(control)) {
      if (control->parent() && qobject_cast<QComboBox*>(control->parent())) continue;  // the combo's own line edit
      EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className() << " "
                                                        << control->objectName().toStdString();
    }
  }
  QStringList captions;
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->objectName() == "FormLabel") captions << label->text();
  }
  EXPECT_EQ(captions, (QStringList{"Title *", "Version *", "Description", "Preview image *", "Game *", "tagline",
                                   "Category"}));

  auto* game = qobject_cast<QComboBox*>(dialog.extra_field_widget("game"));
  ASSERT_TRUE(game);
  EXPECT_EQ(game->count(), 2);
  game->setCurrentIndex(1);
  EXPECT_EQ(dialog.extra_field_value("game"), "arena");
  auto* tagline = qobject_cast<QLineEdit*>(dialog.extra_field_widget("tagline"));
  ASSERT_TRUE(tagline);
  EXPECT_EQ(tagline->maxLength(), 12);
  EXPECT_EQ(tagline->placeholderText(), "short");
  tagline->setText("  fast  ");
  EXPECT_EQ(dialog.extra_field_value("tagline"), "fast");
  EXPECT_EQ(dialog.extra_field_value("category"), "");
  EXPECT_EQ(dialog.extra_field_value("unknown"), "");

  // A schema that is not one gives only the core fields.
  PublishDialog plain(project_named("Kart"), nlohmann::json::array());
  EXPECT_EQ(plain.extra_field_widget("game"), nullptr);
}

TEST(PublishDialogTest, ValidationInOrderThenAccept) {
  QTemporaryDir dir;
  const QString image = dir.filePath("shot.png");
  QFile file(image);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("png");
  file.close();

  PublishDialog dialog(project_named("Kart"), nlohmann::json::object());
  dialog.set_image_chooser([&](QWidget*) { return image; });
  struct Step {
    std::function<void()> change;
    QString message;  // empty: accepted
  } steps[] = {
      {[&] { dialog.title_edit()->setText("   "); dialog.version_edit()->clear(); }, "Title is required."},
      {[&] { dialog.title_edit()->setText(" Kart AI "); }, "Version is required."},
      {[&] { dialog.version_edit()->setText(" 2.0 "); }, "Preview image is required."},
      {[&] {
         dialog.choose_button()->click();
         QFile::remove(image);  // chosen, then deleted
       },
       "Preview image is required."},
      {[&] {
         QFile again(image);
         again.open(QIODevice::WriteOnly);
         again.write("png");
       },
       ""},
  };
  for (const Step& step : steps) {
    step.change();
    dialog.publish_button()->click();
    if (step.message.isEmpty()) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
    } else {
      EXPECT_EQ(dialog.result(), QDialog::Rejected) << step.message.toStdString();
      EXPECT_EQ(dialog.status_label()->text(), step.message);
      EXPECT_EQ(dialog.status_label()->objectName(), "PublishErrorLabel");
      EXPECT_TRUE(dialog.status_label()->isVisibleTo(&dialog));
    }
  }
  EXPECT_EQ(dialog.preview_label()->text(), "shot.png");
  EXPECT_EQ(dialog.title_text(), "Kart AI");
  EXPECT_EQ(dialog.version_text(), "2.0");
  EXPECT_EQ(dialog.description_html(), "");
}

TEST(PublishDialogTest, AnErrorGoesOnceItsFieldIsGivenAndOnlyThen) {
  QTemporaryDir dir;
  const QString image = dir.filePath("shot.png");
  QFile file(image);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("png");
  file.close();

  PublishDialog dialog(project_named("Kart"), nlohmann::json::object());
  dialog.set_image_chooser([&](QWidget*) { return image; });
  dialog.title_edit()->clear();
  dialog.version_edit()->clear();
  struct Step {
    std::function<void()> change;
    bool shown;  // the error line after the change
  } steps[] = {
      {[&] { dialog.publish_button()->click(); }, true},          // "Title is required."
      {[&] { dialog.version_edit()->setText("1.0"); }, true},      // another field: stays
      {[&] { dialog.title_edit()->setText("  "); }, true},         // blanks are no title
      {[&] { dialog.title_edit()->setText("Kart"); }, false},      // given: goes
      {[&] { dialog.publish_button()->click(); }, true},           // "Preview image is required."
      {[&] { dialog.title_edit()->setText("Kart AI"); }, true},
      {[&] { dialog.choose_button()->click(); }, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    EXPECT_EQ(dialog.status_label()->isVisibleTo(&dialog), steps[i].shown) << "step " << i;
  }
  EXPECT_EQ(dialog.result(), QDialog::Rejected);

  UpdateVersionDialog update(project_named("Kart"));
  update.upload_button()->click();
  EXPECT_TRUE(update.status_label()->isVisibleTo(&update));
  update.version_edit()->setText("1.1.0");
  EXPECT_FALSE(update.status_label()->isVisibleTo(&update));
}

TEST(UpdateVersionDialogTest, SubtitleAndValidation) {
  UpdateVersionDialog none(project_named("Kart"));
  EXPECT_EQ(none.windowTitle(), QStringLiteral("Upload new version \u2014 Kart"));
  EXPECT_EQ(none.subtitle_label()->text(), QStringLiteral("Current published version: \u2014"));
  EXPECT_EQ(none.minimumWidth(), 480);

  UpdateVersionDialog dialog(project_named("Kart", Json{{"slug", "kart"}, {"latest_version", "1.2.0"}}));
  EXPECT_EQ(dialog.subtitle_label()->text(), "Current published version: 1.2.0");
  EXPECT_EQ(dialog.version_edit()->placeholderText(), "e.g. 1.1.0");
  EXPECT_EQ(dialog.version_edit()->text(), "");
  dialog.version_edit()->setText("  ");
  dialog.upload_button()->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.status_label()->text(), "Version is required.");
  dialog.version_edit()->setText(" 1.3.0 ");
  dialog.upload_button()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.version_text(), "1.3.0");
}

TEST(RichTextEditorTest, ToolbarFormatsTheTextAndFollowsTheCursor) {
  RichTextEditor editor;
  QTextEdit* text = editor.editor();
  EXPECT_EQ(editor.to_html().toStdString(), "");

  text->setPlainText("Title");
  QTextCursor cursor = text->textCursor();
  cursor.movePosition(QTextCursor::End);
  text->setTextCursor(cursor);
  // A user's choice in the combo (activated), also of the entry it already shows.
  const auto choose = [&](int index) {
    editor.format_combo()->setCurrentIndex(index);
    emit editor.format_combo()->activated(index);
  };
  choose(1);  // Heading 1: the whole block
  EXPECT_EQ(editor.to_html().toStdString(), "<h1><strong>Title</strong></h1>");
  choose(0);
  EXPECT_EQ(editor.to_html().toStdString(), "<p>Title</p>");
  // Return at the end of a heading: the new block shows "Paragraph" but types in the heading's
  // font until "Paragraph" is chosen again.
  choose(1);
  QTest::keyClick(text, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_EQ(editor.format_combo()->currentIndex(), 0);
  choose(0);
  text->textCursor().insertText("body");
  EXPECT_EQ(editor.to_html().toStdString(), "<h1><strong>Title</strong></h1>\n<p>body</p>");
  text->setPlainText("Title");
  cursor = text->textCursor();
  cursor.movePosition(QTextCursor::End);
  text->setTextCursor(cursor);

  // Bold, italic, underline and strikethrough on a selection; their buttons follow the cursor.
  cursor.select(QTextCursor::Document);
  text->setTextCursor(cursor);
  editor.bold_button()->click();
  editor.italic_button()->click();
  EXPECT_EQ(editor.to_html().toStdString(), "<p><strong><em>Title</em></strong></p>");
  EXPECT_TRUE(editor.bold_button()->isChecked());
  editor.bold_button()->click();
  EXPECT_FALSE(editor.bold_button()->isChecked());
  EXPECT_EQ(editor.to_html().toStdString(), "<p><em>Title</em></p>");
  editor.italic_button()->click();
  editor.strike_button()->click();
  EXPECT_EQ(editor.to_html().toStdString(), "<p><s>Title</s></p>");

  // A bullet list, toggled off again by the same button; the numbered list is another style.
  text->setCurrentCharFormat(QTextCharFormat());
  text->setPlainText("item");
  editor.bullet_button()->click();
  EXPECT_EQ(editor.to_html().toStdString(), "<ul>\n<li>item</li></ul>");
  editor.bullet_button()->click();
  EXPECT_EQ(editor.to_html().toStdString(), "<p>item</p>");
  editor.numbered_button()->click();
  EXPECT_EQ(editor.to_html().toStdString(), "<ol>\n<li>item</li></ol>");

  // The combo shows the block under the cursor without changing it.
  text->setHtml("<h2>Two</h2><p>para</p>");
  cursor = text->textCursor();
  cursor.movePosition(QTextCursor::Start);
  text->setTextCursor(cursor);
  EXPECT_EQ(editor.format_combo()->currentIndex(), 2);
  cursor.movePosition(QTextCursor::End);
  text->setTextCursor(cursor);
  EXPECT_EQ(editor.format_combo()->currentIndex(), 0);
  EXPECT_EQ(editor.to_html().toStdString(), "<h2><strong>Two</strong></h2>\n<p>para</p>");
}

}  // namespace
}  // namespace ldv::ui

namespace ldv::ui {
namespace {

// Screenshots for review, only on request: run on an X display with
//   LDV_PUBLISH_SHOTS_DIR=DIR QT_QPA_PLATFORM=xcb DISPLAY=:N ldv_desktop_support_tests --gtest_filter='*Screenshots*'
// Each dialog is shown in both themes, empty and with an error, and captured with ImageMagick's
// `import -window root`.
TEST(PublishDialogScreenshots, BothThemes) {
  const QByteArray out = qgetenv("LDV_PUBLISH_SHOTS_DIR");
  if (out.isEmpty() || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "screenshots not requested";
  QDir().mkpath(QString::fromUtf8(out));
  const auto shoot = [&](QWidget& widget, const QString& name) {
    test::shoot_window(widget, QString::fromUtf8(out), name);
    widget.hide();
  };
  const nlohmann::json schema = nlohmann::json::parse(R"({"metadata_fields": [
    {"name": "game", "label": "Game", "type": "select", "required": true,
     "choices": [{"label": "Kart Racer", "value": "kart-racer"}]},
    {"name": "category", "label": "Category", "type": "select", "choices": [{"label": "Racing", "value": "racing"}]}]})");
  for (const QString theme : {"dark", "light"}) {
    theme::apply_style(qApp, theme);
    PublishDialog publish(project_named("Kart Racer"), schema);
    publish.resize(560, 860);
    shoot(publish, "publish_dialog_" + theme);
    publish.title_edit()->clear();
    publish.publish_button()->click();
    shoot(publish, "publish_dialog_error_" + theme);

    UpdateVersionDialog update(project_named("Kart Racer", Json{{"slug", "kart"}, {"latest_version", "1.0.0"}}));
    shoot(update, "update_dialog_" + theme);
    update.upload_button()->click();
    shoot(update, "update_dialog_error_" + theme);

    RichTextEditor editor;
    editor.resize(520, 220);
    editor.editor()->setHtml("<h2>Kart AI</h2><p>Drives <b>fast</b> and <i>clean</i>.</p><ul><li>one lap</li></ul>");
    QTextCursor cursor = editor.editor()->textCursor();
    cursor.setPosition(20);
    editor.editor()->setTextCursor(cursor);
    shoot(editor, "rich_text_editor_" + theme);
  }
}

}  // namespace
}  // namespace ldv::ui
