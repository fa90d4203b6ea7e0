#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/paths.h"
#include "project_system/projects.h"
#include "project_system/store_internal.h"
#include "tests/project_system/store_test_support.h"

namespace fs = std::filesystem;

namespace ldv::projects {
namespace {

using test::read_text;
using test::tree_listing;
using test::write_text;

const std::string BUNDLE_BYTES(3 * 1024 * 1024 + 17, 'x');  // a little over 3 MiB

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class SavedModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(install_.path() / "models" / "v1" / "default_config.json", "{}\n");
    paths::set_roots_for_testing(install_.path(), tmp_.path() / "data");
    project_ = create_project(tmp_.path() / "projects", "Game");
    bundle_ = project_.checkpoints_dir() / "current_run" / "final_model.pt";
    write_text(bundle_, BUNDLE_BYTES);
  }

  // A saved model directory written by hand: trained_model.json plus, optionally, model.pt.
  fs::path write_saved_model(const std::string& dir_name, const std::string& json, bool with_model = true) {
    const fs::path dir = project_.trained_models_dir() / dir_name;
    write_text(dir / TRAINED_MODEL_JSON, json);
    if (with_model) write_text(dir / "model.pt", "weights");
    return dir;
  }

  std::vector<std::string> scanned_names() const {
    std::vector<std::string> names;
    for (const auto& info : scan_saved_models(project_)) names.push_back(info.name);
    return names;
  }

  test::TempDir install_;
  test::TempDir tmp_;
  Project project_;
  fs::path bundle_;
};

template <typename Fn>
std::string value_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

TEST_F(SavedModelTest, SaveHardLinksTheBundleAndWritesTheRecord) {
  const Json summary = Json::parse(R"({"checkpoint_kind": "final", "epochs": 3, "train_loss": 0.25,
                                       "source_checkpoint": "checkpoints/current_run/final_model.pt",
                                       "model_version": "v1", "finished_at": "2025-01-31T12:00:05Z"})");
  const SavedModelInfo info = save_trained_model(project_, "  Boss Fight  ", bundle_, summary);

  const fs::path dir = project_.trained_models_dir() / "boss_fight";
  EXPECT_EQ(info.path, dir);
  EXPECT_EQ(info.name, "Boss Fight");
  EXPECT_EQ(info.slug, "boss_fight");
  EXPECT_EQ(info.model_version, "v1");
  EXPECT_EQ(info.model_path, dir / "model.pt");
  EXPECT_EQ(info.train_loss, 0.25);
  EXPECT_EQ(info.val_loss, std::nullopt);
  EXPECT_EQ(info.epochs, 3);
  EXPECT_EQ(info.checkpoint_kind, "final");
  EXPECT_DOUBLE_EQ(info.size_mb, static_cast<double>(BUNDLE_BYTES.size()) / 1048576.0);

  // Same filesystem: one inode with two names.
  EXPECT_TRUE(fs::equivalent(bundle_, info.model_path));
  EXPECT_EQ(stat_of(info.model_path).st_nlink, 2u);
  EXPECT_EQ(tree_listing(dir), (std::set<std::string>{"model.pt", "trained_model.json"}));

  // Summary keys are copied in file order, absent ones as null, others not at all.
  EXPECT_EQ(read_text(dir / TRAINED_MODEL_JSON),
            "{\n"
            "  \"trained_model_schema_version\": 1,\n"
            "  \"name\": \"Boss Fight\",\n"
            "  \"slug\": \"boss_fight\",\n"
            "  \"model_version\": \"v1\",\n"
            "  \"created_at\": \"" + info.created_at + "\",\n"
            "  \"model_file\": \"model.pt\",\n"
            "  \"train_loss\": 0.25,\n"
            "  \"val_loss\": null,\n"
            "  \"epochs\": 3,\n"
            "  \"current_epoch\": null,\n"
            "  \"step\": null,\n"
            "  \"checkpoint_kind\": \"final\",\n"
            "  \"source_checkpoint\": \"checkpoints/current_run/final_model.pt\"\n"
            "}\n");
}

