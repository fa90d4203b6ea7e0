// The workspace: page layout by project type, navigation bounds, the busy query and the wiring
// between its screens.
#include <QSignalSpy>
#include <QStackedWidget>

#include "desktop_app/inference/tab.h"
#include "desktop_app/keybinds/tab.h"
#include "desktop_app/projects/project_workspace.h"
#include "desktop_app/recording/tab.h"
#include "desktop_app/training/tab.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::FakeTabs;
using test::ProjectsRoot;

class WorkspaceTest : public ::testing::Test {
 protected:
  ProjectsRoot root;
  FakeTabs tabs;
};

TEST_F(WorkspaceTest, FullProjectHasFourPagesAndStartsOnRecording) {
  ProjectWorkspace workspace(root.create("Alpha"), tabs.factory());
  ASSERT_EQ(workspace.stack()->count(), 4);
  EXPECT_EQ(workspace.stack()->widget(0), tabs.keybinds.data());
  EXPECT_EQ(workspace.stack()->widget(1), tabs.recording.data());
  EXPECT_EQ(workspace.stack()->widget(2), tabs.training.data());
  EXPECT_EQ(workspace.stack()->widget(3), tabs.inference.data());
  EXPECT_EQ(workspace.current_index(), ProjectWorkspace::RECORDING_INDEX);
}

TEST_F(WorkspaceTest, FullProjectAppliesOnlyIndicesInRange) {
  ProjectWorkspace workspace(root.create("Alpha"), tabs.factory());
  struct Case {
    int requested;
    int expected;
  };
  // Each request starts from the page the previous one left.
  for (const Case& step : {Case{2, 2}, Case{7, 2}, Case{-1, 2}, Case{0, 0}, Case{4, 0}, Case{3, 3}}) {
    workspace.set_current_index(step.requested);
    EXPECT_EQ(workspace.current_index(), step.expected) << "requested " << step.requested;
  }
}

TEST_F(WorkspaceTest, InferenceOnlyProjectKeepsTheInferenceScreenAlone) {
  ProjectWorkspace workspace(root.create_inference_only("Imported"), tabs.factory());
  EXPECT_TRUE(workspace.is_inference_only());
  ASSERT_EQ(workspace.stack()->count(), 1);
  EXPECT_EQ(workspace.stack()->widget(0), tabs.inference.data());
  EXPECT_EQ(workspace.keybinds_tab(), nullptr);
  EXPECT_EQ(workspace.recording_tab(), nullptr);
  EXPECT_EQ(workspace.training_tab(), nullptr);
  // The screens the factory built beyond the inference one are gone.
  EXPECT_TRUE(tabs.keybinds.isNull());
  EXPECT_TRUE(tabs.recording.isNull());
  EXPECT_TRUE(tabs.training.isNull());

  for (int requested : {0, 2, 3, 7, -1}) {
    workspace.set_current_index(requested);
    EXPECT_EQ(workspace.stack()->currentIndex(), 0);
    EXPECT_EQ(workspace.current_index(), ProjectWorkspace::INFERENCE_INDEX);
  }
}

TEST_F(WorkspaceTest, ActiveOperationFollowsThePriorityOrder) {
  struct Case {
    bool recording, training, inference;
    const char* expected;
  };
  const Case cases[] = {
      {false, false, false, ""},
      {true, false, false, "recording"},
      {false, true, false, "training"},
      {false, false, true, "inference"},
      {true, true, false, "recording"},
      {false, true, true, "inference"},
      {true, true, true, "inference"},
  };
  ProjectWorkspace workspace(root.create("Alpha"), tabs.factory());
  for (const Case& c : cases) {
    tabs.recording->running = c.recording;
    tabs.training->running = c.training;
    tabs.inference->running = c.inference;
    EXPECT_EQ(workspace.active_operation(), QString(c.expected))
        << c.recording << c.training << c.inference;
  }
}

