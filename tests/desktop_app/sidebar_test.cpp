// The sidebar: navigation by project type, the switcher menu, modes, status row and footer.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <memory>

#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/sidebar.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::ProjectsRoot;

class SidebarTest : public ::testing::Test {
 protected:
  ProjectsRoot root;
  Sidebar sidebar;

  std::vector<bool> nav_state(bool (QPushButton::*query)() const) const {
    std::vector<bool> state;
    for (int i = 0; i < Sidebar::NAV_COUNT; ++i) state.push_back((sidebar.nav_button(i)->*query)());
    return state;
  }
  std::vector<bool> shown() const {
    std::vector<bool> state;
    for (int i = 0; i < Sidebar::NAV_COUNT; ++i) state.push_back(!sidebar.nav_button(i)->isHidden());
    return state;
  }
};

TEST_F(SidebarTest, NavigationFollowsTheProjectType) {
  using V = std::vector<bool>;
  sidebar.set_current_project(root.create("Alpha"));
  sidebar.set_active_nav(1);
  EXPECT_EQ(shown(), V({true, true, true, true}));
  EXPECT_EQ(nav_state(&QPushButton::isEnabled), V({true, true, true, true}));
  EXPECT_EQ(sidebar.switcher()->text(), QString("Alpha  v1"));
  EXPECT_EQ(sidebar.switcher()->toolTip(), QString("Alpha  v1"));

  sidebar.set_current_project(root.create_inference_only("Played"));
  EXPECT_EQ(shown(), V({false, false, false, true}));
  EXPECT_EQ(nav_state(&QPushButton::isEnabled), V({false, false, false, true}));
  EXPECT_EQ(nav_state(&QPushButton::isChecked), V({false, false, false, true}));

  sidebar.set_current_project(std::nullopt);
  EXPECT_EQ(shown(), V({true, true, true, true}));
  EXPECT_EQ(nav_state(&QPushButton::isEnabled), V({false, false, false, false}));
  EXPECT_EQ(nav_state(&QPushButton::isChecked), V({false, false, false, false}));
  EXPECT_EQ(sidebar.switcher()->text(), QString("No project"));
  EXPECT_EQ(sidebar.switcher()->toolTip(), QString());
}

TEST_F(SidebarTest, NavigationClicksSelectOnePageUnlessInferenceOnly) {
  using V = std::vector<bool>;
  QSignalSpy spy(&sidebar, &Sidebar::nav_selected);
  sidebar.set_current_project(root.create("Alpha"));
  sidebar.nav_button(2)->click();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 2);
  EXPECT_EQ(nav_state(&QPushButton::isChecked), V({false, false, true, false}));
  // Clicking the checked button keeps it checked.
  sidebar.nav_button(2)->click();
  EXPECT_EQ(nav_state(&QPushButton::isChecked), V({false, false, true, false}));

  spy.clear();
  sidebar.set_current_project(root.create_inference_only("Played"));
  sidebar.nav_button(3)->click();
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(nav_state(&QPushButton::isChecked), V({false, false, false, true}));
}

TEST_F(SidebarTest, ActiveNavAndGeneralSelectionEmitNothing) {
  QSignalSpy nav(&sidebar, &Sidebar::nav_selected);
  QSignalSpy manage(&sidebar, &Sidebar::manage_projects_requested);
  sidebar.set_active_nav(3);
  EXPECT_TRUE(sidebar.nav_button(3)->isChecked());
  sidebar.set_active_nav(-1);
  EXPECT_FALSE(sidebar.nav_button(3)->isChecked());
  sidebar.set_general_active("public");
  EXPECT_TRUE(sidebar.public_button()->isChecked());
  EXPECT_FALSE(sidebar.manage_button()->isChecked());
  EXPECT_EQ(nav.count() + manage.count(), 0);
}

TEST_F(SidebarTest, GeneralButtonsCheckThemselvesAndEmit) {
  QSignalSpy manage(&sidebar, &Sidebar::manage_projects_requested);
  QSignalSpy catalog(&sidebar, &Sidebar::public_projects_requested);
  sidebar.public_button()->click();
  EXPECT_EQ(catalog.count(), 1);
  EXPECT_EQ(manage.count(), 0);
  EXPECT_TRUE(sidebar.public_button()->isChecked());
  EXPECT_FALSE(sidebar.manage_button()->isChecked());
  sidebar.manage_button()->click();
  sidebar.manage_button()->click();
  EXPECT_EQ(manage.count(), 2);
  EXPECT_TRUE(sidebar.manage_button()->isChecked());
  EXPECT_FALSE(sidebar.public_button()->isChecked());
}

