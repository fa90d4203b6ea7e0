// Training checkpoints, their sidecars and model bundles: layout and order of the archive, the
// sidecar text, reading back through the safe door, and atomic replacement.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <torch/torch.h>

#include "common/fs.h"
#include "common/json.h"
#include "models/io/archive.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/optimizer.h"
#include "tests/models/v1/training/training_test_support.h"

namespace ldv::models::v1 {
namespace {

const std::regex SAVED_AT(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");

std::vector<std::string> keys_of(const io::ArchiveDict& dict) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict) keys.push_back(std::get<std::string>(key));
  return keys;
}

class CheckpointWriter : public test::ScratchDir {
 protected:
  void SetUp() override {
    test::ScratchDir::SetUp();
    TrainingConfig training;
    training.training.learning_rate = 0.01;
    optimizer = build_optimizer(training, net);
    // One step so that the optimizer has moments to save.
    optimizer->zero_grad();
    net.forward(torch::ones({2, 4})).sum().backward();
    optimizer->step();
    schedule = std::make_unique<CosineSchedule>(*optimizer, 3);
    schedule->step();
    config = parse_json(R"({"model_version": "v1", "data": {"context_len": 8},)"
                        R"( "keybinds": [{"name": "Sprünge", "keys": ["space"]}], "inference": {}})");
  }

