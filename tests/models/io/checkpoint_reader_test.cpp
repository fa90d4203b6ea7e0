// The safe and trusted doors for checkpoints and model bundles.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/io/archive.h"
#include "models/io/checkpoint_reader.h"
#include "tests/models/io/io_test_support.h"

namespace ldv::models::io::test {
namespace {

namespace fs = std::filesystem;

ArchiveValue training_checkpoint() {
  ArchiveDict model_state{{"head.weight", at::ones({2, 3})}, {"head.bias", at::zeros({2})}};
  model_state.ordered = true;
  const ArchiveDict optimizer{
      {"state", ArchiveDict{{0, ArchiveDict{{"step", at::scalar_tensor(3.0)}, {"exp_avg", at::full({2, 3}, 0.5)}}}}},
      {"param_groups", ArchiveList{ArchiveDict{{"lr", 1e-3}, {"betas", ArchiveValue::tuple({0.9, 0.999})},
                                              {"params", ArchiveList{0, 1}}}}},
  };
  return ArchiveDict{
      {"artifact_schema_version", 1},
      {"artifact_kind", "training_checkpoint"},
      {"epoch", 2},
      {"val_loss", nullptr},
      {"optimizer_state", optimizer},
      {"scheduler_state", ArchiveDict{{"last_epoch", 2}, {"base_lrs", ArchiveList{1e-3}}}},
      {"config", ArchiveDict{{"model", ArchiveDict{{"d_model", 192}}}}},
      {"model_state", model_state},
  };
}

class Checkpoints : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    project_ = path("project");
    checkpoint_ = project_ / "checkpoints" / "epoch_002.pt";
    save_archive(checkpoint_, training_checkpoint());
  }
  fs::path project_;
  fs::path checkpoint_;
};

TEST_F(Checkpoints, SafeDoorReadsAWholeTrainingCheckpointIncludingOptimizerState) {
  EXPECT_EQ(safe_load_checkpoint(checkpoint_), training_checkpoint());
  const ArchiveDict payload = load_checkpoint_payload(checkpoint_);
  EXPECT_TRUE(at::equal(payload.at("optimizer_state").as_dict().at("state").as_dict().at(0).as_dict().at("exp_avg").as_tensor(),
                        at::full({2, 3}, 0.5)));
  EXPECT_EQ(payload.at("config").as_dict().at("model").as_dict().at("d_model").as_int(), 192);
}

TEST_F(Checkpoints, UntrustedContentIsRefusedWithTheOpcodesMessage) {
  for (const char* name : {"py_counter.pt", "py_module.pt"}) {
    const fs::path file = fixture(name);
    try {
      safe_load_checkpoint(file);
      ADD_FAILURE() << name << " was accepted";
    } catch (const UnsafeCheckpointError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Checkpoint at " + path_text(file) + " contains untrusted pickle opcodes", 0), 0u) << message;
      EXPECT_TRUE(ends_with(message, "re-export it from a recent trusted source.")) << message;
    }
    // The complete load of a trusted file decodes the same restricted set.
    EXPECT_THROW(trusted_load_checkpoint(file, {file.parent_path()}, at::kCPU, true), UnsafeCheckpointError);
  }
}

TEST_F(Checkpoints, OtherReadFailuresPassUnchanged) {
  EXPECT_THROW(safe_load_checkpoint(path("missing.pt")), FileNotFoundError);
  write_file_bytes(path("garbage.pt"), "not an archive");
  try {
    safe_load_checkpoint(path("garbage.pt"));
    ADD_FAILURE();
  } catch (const UnsafeCheckpointError&) {
    ADD_FAILURE() << "damage reported as untrusted";
  } catch (const ValueError&) {
  }
}