TEST_F(SavedModelTest, SavedModelSurvivesTheRunReplacingItsCheckpoint) {
  const SavedModelInfo info = save_trained_model(project_, "Kept", bundle_, Json::object());
  // Checkpoints are replaced by rename, which gives the checkpoint name a new inode.
  write_file_atomic(bundle_, "newer weights");
  EXPECT_EQ(read_text(info.model_path), BUNDLE_BYTES);
  EXPECT_EQ(stat_of(info.model_path).st_nlink, 1u);
}

TEST_F(SavedModelTest, SaveCopiesAcrossFilesystems) {
  std::unique_ptr<test::TempDir> other;
  try {
    other = std::make_unique<test::TempDir>("/dev/shm");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no /dev/shm to hold a bundle on a second filesystem";
  }
  if (stat_of(other->path()).st_dev == stat_of(tmp_.path()).st_dev) {
    GTEST_SKIP() << "/dev/shm and " << tmp_.path() << " are on the same filesystem; no cross-device case here";
  }
  const fs::path foreign_bundle = other->path() / "final_model.pt";
  write_text(foreign_bundle, BUNDLE_BYTES);

  const SavedModelInfo info = save_trained_model(project_, "Copied", foreign_bundle, Json::object());
  EXPECT_FALSE(fs::equivalent(foreign_bundle, info.model_path));
  EXPECT_EQ(stat_of(info.model_path).st_nlink, 1u);
  EXPECT_EQ(read_text(info.model_path), BUNDLE_BYTES);
  EXPECT_EQ(tree_listing(info.path), (std::set<std::string>{"model.pt", "trained_model.json"}));
}

TEST_F(SavedModelTest, CopyFallbackLeavesNoTemporaryFile) {
  const fs::path target_dir = tmp_.path() / "copy_target";
  fs::create_directories(target_dir);
  write_text(target_dir / ".model.pt.tmp", "stale leftover of an earlier crash");
  detail::link_or_copy_model_file(bundle_, target_dir / "model.pt", /*allow_link=*/false);
  EXPECT_FALSE(fs::equivalent(bundle_, target_dir / "model.pt"));
  EXPECT_EQ(read_text(target_dir / "model.pt"), BUNDLE_BYTES);
  EXPECT_EQ(tree_listing(target_dir), std::set<std::string>{"model.pt"});

  // The copy succeeds but the rename cannot replace the target (a non-empty folder squats on
  // the name): the error passes through and the temporary file is gone.
  const fs::path failing_dir = tmp_.path() / "failing_target";
  write_text(failing_dir / "model.pt" / "occupied", "");
  EXPECT_THROW(detail::link_or_copy_model_file(bundle_, failing_dir / "model.pt"), fs::filesystem_error);
  EXPECT_EQ(tree_listing(failing_dir), (std::set<std::string>{"model.pt", "model.pt/occupied"}));
}

TEST_F(SavedModelTest, SaveThroughASymbolicLinkLinksTheRealFile) {
  fs::create_symlink(bundle_, tmp_.path() / "bundle_link.pt");
  const SavedModelInfo info = save_trained_model(project_, "Via Link", tmp_.path() / "bundle_link.pt", Json::object());
  EXPECT_FALSE(fs::is_symlink(info.model_path));
  EXPECT_TRUE(fs::equivalent(bundle_, info.model_path));
}

TEST_F(SavedModelTest, SaveNamesDirectoriesFromTheSlug) {
  EXPECT_EQ(save_trained_model(project_, "Run A", bundle_, Json::object()).slug, "run_a");
  EXPECT_EQ(save_trained_model(project_, "run a", bundle_, Json::object()).slug, "run_a_2");
  const SavedModelInfo symbols = save_trained_model(project_, "***", bundle_, Json::object());
  EXPECT_EQ(symbols.slug, "trained_model");
  EXPECT_EQ(symbols.path.filename(), "trained_model");
}