TEST_F(SidebarTest, ProjectMenuListsProjectsThenNewProject) {
  QSignalSpy switches(&sidebar, &Sidebar::project_switch_requested);
  QSignalSpy creates(&sidebar, &Sidebar::create_project_requested);

  std::unique_ptr<QMenu> empty(sidebar.build_project_menu());
  QList<QAction*> actions = empty->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QString("No projects available"));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QString("+  New project"));

  const projects::Project alpha = root.create("Alpha");
  const projects::Project beta = root.create("Beta");
  sidebar.set_projects({alpha, beta});
  std::unique_ptr<QMenu> menu(sidebar.build_project_menu());
  actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Alpha  \u00B7  v1"));
  EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Beta  \u00B7  v1"));
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), QString("+  New project"));

  actions[1]->trigger();
  ASSERT_EQ(switches.count(), 1);
  EXPECT_EQ(switches.at(0).at(0).value<projects::Project>().root, beta.root);
  actions[3]->trigger();
  EXPECT_EQ(creates.count(), 1);
}

TEST_F(SidebarTest, ModesSwapTheNavigationGroups) {
  sidebar.set_public_catalog_available(true);
  EXPECT_EQ(sidebar.mode(), QString("general"));
  EXPECT_FALSE(sidebar.manage_button()->isHidden());
  EXPECT_FALSE(sidebar.public_button()->isHidden());
  EXPECT_TRUE(sidebar.nav_button(0)->parentWidget()->isHidden());
  EXPECT_TRUE(sidebar.back_button()->isHidden());

  sidebar.set_mode("project");
  EXPECT_TRUE(sidebar.manage_button()->parentWidget()->isHidden());
  EXPECT_FALSE(sidebar.nav_button(0)->parentWidget()->isHidden());
  EXPECT_FALSE(sidebar.back_button()->isHidden());
  EXPECT_FALSE(sidebar.settings_button()->isHidden());

  QSignalSpy back(&sidebar, &Sidebar::manage_projects_requested);
  sidebar.back_button()->click();
  EXPECT_EQ(back.count(), 1);
}

TEST_F(SidebarTest, PublicProjectsCanBeWithheld) {
  sidebar.set_public_catalog_available(false);
  sidebar.set_mode("project");
  sidebar.set_mode("general");
  EXPECT_TRUE(sidebar.public_button()->isHidden());
  EXPECT_FALSE(sidebar.manage_button()->isHidden());
}

TEST_F(SidebarTest, StatusRowShowsOnlyNonIdleStates) {
  EXPECT_TRUE(sidebar.status_row()->isHidden());
  sidebar.set_status("recording", "Recording 30 frames");
  EXPECT_FALSE(sidebar.status_row()->isHidden());
  EXPECT_EQ(sidebar.status_text()->text(), QString("Recording 30 frames"));
  EXPECT_EQ(sidebar.status_dot()->state(), QString("recording"));
  sidebar.set_status("loading", QString::fromUtf8("Loading Alpha\u2026"));
  EXPECT_FALSE(sidebar.status_row()->isHidden());
  EXPECT_EQ(sidebar.status_dot()->state(), QString("loading"));
  sidebar.set_status("idle", "anything");
  EXPECT_TRUE(sidebar.status_row()->isHidden());
}

TEST_F(SidebarTest, PublishButtonStates) {
  EXPECT_TRUE(sidebar.publish_wrapper()->isHidden());
  sidebar.set_publish_state(true, "update", false, "Sign in to update");
  EXPECT_FALSE(sidebar.publish_wrapper()->isHidden());
  EXPECT_EQ(sidebar.publish_button()->text(), QString("Update"));
  EXPECT_FALSE(sidebar.publish_button()->isEnabled());
  EXPECT_EQ(sidebar.publish_button()->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(sidebar.publish_wrapper()->toolTip(), QString("Sign in to update"));
  sidebar.set_publish_state(true);
  EXPECT_EQ(sidebar.publish_button()->text(), QString("Publish"));
  EXPECT_EQ(sidebar.publish_button()->cursor().shape(), Qt::PointingHandCursor);
  sidebar.set_publish_state(false);
  EXPECT_TRUE(sidebar.publish_wrapper()->isHidden());
}

}  // namespace
}  // namespace ldv::ui