TEST_F(Checkpoints, TrustedDoorAcceptsFilesInsideAProjectOnly) {
  EXPECT_EQ(trusted_load_checkpoint(checkpoint_, {project_}, at::kCPU, true), training_checkpoint());
  // A path with ".." that ends inside the project is inside.
  const fs::path roundabout = project_ / "checkpoints" / ".." / "checkpoints" / "epoch_002.pt";
  EXPECT_NO_THROW(trusted_load_checkpoint(roundabout, {project_}));
  // Roots that cannot be resolved are skipped.
  EXPECT_NO_THROW(trusted_load_checkpoint(checkpoint_, {path("nowhere"), project_}));

  const fs::path outside = path("elsewhere/epoch_002.pt");
  fs::create_directories(outside.parent_path());
  fs::copy_file(checkpoint_, outside);
  try {
    trusted_load_checkpoint(outside, {project_}, at::kCPU, true);
    ADD_FAILURE() << "accepted";
  } catch (const UnsafeCheckpointError& e) {
    EXPECT_EQ(std::string(e.what()), "Refusing to load checkpoint from untrusted location: " + path_text(outside));
  }

  // A link inside the project that points outside is judged by where it points.
  fs::create_symlink(outside, project_ / "link.pt");
  EXPECT_THROW(trusted_load_checkpoint(project_ / "link.pt", {project_}), UnsafeCheckpointError);
  // A sibling whose name merely starts with the project's name is not inside it.
  const fs::path sibling = path("project2/epoch_002.pt");
  fs::create_directories(sibling.parent_path());
  fs::copy_file(checkpoint_, sibling);
  EXPECT_THROW(trusted_load_checkpoint(sibling, {project_}), UnsafeCheckpointError);
}

TEST_F(Checkpoints, TrustCheckNeedsAnExistingRegularFileFirst) {
  for (const fs::path& target : {project_ / "checkpoints", project_ / "missing.pt"}) {
    try {
      validate_trust(target, {});  // no root at all: the file check still comes first
      ADD_FAILURE() << "accepted " << target;
    } catch (const FileNotFoundError& e) {
      EXPECT_NE(std::string(e.what()).find(path_text(resolve_path(target))), std::string::npos) << e.what();
    }
  }
}

TEST_F(Checkpoints, PayloadChecks) {
  const struct {
    const char* name;
    ArchiveValue payload;
    std::string message;
  } cases[] = {
      {"list.pt", ArchiveList{1}, "Expected checkpoint {path} to contain a dict payload."},
      {"no_state.pt", ArchiveDict{{"config", ArchiveDict{}}}, "Checkpoint {path} does not contain 'model_state'."},
      {"no_config.pt", ArchiveDict{{"model_state", ArchiveDict{}}}, "Checkpoint {path} does not contain a training config."},
      {"bad_config.pt", ArchiveDict{{"model_state", ArchiveDict{}}, {"config", "x"}},
       "Checkpoint {path} does not contain a training config."},
  };
  for (const auto& c : cases) {
    const fs::path file = path(c.name);
    save_archive(file, c.payload);
    std::string expected = c.message;
    expected.replace(expected.find("{path}"), 6, path_text(file));
    try {
      load_checkpoint_payload(file);
      ADD_FAILURE() << c.name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST_F(Checkpoints, CompleteLoadRequiresTrustRoots) {
  const std::optional<std::vector<TrustRoot>> absent;
  const std::optional<std::vector<TrustRoot>> empty = std::vector<TrustRoot>{};
  for (const auto& roots : {absent, empty}) {
    try {
      load_checkpoint_payload(checkpoint_, at::kCPU, roots, true);
      ADD_FAILURE();
    } catch (const UnsafeCheckpointError& e) {
      EXPECT_EQ(std::string(e.what()), "allow_unsafe=True requires trust_roots to be supplied");
    }
  }
  EXPECT_EQ(load_checkpoint_payload(checkpoint_, at::kCPU, std::vector<TrustRoot>{project_}, true).at("epoch").as_int(), 2);
  EXPECT_THROW(load_checkpoint_payload(checkpoint_, at::kCPU, std::vector<TrustRoot>{path("elsewhere")}, true),
               UnsafeCheckpointError);
}

}  // namespace
}  // namespace ldv::models::io::test