TEST_F(SavedModelTest, RefusedSavesCreateNothing) {
  const auto before = tree_listing(project_.root);
  EXPECT_EQ(value_error_of([&] { save_trained_model(project_, " \t", bundle_, Json::object()); }),
            "Trained model name is required.");
  const fs::path missing = project_.checkpoints_dir() / "missing.pt";
  try {
    save_trained_model(project_, "Missing", missing, Json::object());
    ADD_FAILURE() << "saved a missing bundle";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find(path_text(missing)), std::string::npos) << e.what();
  }
  EXPECT_EQ(tree_listing(project_.root), before);
}

TEST_F(SavedModelTest, ScanListsNewestFirstAndSkipsBrokenOrForeignEntries) {
  write_saved_model("old", R"({"name": "Old", "model_version": "v1", "created_at": "2024-01-01T00:00:00+00:00"})");
  write_saved_model("new_a", R"({"name": "Apple", "model_version": "v1", "created_at": "2024-06-01T00:00:00+00:00"})");
  write_saved_model("new_b", R"({"name": "Banana", "model_version": "v1", "created_at": "2024-06-01T00:00:00+00:00"})");
  write_saved_model("undated", R"({"name": "Undated", "model_version": "v1"})");
  write_saved_model("other_version", R"({"name": "Other", "model_version": "v2", "created_at": "2025"})");
  write_saved_model("no_model_file", R"({"name": "NoFile", "model_version": "v1", "created_at": "2025"})", false);
  write_saved_model("broken", "{", true);
  write_saved_model("no_name", R"({"model_version": "v1", "created_at": "2025"})");
  write_text(project_.trained_models_dir() / "stray.json", R"({"name": "Stray", "model_version": "v1"})");
  fs::create_directories(project_.trained_models_dir() / "empty");

  EXPECT_EQ(scanned_names(), (std::vector<std::string>{"Banana", "Apple", "Old", "Undated"}));
}

TEST_F(SavedModelTest, ScanReadsOptionalMembersLeniently) {
  const fs::path dir = write_saved_model("hand_made", R"({
      "name": "Hand", "model_version": "v1", "model_file": "weights.bin",
      "train_loss": "0.5", "val_loss": "n/a", "epochs": 7.9, "checkpoint_kind": "  "})",
                                         false);
  write_text(dir / "weights.bin", std::string(2 * 1048576, 'w'));
  const auto models = scan_saved_models(project_);
  ASSERT_EQ(models.size(), 1u);
  const SavedModelInfo& info = models[0];
  EXPECT_EQ(info.slug, "hand_made");
  EXPECT_EQ(info.created_at, "");
  EXPECT_EQ(info.model_path, dir / "weights.bin");
  EXPECT_DOUBLE_EQ(info.size_mb, 2.0);
  EXPECT_EQ(info.train_loss, 0.5);
  EXPECT_EQ(info.val_loss, std::nullopt);
  EXPECT_EQ(info.epochs, 7);
  EXPECT_EQ(info.checkpoint_kind, std::nullopt);
}

TEST_F(SavedModelTest, ScanRecreatesAMissingTrainedModelsFolder) {
  fs::remove_all(project_.trained_models_dir());
  EXPECT_TRUE(scan_saved_models(project_).empty());
  EXPECT_TRUE(fs::is_directory(project_.trained_models_dir()));
}

