// The gallery: own/imported split, search, empty states, the card grid, create and delete.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <fstream>

#include "desktop_app/projects/project_card.h"
#include "desktop_app/projects/project_gallery_page.h"
#include "desktop_app/ui/kit/flow_layout.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::MessageRecorder;
using test::ProjectsRoot;

QStringList names(const QList<ProjectCard*>& cards) {
  QStringList out;
  for (const ProjectCard* card : cards) out << card->name_label()->text();
  return out;
}

// A gallery whose create dialog answers with a fixed choice.
class ScriptedGallery : public ProjectGalleryPage {
 public:
  using ProjectGalleryPage::ProjectGalleryPage;
  std::optional<NewProjectChoice> choice;
  int asked = 0;

 protected:
  std::optional<NewProjectChoice> ask_new_project() override {
    ++asked;
    return choice;
  }
};

class GalleryTest : public ::testing::Test {
 protected:
  MessageRecorder messages;
  ProjectsRoot root;
};

TEST_F(GalleryTest, EmptyRootShowsTheEmptyStateOfEachTab) {
  ProjectGalleryPage gallery(root.path());
  EXPECT_FALSE(gallery.empty_state()->isHidden());
  EXPECT_TRUE(gallery.scroll_area()->isHidden());
  EXPECT_EQ(gallery.empty_title()->text(), QString("No own projects yet"));
  EXPECT_EQ(gallery.empty_subtitle()->text(),
            QString("Create a project to start recording datasets and training models."));
  EXPECT_FALSE(gallery.empty_create_button()->isHidden());
  EXPECT_EQ(gallery.own_tab_button()->text(), QString("Own Projects (0)"));
  EXPECT_EQ(gallery.imported_tab_button()->text(), QString("Imported Projects (0)"));

  gallery.imported_tab_button()->click();
  EXPECT_EQ(gallery.active_tab(), QString("imported"));
  EXPECT_EQ(gallery.empty_title()->text(), QString("No imported projects yet"));
  EXPECT_EQ(gallery.empty_subtitle()->text(), QString("Projects imported from the public catalog will appear here."));
  EXPECT_TRUE(gallery.empty_create_button()->isHidden());

  // A search on an empty tab is still "no projects yet", but offers no create button.
  gallery.own_tab_button()->click();
  gallery.search_field()->setText("abc");
  EXPECT_EQ(gallery.empty_title()->text(), QString("No own projects yet"));
  EXPECT_TRUE(gallery.empty_create_button()->isHidden());
  EXPECT_TRUE(messages.messages.empty());
}

class PopulatedGalleryTest : public GalleryTest {
 protected:
  void SetUp() override {
    root.create("Alpha");
    root.create("Beta Racer");
    root.create_inference_only("Gamma");
  }
};

TEST_F(PopulatedGalleryTest, SearchFiltersBothTabsAndPicksTheEmptyState) {
  struct Case {
    const char* search;
    const char* tab;
    QStringList own;
    QStringList imported;
    const char* empty_title;  // nullptr: cards shown
  };
  const Case cases[] = {
      {"", "own", {"Alpha", "Beta Racer"}, {"Gamma"}, nullptr},
      {"  V1 ", "own", {"Alpha", "Beta Racer"}, {"Gamma"}, nullptr},
      {"beta", "own", {"Beta Racer"}, {}, nullptr},
      {"beta", "imported", {"Beta Racer"}, {}, "No matching imported projects"},
      {"gam", "own", {}, {"Gamma"}, "No matching own projects"},
      {"gam", "imported", {}, {"Gamma"}, nullptr},
      {"zzz", "own", {}, {}, "No matching own projects"},
  };
  ProjectGalleryPage gallery(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " / " + c.tab);
    (QString(c.tab) == "own" ? gallery.own_tab_button() : gallery.imported_tab_button())->click();
    gallery.search_field()->setText(c.search);
    EXPECT_EQ(names(gallery.own_cards()), c.own);
    EXPECT_EQ(names(gallery.imported_cards()), c.imported);
    EXPECT_EQ(gallery.own_tab_button()->text(), QString("Own Projects (%1)").arg(c.own.size()));
    EXPECT_EQ(gallery.imported_tab_button()->text(), QString("Imported Projects (%1)").arg(c.imported.size()));
    const bool own_tab = QString(c.tab) == "own";
    EXPECT_EQ(gallery.own_section()->isHidden(), !own_tab);
    EXPECT_EQ(gallery.imported_section()->isHidden(), own_tab);
    if (c.empty_title == nullptr) {
      EXPECT_FALSE(gallery.scroll_area()->isHidden());
      EXPECT_TRUE(gallery.empty_state()->isHidden());
    } else {
      EXPECT_TRUE(gallery.scroll_area()->isHidden());
      EXPECT_FALSE(gallery.empty_state()->isHidden());
      EXPECT_EQ(gallery.empty_title()->text(), QString(c.empty_title));
      EXPECT_EQ(gallery.empty_subtitle()->text(), QString("Try a different search."));
      EXPECT_TRUE(gallery.empty_create_button()->isHidden());
    }
  }
}

TEST_F(PopulatedGalleryTest, ImportedMeansInferenceOnlyOrProvenanceButOnlyPlayGetsTheChip) {
  root.set_imported_from(root.create("Delta"), Json{{"original_slug", "delta"}});
  root.set_imported_from(root.create("Epsilon"), Json::object());
  ProjectGalleryPage gallery(root.path());
  EXPECT_EQ(names(gallery.own_cards()), QStringList({"Alpha", "Beta Racer", "Epsilon"}));
  EXPECT_EQ(names(gallery.imported_cards()), QStringList({"Delta", "Gamma"}));
  for (ProjectCard* card : gallery.imported_cards()) {
    const bool play_only = card->project().is_inference_only();
    EXPECT_EQ(card->imported_chip() != nullptr, play_only) << card->name_label()->text().toStdString();
    if (play_only) {
      EXPECT_EQ(card->imported_chip()->text(), QString("Imported"));
    }
  }
}

