// Project cards (date line, open gestures) and the create dialog's validation.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "desktop_app/projects/create_project_dialog.h"
#include "desktop_app/projects/project_card.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::MessageRecorder;
using test::ProjectsRoot;

TEST(CreatedDateTest, FormatsTimestampsInUtcAndKeepsOtherText) {
  struct Case {
    const char* created_at;
    const char* shown;
  };
  const Case cases[] = {
      {"2024-05-01T09:30:12.345678+00:00", "May 1, 2024"},
      {"2024-05-01T09:30:12+00:00", "May 1, 2024"},
      {"2024-12-31T23:59:59Z", "December 31, 2024"},
      {"2024-04-30T23:30:00-02:00", "May 1, 2024"},  // converted to UTC first
      {"2024-05-01T01:00:00+05:00", "April 30, 2024"},
      {"yesterday", "yesterday"},
      {"2024-13-45T00:00:00Z", "2024-13-45T00:00:00Z"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_created_date(c.created_at), QString(c.shown)) << c.created_at;
  }
}

class CardTest : public ::testing::Test {
 protected:
  ProjectsRoot root;
};

TEST_F(CardTest, ShowsNameVersionAndCreationLine) {
  projects::Project project = root.create("Alpha");
  project.metadata.created_at = "not a timestamp";
  ProjectCard card(project);
  EXPECT_EQ(card.size(), QSize(ProjectCard::WIDTH, ProjectCard::HEIGHT));
  EXPECT_EQ(card.name_label()->text(), QString("Alpha"));
  EXPECT_EQ(card.version_chip()->text(), QString("v1"));
  EXPECT_EQ(card.imported_chip(), nullptr);
  EXPECT_EQ(card.meta_label()->text(), QString("Created not a timestamp"));
}

TEST_F(CardTest, OpenButtonAndLeftDoubleClickOpenDeleteButtonDeletes) {
  const projects::Project project = root.create("Alpha");
  ProjectCard card(project);
  QSignalSpy opened(&card, &ProjectCard::open_requested);
  QSignalSpy deleted(&card, &ProjectCard::delete_requested);
  card.open_button()->click();
  QTest::mouseDClick(&card, Qt::RightButton);
  QTest::mouseDClick(&card, Qt::LeftButton);
  card.delete_button()->click();
  EXPECT_EQ(opened.count(), 2);
  ASSERT_EQ(deleted.count(), 1);
  EXPECT_EQ(deleted.at(0).at(0).value<projects::Project>().root, project.root);
}

TEST(CreateProjectDialogTest, BlankNameIsRefusedOnceAndKeepsTheDialogOpen) {
  MessageRecorder messages;
  CreateProjectDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QString("Create Project"));
  EXPECT_EQ(dialog.version_combo()->currentText(), QString("v1"));
  dialog.name_edit()->setText("   ");
  dialog.show();
  QTest::keyClick(dialog.name_edit(), Qt::Key_Return);
  ASSERT_EQ(messages.messages.size(), 1u);  // Return validates once, not also via a default button
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Warning);
  EXPECT_EQ(messages.messages[0].title, QString("Project Name Required"));
  EXPECT_EQ(messages.messages[0].text, QString("Enter a project name."));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST(CreateProjectDialogTest, AcceptsATrimmedName) {
  MessageRecorder messages;
  CreateProjectDialog dialog;
  dialog.show();
  dialog.name_edit()->setText("  My Game ");
  dialog.create_button()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.project_name(), QString("My Game"));
  EXPECT_EQ(dialog.model_version(), QString("v1"));
  EXPECT_TRUE(messages.messages.empty());
}

}  // namespace
}  // namespace ldv::ui