  test::TinyNet net;
  std::unique_ptr<torch::optim::AdamW> optimizer;
  std::unique_ptr<CosineSchedule> schedule;
  Json config;
};

TEST_F(CheckpointWriter, ArchiveLayoutAndSafeReadBack) {
  std::vector<std::string> lines;
  const auto file = path("run/epoch_002.pt");
  save_checkpoint(file, net, *optimizer, 2, 0.25, config, schedule.get(), 0.5, "epoch", std::nullopt, std::nullopt,
                  std::nullopt, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{"[checkpoint] saved " + path_text(file)});

  // The safe reader refuses anything but plain data, so this also proves the archive holds none.
  const auto payload = io::safe_load_checkpoint(file).as_dict();
  EXPECT_EQ(keys_of(payload),
            (std::vector<std::string>{"artifact_schema_version", "artifact_kind", "model_version", "epoch", "train_loss",
                                      "val_loss", "optimizer_state", "scheduler_state", "config", "keybinds",
                                      "training", "model_state"}));
  EXPECT_EQ(payload.at("artifact_schema_version").as_int(), 1);
  EXPECT_EQ(payload.at("artifact_kind").as_string(), "training_checkpoint");
  EXPECT_EQ(payload.at("model_version").as_string(), "v1");
  EXPECT_EQ(payload.at("epoch").as_int(), 2);
  EXPECT_DOUBLE_EQ(payload.at("val_loss").as_double(), 0.5);
  EXPECT_EQ(io::to_json(payload.at("config")), config);  // key order included
  EXPECT_EQ(io::to_json(payload.at("keybinds")), config["keybinds"]);
  EXPECT_EQ(payload.at("scheduler_state").as_dict().at("last_epoch").as_int(), 1);
  EXPECT_TRUE(payload.at("optimizer_state").as_dict().contains("state"));

  const auto& training = payload.at("training").as_dict();
  EXPECT_EQ(keys_of(training), (std::vector<std::string>{"checkpoint_kind", "epoch", "completed_epoch", "current_epoch",
                                                         "train_loss", "saved_at", "val_loss"}));
  EXPECT_EQ(training.at("current_epoch").as_int(), 2);
  EXPECT_TRUE(std::regex_match(training.at("saved_at").as_string(), SAVED_AT));

  const auto& model_state = payload.at("model_state").as_dict();
  EXPECT_TRUE(model_state.ordered);
  EXPECT_EQ(keys_of(model_state),
            (std::vector<std::string>{"unused", "hidden.weight", "hidden.bias", "head.weight", "head.bias", "running"}));
  EXPECT_TRUE(torch::equal(model_state.at("head.weight").as_tensor(), net.head->weight.detach()));
  EXPECT_FALSE(model_state.at("head.weight").as_tensor().requires_grad());
}

TEST_F(CheckpointWriter, SidecarText) {
  const auto file = path("manual_20250131.pt");
  save_checkpoint(file, net, *optimizer, 3, 0.123456789, config, nullptr, 1.0000004, "manual", 4, 120, 400);
  const std::string text = read_file_bytes(path("manual_20250131.json"));
  const auto saved_at = io::safe_load_checkpoint(file).as_dict().at("training").as_dict().at("saved_at").as_string();
  EXPECT_EQ(text, "{\n"
                  "  \"artifact_schema_version\": 1,\n"
                  "  \"artifact_kind\": \"training_checkpoint\",\n"
                  "  \"checkpoint_kind\": \"manual\",\n"
                  "  \"epoch\": 3,\n"
                  "  \"completed_epoch\": 3,\n"
                  "  \"current_epoch\": 4,\n"
                  "  \"train_loss\": 0.123457,\n"
                  "  \"saved_at\": \"" + saved_at + "\",\n"
                  "  \"val_loss\": 1.0,\n"
                  "  \"step\": 120,\n"
                  "  \"total_steps\": 400\n"
                  "}\n");
  // The archive keeps the unrounded loss; no validation loss and no schedule are null there.
  const auto payload = io::safe_load_checkpoint(file).as_dict();
  EXPECT_DOUBLE_EQ(payload.at("train_loss").as_double(), 0.123456789);
  EXPECT_TRUE(payload.at("scheduler_state").is_none());
}

TEST_F(CheckpointWriter, SidecarEscapesNonAscii) {
  const auto file = path("x.pt");
  save_checkpoint(file, net, *optimizer, 1, 0.5, config, nullptr, std::nullopt, "h\u00e4ndisch");
  const std::string text = read_file_bytes(path("x.json"));
  EXPECT_NE(text.find("\"checkpoint_kind\": \"h\\u00e4ndisch\""), std::string::npos) << text;
  EXPECT_EQ(text.find("val_loss"), std::string::npos);
}

TEST_F(CheckpointWriter, FailedWriteKeepsTheOldFiles) {
  const auto file = path("epoch_001.pt");
  save_checkpoint(file, net, *optimizer, 1, 0.5, config);
  const std::string old_archive = read_file_bytes(file);
  const std::string old_sidecar = read_file_bytes(path("epoch_001.json"));

  // A complex buffer has no storage class in the archive format: the write fails part-way.
  struct Unsavable : test::TinyNet {
    Unsavable() { register_buffer("phase", torch::zeros({2}, torch::kComplexFloat)); }
  } broken;
  const auto broken_optimizer = build_optimizer(TrainingConfig{}, broken);
  EXPECT_THROW(save_checkpoint(file, broken, *broken_optimizer, 2, 0.1, config), TypeError);
  EXPECT_EQ(read_file_bytes(file), old_archive);
  EXPECT_EQ(read_file_bytes(path("epoch_001.json")), old_sidecar);
  EXPECT_EQ(listing(), (std::vector<std::string>{"epoch_001.json", "epoch_001.pt"}));  // no temporary files left
}

TEST_F(CheckpointWriter, ModelBundle) {
  struct Case {
    const char* metadata;
    const char* saved_at;  // null: now
  };
  const Case cases[] = {
      {R"({"epochs": 3, "saved_at": "2025-01-31T12:00:05+00:00", "finished_at": "x"})", "2025-01-31T12:00:05+00:00"},
      {R"({"epochs": 3, "finished_at": "2025-02-01T08:00:00+00:00"})", "2025-02-01T08:00:00+00:00"},
      {R"({"epochs": 3})", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    std::vector<std::string> lines;
    const auto file = path("trained/model.pt");
    save_model_artifact(file, net, config, parse_json(c.metadata),
                        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, std::vector<std::string>{"[model] saved artifact " + path_text(file)});
    const auto payload = io::load_checkpoint_payload(file);
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"artifact_schema_version", "artifact_kind", "model_version",
                                                          "config", "keybinds", "training", "model_state"}));
    EXPECT_EQ(payload.at("artifact_kind").as_string(), "model_bundle");
    const Json training = io::to_json(payload.at("training"));
    if (c.saved_at) {
      EXPECT_EQ(training["saved_at"], c.saved_at);
    } else {
      EXPECT_TRUE(std::regex_match(training["saved_at"].get<std::string>(), SAVED_AT));
    }
    if (std::string(c.metadata).find("saved_at") == std::string::npos) {
      EXPECT_EQ(training.back(), training["saved_at"]);  // added at the end
    }
  }
}

TEST(CheckpointNames, EpochFileNames) {
  EXPECT_EQ(epoch_checkpoint_name(1), "epoch_001.pt");
  EXPECT_EQ(epoch_checkpoint_name(42), "epoch_042.pt");
  EXPECT_EQ(epoch_checkpoint_name(1234), "epoch_1234.pt");
}

TEST(JsonToArchive, KeepsOrderAndNumberKinds) {
  const Json value = parse_json(R"({"z": 1, "a": [1.5, null, true, "t"], "m": {"k": -3}})");
  const auto archived = json_to_archive(value);
  EXPECT_EQ(keys_of(archived.as_dict()), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_TRUE(archived.as_dict().at("z").is_int());
  const auto& list = archived.as_dict().at("a").as_list();
  EXPECT_TRUE(list[0].is_double());
  EXPECT_TRUE(list[1].is_none());
  EXPECT_TRUE(list[2].is_bool());
  EXPECT_EQ(io::to_json(archived), value);
}

}  // namespace
}  // namespace ldv::models::v1
