#include "project_system/projects.h"

#include <regex>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/paths.h"
#include "tests/project_system/store_test_support.h"

namespace fs = std::filesystem;

namespace ldv::projects {
namespace {

using test::read_text;
using test::tree_listing;
using test::write_text;

// Deliberately not in the program's own JSON layout (odd spacing, no newline), so that only a
// byte copy reproduces it.
const std::string DEFAULT_CONFIG_BYTES = "{\"model_tier\":  \"nano_zelvik\",\"note\": \"\xC3\xA9t\xC3\xA9\"}";

class ProjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(install_.path() / "models" / "v1" / "default_config.json", DEFAULT_CONFIG_BYTES);
    paths::set_roots_for_testing(install_.path(), tmp_.path() / "data");
    root_ = tmp_.path() / "projects";
  }

  // A project directory with the given project.json text, written by hand.
  fs::path write_project_json(const std::string& dir_name, const std::string& json) {
    const fs::path dir = root_ / dir_name;
    write_text(dir / PROJECT_JSON, json);
    return dir;
  }

  test::TempDir install_;
  test::TempDir tmp_;
  fs::path root_;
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

TEST_F(ProjectStoreTest, CreateWritesTheProjectFilesExactly) {
  const Project project = create_project(root_, "  Caf\xC3\xA9 Run  ", " V1 ");

  EXPECT_EQ(project.root, root_ / "caf\xC3\xA9_run");
  EXPECT_EQ(project.metadata.name, "Caf\xC3\xA9 Run");
  EXPECT_EQ(project.metadata.slug, "caf\xC3\xA9_run");
  EXPECT_EQ(project.model_version(), "v1");
  EXPECT_EQ(project.metadata.created_at, project.metadata.updated_at);
  EXPECT_TRUE(std::regex_match(project.metadata.created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << project.metadata.created_at;
  EXPECT_FALSE(project.is_inference_only());

  const std::string ts = project.metadata.created_at;
  EXPECT_EQ(read_text(project.project_json_path()),
            "{\n"
            "  \"name\": \"Caf\xC3\xA9 Run\",\n"
            "  \"slug\": \"caf\xC3\xA9_run\",\n"
            "  \"model_version\": \"v1\",\n"
            "  \"created_at\": \"" + ts + "\",\n"
            "  \"updated_at\": \"" + ts + "\",\n"
            "  \"project_type\": \"full\",\n"
            "  \"imported_from\": null,\n"
            "  \"published_to\": null\n"
            "}\n");
  EXPECT_EQ(read_text(project.config_path()), DEFAULT_CONFIG_BYTES);
  EXPECT_EQ(read_text(project.keybinds_path()), "[]\n");
  EXPECT_EQ(tree_listing(project.root),
            (std::set<std::string>{"checkpoints", "config.json", "datasets", "keybinds.json", "project.json",
                                   "trained_models"}));
}

TEST_F(ProjectStoreTest, CreatedProjectLoadsBackEqual) {
  const Project created = create_project(root_, "Round Trip");
  const Project loaded = load_project(created.root);
  EXPECT_EQ(loaded, created);
  EXPECT_EQ(loaded.metadata.to_json(), created.metadata.to_json());
}

TEST_F(ProjectStoreTest, SlugCollisionsGetNumberedDirectories) {
  EXPECT_EQ(create_project(root_, "My Game").root.filename(), "my_game");
  EXPECT_EQ(create_project(root_, "My Game").root.filename(), "my_game_2");
  const Project third = create_project(root_, "my game");
  EXPECT_EQ(third.root.filename(), "my_game_3");
  EXPECT_EQ(third.metadata.slug, "my_game_3");
  EXPECT_EQ(third.metadata.name, "my game");
  EXPECT_EQ(create_project(root_, "#!?").root.filename(), "project");
}

TEST_F(ProjectStoreTest, UniqueChildDirSkipsAnythingThatExists) {
  fs::create_directories(root_);
  write_text(root_ / "game", "a file counts as taken");
  fs::create_symlink(root_ / "nowhere", root_ / "game_2");  // dangling link counts too
  fs::create_directory(root_ / "game_4");
  EXPECT_EQ(unique_child_dir(root_, "game"), root_ / "game_3");
  EXPECT_FALSE(fs::exists(root_ / "game_3"));  // chosen, not created
  EXPECT_EQ(unique_child_dir(root_, "fresh"), root_ / "fresh");
}

TEST_F(ProjectStoreTest, RefusedCreationTouchesNothing) {
  for (const std::string name : {"", "   ", "\t\n "}) {
    SCOPED_TRACE("[" + name + "]");
    EXPECT_EQ(value_error_of([&] { create_project(root_, name); }), "Project name is required.");
  }
  EXPECT_EQ(value_error_of([&] { create_project(root_, "Good Name", "v2"); }),
            "Unknown model version 'v2'. Supported versions: v1.");
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ProjectStoreTest, MissingDefaultConfigFailsAndLeavesThePartialDirectory) {
  fs::remove(install_.path() / "models" / "v1" / "default_config.json");
  EXPECT_THROW(create_project(root_, "No Config"), FileNotFoundError);
  EXPECT_TRUE(fs::exists(root_ / "no_config" / PROJECT_JSON));
}

struct ReadCase {
  const char* label;
  const char* json;
  // Expected values; ignored when `readable` is false.
  bool readable;
  const char* name = "";
  const char* slug = "";
  const char* model_version = "";
  const char* created_at = "";
  const char* updated_at = "";
  const char* project_type = "";
  bool has_imported_from = false;
  bool has_published_to = false;
};

TEST_F(ProjectStoreTest, LoadAppliesTheReadingRules) {
  const ReadCase cases[] = {
      {"minimal", R"({"name": "A", "model_version": "v1"})", true, "A", "minimal", "v1", "", "", "full"},
      {"created_only", R"({"name": "A", "model_version": "v1", "created_at": "t0"})", true, "A", "created_only",
       "v1", "t0", "t0", "full"},
      {"full_record",
       R"({"name": "B", "slug": "orig", "model_version": "v1", "created_at": "t0", "updated_at": "t1",
           "project_type": "inference", "imported_from": {"id": 7}, "published_to": {"url": "u"}})",
       true, "B", "orig", "v1", "t0", "t1", "inference", true, true},
      {"non_text_values", R"({"name": 42, "slug": 1.5, "model_version": "v1", "created_at": true})", true, "42",
       "1.5", "v1", "True", "True", "full"},
      {"provenance_not_objects",
       R"({"name": "C", "model_version": "v1", "imported_from": "catalog", "published_to": [1]})", true, "C",
       "provenance_not_objects", "v1", "", "", "full", false, false},
      {"version_kept_as_stored", R"({"name": "D", "model_version": " V1 "})", true, "D", "version_kept_as_stored",
       " V1 ", "", "", "full"},
      {"no_model_version", R"({"name": "E"})", false},
      {"null_name", R"({"name": null, "model_version": "v1"})", false},
      {"no_name", R"({"model_version": "v1"})", false},
      {"unknown_version", R"({"name": "F", "model_version": "v2"})", false},
      {"not_an_object", R"(["name", "model_version"])", false},
      {"malformed", R"({"name": "G", )", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = write_project_json(c.label, c.json);
    if (!c.readable) {
      EXPECT_ANY_THROW(load_project(dir));
      continue;
    }
    const Project project = load_project(dir);
    EXPECT_EQ(project.root, dir);
    EXPECT_EQ(project.metadata.name, c.name);
    EXPECT_EQ(project.metadata.slug, c.slug);
    EXPECT_EQ(project.metadata.model_version, c.model_version);
    EXPECT_EQ(project.metadata.created_at, c.created_at);
    EXPECT_EQ(project.metadata.updated_at, c.updated_at);
    EXPECT_EQ(project.metadata.project_type, c.project_type);
    EXPECT_EQ(project.metadata.imported_from.has_value(), c.has_imported_from);
    EXPECT_EQ(project.metadata.published_to.has_value(), c.has_published_to);
    EXPECT_EQ(project.is_inference_only(), std::string(c.project_type) == "inference");
    // Loading restores the directories every holder of a Project may rely on.
    EXPECT_TRUE(fs::is_directory(project.datasets_dir()));
    EXPECT_TRUE(fs::is_directory(project.trained_models_dir()));
    EXPECT_TRUE(fs::is_directory(project.checkpoints_dir()));
  }
}

TEST_F(ProjectStoreTest, SlugDefaultIgnoresATrailingSeparator) {
  const fs::path dir = write_project_json("plain", R"({"name": "P", "model_version": "v1"})");
  EXPECT_EQ(load_project(dir.string() + "/").metadata.slug, "plain");
}

TEST_F(ProjectStoreTest, MetadataWritesNonAsciiAsItselfAndObjectsInPlace) {
  const fs::path dir = root_ / "meta";
  ProjectMetadata metadata;
  metadata.name = "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE";  // CJK text and an emoji
  metadata.slug = "meta";
  metadata.model_version = "v1";
  metadata.created_at = "2024-05-01T09:30:12.345678+00:00";
  metadata.updated_at = "2024-05-02T00:00:00+00:00";
  metadata.project_type = "inference";
  metadata.imported_from = Json::parse(R"({"source": "catalog", "version": 3})");
  write_project_metadata(dir, metadata);

  EXPECT_EQ(read_text(dir / PROJECT_JSON),
            "{\n"
            "  \"name\": \"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE\",\n"
            "  \"slug\": \"meta\",\n"
            "  \"model_version\": \"v1\",\n"
            "  \"created_at\": \"2024-05-01T09:30:12.345678+00:00\",\n"
            "  \"updated_at\": \"2024-05-02T00:00:00+00:00\",\n"
            "  \"project_type\": \"inference\",\n"
            "  \"imported_from\": {\n"
            "    \"source\": \"catalog\",\n"
            "    \"version\": 3\n"
            "  },\n"
            "  \"published_to\": null\n"
            "}\n");
  EXPECT_FALSE(fs::exists(dir / ".project.json.tmp"));
  const ProjectMetadata back = read_project_metadata(dir);
  EXPECT_EQ(back.to_json(), metadata.to_json());
}

TEST_F(ProjectStoreTest, ListingCreatesTheRootAndSkipsWhatDoesNotLoad) {
  EXPECT_TRUE(list_projects(root_).empty());
  EXPECT_TRUE(fs::is_directory(root_));

  write_project_json("beta", R"({"name": "Beta", "model_version": "v1"})");
  write_project_json("Alpha", R"({"name": "Alpha", "model_version": "v1"})");
  write_project_json("gamma", R"({"name": "Gamma", "model_version": "V1"})");
  write_project_json("future", R"({"name": "Future", "model_version": "v2"})");
  write_project_json("nameless", R"({"model_version": "v1"})");
  write_project_json("versionless", R"({"name": "X"})");
  write_project_json("broken", "{not json");
  fs::create_directory(root_ / "empty_dir");
  write_text(root_ / "loose_file.json", R"({"name": "Loose", "model_version": "v1"})");

  std::vector<std::string> names;
  for (const Project& project : list_projects(root_)) names.push_back(project.metadata.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
}

TEST_F(ProjectStoreTest, DeleteRemovesAProjectByRecordOrPath) {
  const Project first = create_project(root_, "First");
  const Project second = create_project(root_, "Second");
  delete_project(root_, first);
  delete_project(root_, second.root);
  EXPECT_EQ(tree_listing(root_), std::set<std::string>{});
}

TEST_F(ProjectStoreTest, DeleteThroughALinkInsideTheRootRemovesTheLinkedProject) {
  const Project target = create_project(root_, "Target");
  fs::create_symlink(target.root, root_ / "alias");
  delete_project(root_, root_ / "alias");
  EXPECT_FALSE(fs::exists(target.root));
}

TEST_F(ProjectStoreTest, RefusedDeletesChangeNothing) {
  const Project inside = create_project(root_, "Inside");
  const fs::path outside = tmp_.path() / "elsewhere" / "victim";
  write_text(outside / PROJECT_JSON, R"({"name": "Victim", "model_version": "v1"})");
  fs::create_symlink(outside, root_ / "link_out");
  fs::create_directories(root_ / "not_a_project" / "datasets");
  const auto before = tree_listing(tmp_.path());

  const std::string outside_msg = "Project is not inside the configured projects folder.";
  const std::string not_project_msg = "Refusing to delete a folder that is not a project.";
  const struct {
    const char* label;
    fs::path target;
    std::string message;
  } cases[] = {
      {"the root itself", root_, outside_msg},
      {"the root with a trailing separator", root_.string() + "/", outside_msg},
      {"the root through ..", inside.root / "..", outside_msg},
      {"outside the root", outside, outside_msg},
      {"link resolving outside", root_ / "link_out", outside_msg},
      {"escaping with ..", root_ / ".." / "elsewhere" / "victim", outside_msg},
      {"a folder without project.json", root_ / "not_a_project", not_project_msg},
      {"a missing folder", root_ / "missing", not_project_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(value_error_of([&] { delete_project(root_, c.target); }), c.message);
  }
  EXPECT_EQ(tree_listing(tmp_.path()), before);
}

}  // namespace
}  // namespace ldv::projects