TEST_F(WorkspaceTest, InferenceOnlyProjectReportsOnlyLivePlay) {
  ProjectWorkspace workspace(root.create_inference_only("Imported"), tabs.factory());
  EXPECT_EQ(workspace.active_operation(), QString());
  tabs.inference->running = true;
  EXPECT_EQ(workspace.active_operation(), QString("inference"));
}

TEST_F(WorkspaceTest, ScreenStatusBecomesWorkspaceStatusAndEmptyMeansIdle) {
  ProjectWorkspace workspace(root.create("Alpha"), tabs.factory());
  QSignalSpy spy(&workspace, &ProjectWorkspace::status_changed);
  emit tabs.recording->activity_status_changed("Recording 12 frames");
  emit tabs.training->activity_status_changed("Epoch 1/5");
  emit tabs.inference->activity_status_changed("Playing");
  emit tabs.training->activity_status_changed("");
  emit tabs.keybinds->activity_status_changed("ignored: the keybinds screen has no activity");
  ASSERT_EQ(spy.count(), 4);
  const QList<QStringList> expected = {{"recording", "Recording 12 frames"},
                                       {"training", "Epoch 1/5"},
                                       {"inference", "Playing"},
                                       {"idle", ""}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(spy.at(i).at(0).toString(), expected[i][0]);
    EXPECT_EQ(spy.at(i).at(1).toString(), expected[i][1]);
  }
}

TEST_F(WorkspaceTest, ScreensHearAboutNewCapturesAndCheckpoints) {
  ProjectWorkspace workspace(root.create("Alpha"), tabs.factory());
  emit tabs.recording->captures_changed();
  emit tabs.training->checkpoints_changed();
  EXPECT_EQ(tabs.training->captures_refreshes, 1);
  EXPECT_EQ(tabs.inference->checkpoint_refreshes, 1);
  EXPECT_EQ(tabs.inference->captures_refreshes, 0);
  EXPECT_EQ(tabs.training->checkpoint_refreshes, 0);
}

// The screens of this build: all four are real; a project imported for play gets the inference
// screen alone, with no keybinds, recording or training screen.
TEST_F(WorkspaceTest, DefaultScreens) {
  test::MessageRecorder messages;
  ProjectWorkspace workspace(root.create("Alpha"));
  ASSERT_EQ(workspace.stack()->count(), 4);
  EXPECT_NE(qobject_cast<keybinds::KeybindsTab*>(workspace.stack()->widget(0)), nullptr);
  EXPECT_NE(qobject_cast<recording::RecordingTab*>(workspace.stack()->widget(1)), nullptr);
  EXPECT_NE(qobject_cast<training::TrainingTab*>(workspace.stack()->widget(2)), nullptr);
  EXPECT_EQ(workspace.keybinds_tab(), workspace.stack()->widget(0));
  EXPECT_EQ(workspace.recording_tab(), workspace.stack()->widget(1));
  EXPECT_EQ(workspace.training_tab(), workspace.stack()->widget(2));
  EXPECT_NE(qobject_cast<inference::InferenceTab*>(workspace.stack()->widget(3)), nullptr);
  EXPECT_EQ(workspace.inference_tab(), workspace.stack()->widget(3));
  EXPECT_EQ(workspace.active_operation(), QString());
  EXPECT_EQ(workspace.current_index(), ProjectWorkspace::RECORDING_INDEX);

  ProjectWorkspace imported(root.create_inference_only("Beta"));
  ASSERT_EQ(imported.stack()->count(), 1);
  EXPECT_EQ(imported.keybinds_tab(), nullptr);
  EXPECT_EQ(imported.recording_tab(), nullptr);
  EXPECT_EQ(imported.training_tab(), nullptr);
  auto* play = qobject_cast<inference::InferenceTab*>(imported.stack()->widget(0));
  ASSERT_NE(play, nullptr);
  EXPECT_TRUE(play->is_imported());
}

}  // namespace
}  // namespace ldv::ui