TEST_F(SavedModelTest, RenameChangesOnlyTheName) {
  const fs::path dir = write_saved_model("tuned", R"({
  "trained_model_schema_version": 1,
  "name": "Old Name",
  "slug": "tuned",
  "model_version": "v1",
  "created_at": "2024-01-01T00:00:00+00:00",
  "model_file": "model.pt",
  "train_loss": 0.5,
  "binary_threshold_overrides": {"keys": [0.3, 0.7]},
  "binding_overrides": {"jump": "space"}
})");
  const SavedModelInfo renamed = rename_saved_model(project_, dir, "  Caf\xC3\xA9 Model ");

  EXPECT_EQ(renamed.name, "Caf\xC3\xA9 Model");
  EXPECT_EQ(renamed.slug, "tuned");
  EXPECT_EQ(renamed.path, dir);
  EXPECT_EQ(renamed.train_loss, 0.5);
  EXPECT_EQ(read_text(dir / TRAINED_MODEL_JSON),
            "{\n"
            "  \"trained_model_schema_version\": 1,\n"
            "  \"name\": \"Caf\xC3\xA9 Model\",\n"
            "  \"slug\": \"tuned\",\n"
            "  \"model_version\": \"v1\",\n"
            "  \"created_at\": \"2024-01-01T00:00:00+00:00\",\n"
            "  \"model_file\": \"model.pt\",\n"
            "  \"train_loss\": 0.5,\n"
            "  \"binary_threshold_overrides\": {\n"
            "    \"keys\": [\n"
            "      0.3,\n"
            "      0.7\n"
            "    ]\n"
            "  },\n"
            "  \"binding_overrides\": {\n"
            "    \"jump\": \"space\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(tree_listing(dir), (std::set<std::string>{"model.pt", "trained_model.json"}));
}

TEST_F(SavedModelTest, RenameAndDeleteAcceptARecord) {
  const SavedModelInfo saved = save_trained_model(project_, "First", bundle_, Json::object());
  EXPECT_EQ(rename_saved_model(project_, saved, "Second").name, "Second");
  EXPECT_EQ(scanned_names(), std::vector<std::string>{"Second"});
  delete_saved_model(project_, saved);
  EXPECT_FALSE(fs::exists(saved.path));
  EXPECT_TRUE(fs::exists(bundle_));  // the checkpoint the model was linked to stays
  EXPECT_TRUE(scanned_names().empty());
}

TEST_F(SavedModelTest, DeleteAcceptsNestedFoldersInsideTrainedModels) {
  const fs::path nested = project_.trained_models_dir() / "group" / "inner";
  write_text(nested / "model.pt", "w");
  delete_saved_model(project_, nested);
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::is_directory(project_.trained_models_dir() / "group"));
}

TEST_F(SavedModelTest, RefusedRenamesAndDeletesChangeNothing) {
  const fs::path kept = write_saved_model("kept", R"({"name": "Kept", "model_version": "v1"})");
  const fs::path outside = tmp_.path() / "outside_model";
  write_text(outside / TRAINED_MODEL_JSON, R"({"name": "Outside", "model_version": "v1"})");
  write_text(outside / "model.pt", "w");
  fs::create_symlink(outside, project_.trained_models_dir() / "link_out");
  const auto before = tree_listing(tmp_.path());
  const std::string outside_before = read_text(outside / TRAINED_MODEL_JSON);

  const std::string message = "Saved model is not inside this project's trained_models folder.";
  const fs::path targets[] = {
      project_.trained_models_dir(),
      project_.trained_models_dir() / "kept" / "..",
      project_.checkpoints_dir(),
      project_.root,
      outside,
      project_.trained_models_dir() / "link_out",
      project_.trained_models_dir() / ".." / ".." / ".." / "outside_model",
  };
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(value_error_of([&] { rename_saved_model(project_, target, "Renamed"); }), message);
    EXPECT_EQ(value_error_of([&] { delete_saved_model(project_, target); }), message);
  }
  // A blank new name is refused before anything else, even for a valid model.
  EXPECT_EQ(value_error_of([&] { rename_saved_model(project_, kept, "  "); }), "Trained model name is required.");

  EXPECT_EQ(tree_listing(tmp_.path()), before);
  EXPECT_EQ(read_text(outside / TRAINED_MODEL_JSON), outside_before);
}

}  // namespace
}  // namespace ldv::projects