TEST_F(PopulatedGalleryTest, CardsWrapInTheFlowLayout) {
  for (const char* name : {"P1", "P2", "P3"}) root.create(name);
  ProjectGalleryPage gallery(root.path());
  ASSERT_EQ(gallery.own_layout()->horizontal_spacing(), 16);
  ASSERT_EQ(gallery.own_layout()->vertical_spacing(), 16);
  // 32 + 32 page margins; room for exactly two 300-pixel cards with the 16-pixel gap.
  gallery.resize(64 + 2 * ProjectCard::WIDTH + 16 + 30, 900);
  gallery.show();
  test::drain_events();
  const QList<ProjectCard*> cards = gallery.own_cards();
  ASSERT_EQ(cards.size(), 5);
  EXPECT_EQ(cards[0]->y(), cards[1]->y());
  EXPECT_EQ(cards[1]->x(), cards[0]->x() + ProjectCard::WIDTH + 16);
  EXPECT_EQ(cards[2]->x(), cards[0]->x());
  EXPECT_EQ(cards[2]->y(), cards[0]->y() + ProjectCard::HEIGHT + 16);
  EXPECT_EQ(cards[4]->y(), cards[2]->y() + ProjectCard::HEIGHT + 16);
}

TEST_F(GalleryTest, CreateOpensTheNewProjectWithAUniqueDirectory) {
  ScriptedGallery gallery(root.path());
  QSignalSpy opened(&gallery, &ProjectGalleryPage::open_project_requested);
  QSignalSpy changed(&gallery, &ProjectGalleryPage::projects_changed);
  gallery.choice = NewProjectChoice{"My Game", "v1"};
  gallery.create_project();
  gallery.create_project();

  ASSERT_EQ(opened.count(), 2);
  const auto first = opened.at(0).at(0).value<projects::Project>();
  const auto second = opened.at(1).at(0).value<projects::Project>();
  EXPECT_EQ(first.root.filename(), "my_game");
  EXPECT_EQ(second.root.filename(), "my_game_2");
  EXPECT_EQ(second.metadata.name, "My Game");
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(names(gallery.own_cards()), QStringList({"My Game", "My Game"}));
  EXPECT_TRUE(messages.messages.empty());
}

TEST_F(GalleryTest, CancelledOrFailedCreateOpensNothing) {
  ScriptedGallery gallery(root.path());
  QSignalSpy opened(&gallery, &ProjectGalleryPage::open_project_requested);
  gallery.create_project();  // cancelled
  gallery.choice = NewProjectChoice{"Game", "v9"};
  gallery.create_project();
  EXPECT_EQ(opened.count(), 0);
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Critical);
  EXPECT_EQ(messages.messages[0].title, QString("Create Project Failed"));
  EXPECT_TRUE(messages.messages[0].text.contains("Unknown model version 'v9'"));
  EXPECT_TRUE(gallery.projects().empty());
}

TEST_F(GalleryTest, DeleteAsksFirstAndNamesTheKindOfProject) {
  root.create("Alpha");
  root.create_inference_only("Gamma");
  ProjectGalleryPage gallery(root.path());

  messages.answer = false;
  gallery.own_cards().at(0)->delete_button()->click();
  gallery.imported_cards().at(0)->delete_button()->click();
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Question);
  EXPECT_EQ(messages.messages[0].title, QString("Delete Project"));
  EXPECT_EQ(messages.messages[0].text,
            QString("Delete project 'Alpha' and all of its datasets and trained models?"));
  EXPECT_EQ(messages.messages[1].text, QString("Remove imported project 'Gamma'?"));
  EXPECT_EQ(gallery.projects().size(), 2u);

  messages.answer = true;
  gallery.own_cards().at(0)->delete_button()->click();
  EXPECT_EQ(gallery.projects().size(), 1u);
  EXPECT_TRUE(gallery.own_cards().isEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "alpha"));
}

TEST_F(GalleryTest, DeletingAFolderThatStoppedBeingAProjectIsRefused) {
  const projects::Project alpha = root.create("Alpha");
  ProjectGalleryPage gallery(root.path());
  ASSERT_EQ(gallery.own_cards().size(), 1);
  // project.json disappears behind the gallery's back.
  std::filesystem::remove(alpha.project_json_path());

  gallery.own_cards().at(0)->delete_button()->click();
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].kind, MessageKind::Critical);
  EXPECT_EQ(messages.messages[1].title, QString("Delete Project Failed"));
  EXPECT_EQ(messages.messages[1].text, QString("Refusing to delete a folder that is not a project."));
  EXPECT_TRUE(std::filesystem::exists(alpha.root / "datasets"));
}

TEST_F(GalleryTest, ListingFailureIsReportedAndLeavesAnEmptyGallery) {
  std::filesystem::create_directories(root.path().parent_path());
  std::ofstream(root.path()) << "not a directory";
  ProjectGalleryPage gallery(root.path());
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Critical);
  EXPECT_EQ(messages.messages[0].title, QString("Could Not List Projects"));
  EXPECT_FALSE(messages.messages[0].text.isEmpty());
  EXPECT_EQ(gallery.empty_title()->text(), QString("No own projects yet"));
}

}  // namespace
}  // namespace ldv::ui
