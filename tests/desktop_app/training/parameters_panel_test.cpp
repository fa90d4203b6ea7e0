// The training parameter form: values it starts with, what an autosave writes into config.json,
// and the options a run is built from.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>
#include <QApplication>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "desktop_app/services/devices.h"
#include "desktop_app/training/parameters_model.h"
#include "desktop_app/training/parameters_panel.h"
#include "tests/desktop_app/shell_test_support.h"

namespace ldv::training {
namespace {

namespace fs = std::filesystem;

// ---- pure helpers ---------------------------------------------------------------------------

TEST(StandardBatchSize, FollowsTheDeviceKind) {
  const struct {
    const char* device;
    long long expected;
  } cases[] = {{"cuda", 16}, {" CUDA:1 ", 16}, {"mps", 16}, {"cpu", 8}, {"", 8}, {"cudax", 8}};
  for (const auto& c : cases) EXPECT_EQ(standard_batch_size(c.device), c.expected) << c.device;
}

PanelChoices test_choices(std::function<std::string(const std::string&)> available = {}) {
  PanelChoices choices;
  choices.tier_ids = {"nano_zelvik", "small_zelvik"};
  choices.devices = {"cpu", "cuda"};
  choices.available_device = available ? std::move(available) : [](const std::string& d) { return d; };
  choices.tier_defaults = [](const std::string& tier) {
    return tier == "small_zelvik" ? AuxiliaryWeights{0.03, 0.05} : AuxiliaryWeights{0.0, 0.0};
  };
  return choices;
}

// A resolved configuration whose tier values differ from every standard default.
Json tier_resolved(const char* device = "cpu") {
  return Json{{"model_tier", "nano_zelvik"},
              {"data", {{"feature_device", "cpu"}}},
              {"training",
               {{"device", device}, {"epochs", 7}, {"batch_size", 64}, {"num_workers", 3},
                {"learning_rate", 0.01}, {"weight_decay", 0.5}, {"grad_clip", 3.0},
                {"gradient_accumulation_enabled", true}, {"gradient_accumulation_steps", 6},
                {"calibrate_binary_thresholds", false}, {"log_interval", 50}, {"seed", 9},
                {"validation_fraction", 0.2}, {"binary_pos_weight_cap", 4.0}}}};
}

TEST(InitialParameterValues, StandardDefaultsUnlessTheProjectStoresTheKey) {
  const TrainingOptions standard = initial_parameter_values(tier_resolved(), {}, test_choices());
  EXPECT_EQ(standard.epochs, 20);
  EXPECT_EQ(standard.batch_size, 8);
  EXPECT_EQ(standard.num_workers, 0);
  EXPECT_DOUBLE_EQ(standard.learning_rate, 0.0003);
  EXPECT_DOUBLE_EQ(standard.weight_decay, 0.01);
  EXPECT_DOUBLE_EQ(standard.grad_clip, 1.0);
  EXPECT_FALSE(standard.gradient_accumulation_enabled);
  EXPECT_EQ(standard.gradient_accumulation_steps, 1);
  EXPECT_TRUE(standard.calibrate_binary_thresholds);
  // Fields outside the standard set show the resolved value, or their fallback.
  EXPECT_EQ(standard.log_interval, 50);
  EXPECT_EQ(standard.seed, 9);
  EXPECT_DOUBLE_EQ(standard.validation_fraction, 0.2);
  EXPECT_DOUBLE_EQ(standard.binary_pos_weight_cap, 4.0);
  EXPECT_EQ(standard.save_every_epochs, 1);
  EXPECT_DOUBLE_EQ(standard.mouse_huber_beta, 1.0);
  EXPECT_EQ(standard.validation_interval_steps, 200);

  const std::set<std::string> stored = {"epochs",      "batch_size",   "num_workers",
                                        "learning_rate", "weight_decay", "grad_clip",
                                        "gradient_accumulation_enabled", "gradient_accumulation_steps",
                                        "calibrate_binary_thresholds"};
  const TrainingOptions explicit_values = initial_parameter_values(tier_resolved(), stored, test_choices());
  EXPECT_EQ(explicit_values.epochs, 7);
  EXPECT_EQ(explicit_values.batch_size, 64);
  EXPECT_EQ(explicit_values.num_workers, 3);
  EXPECT_DOUBLE_EQ(explicit_values.learning_rate, 0.01);
  EXPECT_DOUBLE_EQ(explicit_values.weight_decay, 0.5);
  EXPECT_DOUBLE_EQ(explicit_values.grad_clip, 3.0);
  EXPECT_TRUE(explicit_values.gradient_accumulation_enabled);
  EXPECT_EQ(explicit_values.gradient_accumulation_steps, 6);
  EXPECT_FALSE(explicit_values.calibrate_binary_thresholds);
}

TEST(InitialParameterValues, BatchSizeAndDevicesFollowTheUsableTrainingDevice) {
  const auto cpu_only = [](const std::string&) { return std::string("cpu"); };
  const struct {
    const char* name;
    const char* stored_device;
    std::function<std::string(const std::string&)> available;
    const char* shown_device;
    long long batch;
  } cases[] = {
      {"cuda machine", "cuda", {}, "cuda", 16},
      {"cpu", "cpu", {}, "cpu", 8},
      {"cuda asked on a cpu-only machine", "cuda", cpu_only, "cpu", 8},
      {"unlisted device shows the first choice", "mps", {}, "cpu", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrainingOptions values = initial_parameter_values(tier_resolved(c.stored_device), {}, test_choices(c.available));
    EXPECT_EQ(values.device, c.shown_device);
    EXPECT_EQ(values.batch_size, c.batch);
  }
  Json no_devices = tier_resolved();
  no_devices["training"].erase("device");
  no_devices["data"].erase("feature_device");
  const TrainingOptions absent = initial_parameter_values(no_devices, {}, test_choices());
  EXPECT_EQ(absent.device, "cpu");
  EXPECT_EQ(absent.feature_device, "cpu");
}

TEST(InitialParameterValues, TierChoice) {
  const struct {
    Json stored;
    std::vector<std::string> tiers;
    const char* expected;
  } cases[] = {
      {" Small_Zelvik ", {"nano_zelvik", "small_zelvik"}, "small_zelvik"},
      {"giant", {"nano_zelvik", "small_zelvik"}, "nano_zelvik"},
      {nullptr, {"nano_zelvik", "small_zelvik"}, "nano_zelvik"},
      {"giant", {"small_zelvik", "tiny_zelvik"}, "small_zelvik"},
  };
  for (const auto& c : cases) {
    Json resolved = tier_resolved();
    if (c.stored.is_null()) resolved.erase("model_tier");
    else resolved["model_tier"] = c.stored;
    PanelChoices choices = test_choices();
    choices.tier_ids = c.tiers;
    EXPECT_EQ(initial_parameter_values(resolved, {}, choices).model_tier_id, c.expected) << c.stored.dump();
  }
}

TEST(InitialParameterValues, AuxiliaryWeights) {
  const struct {
    const char* name;
    Json stored;  // training keys the project stores
    bool custom;
    double next_feature;
    double inverse_dynamics;
  } cases[] = {
      {"nothing stored: the tier's presets", Json::object(), false, 0.03, 0.05},
      {"a stored weight turns custom on; the other keeps the preset", {{"next_feature_loss_weight", 0.4}}, true, 0.4,
       0.05},
      {"a stored false flag wins over stored weights",
       {{"custom_auxiliary_objectives", false}, {"next_feature_loss_weight", 0.4}}, false, 0.03, 0.05},
      {"stored flag and weights",
       {{"custom_auxiliary_objectives", true}, {"next_feature_loss_weight", 0.4},
        {"inverse_dynamics_loss_weight", 0.6}},
       true, 0.4, 0.6},
      {"stored flag without weights: the presets", {{"custom_auxiliary_objectives", true}}, true, 0.03, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json resolved = tier_resolved();
    resolved["model_tier"] = "small_zelvik";
    std::set<std::string> keys;
    for (const auto& item : c.stored.items()) {
      resolved["training"][item.key()] = item.value();
      keys.insert(item.key());
    }
    const TrainingOptions values = initial_parameter_values(resolved, keys, test_choices());
    EXPECT_EQ(values.custom_auxiliary_objectives, c.custom);
    EXPECT_DOUBLE_EQ(values.next_feature_loss_weight, c.next_feature);
    EXPECT_DOUBLE_EQ(values.inverse_dynamics_loss_weight, c.inverse_dynamics);
  }
}

TEST(TierAuxiliaryLossDefaults, ReadFromTheResolvedTier) {
  EXPECT_EQ(tier_auxiliary_loss_defaults("nano_zelvik"), (AuxiliaryWeights{0.0, 0.0}));
  EXPECT_EQ(tier_auxiliary_loss_defaults("small_zelvik"), (AuxiliaryWeights{0.03, 0.05}));
  EXPECT_EQ(tier_auxiliary_loss_defaults("large_zelvik"), (AuxiliaryWeights{0.05, 0.1}));
  EXPECT_EQ(auxiliary_weights_of(Json{{"training", {{"next_feature_loss_weight", 0.2}}}}),
            (AuxiliaryWeights{0.2, 0.0}));
  EXPECT_EQ(auxiliary_weights_of(Json{{"training", "broken"}}), (AuxiliaryWeights{0.0, 0.0}));
}

TrainingOptions sample_options() {
  TrainingOptions o;
  o.model_tier_id = "small_zelvik";
  o.feature_device = "cuda";
  o.device = "cpu";
  o.epochs = 3;
  o.batch_size = 5;
  o.num_workers = 1;
  o.learning_rate = 0.002;
  o.weight_decay = 0.1;
  o.grad_clip = 0.0;
  o.log_interval = 10;
  o.save_every_epochs = 2;
  o.seed = 11;
  o.gradient_accumulation_enabled = true;
  o.gradient_accumulation_steps = 3;
  o.binary_pos_weight_cap = 20.0;
  o.mouse_huber_beta = 0.25;
  o.calibrate_binary_thresholds = false;
  o.validation_fraction = 0.05;
  o.validation_interval_steps = 100;
  o.custom_auxiliary_objectives = true;
  o.next_feature_loss_weight = 0.2;
  o.inverse_dynamics_loss_weight = 0.3;
  return o;
}

TEST(AutosaveTrainingConfig, WritesTheFieldsAndDropsRetiredKeys) {
  const Json resolved = Json::parse(R"({
    "model_version": "v1", "model_tier": "nano_zelvik", "initialization": {"mode": "scratch"},
    "pretrained_base": {"enabled": false}, "model": {"d_model": 64}, "keybinds_json": "keybinds.json",
    "training": {"epochs": 1, "train_feature_extractor": false, "feature_extractor_lr": 0.1,
                 "feature_extractor_weight_decay": 0.1, "feature_extractor_frozen_stages": 2,
                 "custom_auxiliary_objectives": true, "next_feature_loss_weight": 0.9,
                 "inverse_dynamics_loss_weight": 0.9, "checkpoint_dir": "checkpoints/current_run"}})");

  TrainingOptions custom = sample_options();
  const Json saved = autosave_training_config(resolved, custom);
  const Json expected = Json::parse(R"({
    "model_version": "v1", "model_tier": "small_zelvik", "keybinds_json": "keybinds.json",
    "training": {"epochs": 3, "custom_auxiliary_objectives": true, "next_feature_loss_weight": 0.2,
                 "inverse_dynamics_loss_weight": 0.3, "checkpoint_dir": "checkpoints/current_run",
                 "device": "cpu", "batch_size": 5, "num_workers": 1, "learning_rate": 0.002,
                 "weight_decay": 0.1, "grad_clip": 0.0, "log_interval": 10, "save_every_epochs": 2, "seed": 11,
                 "gradient_accumulation_enabled": true, "gradient_accumulation_steps": 3,
                 "binary_pos_weight_cap": 20.0, "mouse_huber_beta": 0.25, "calibrate_binary_thresholds": false,
                 "validation_fraction": 0.05, "validation_interval_steps": 100},
    "data": {"feature_device": "cuda"}})");
  EXPECT_EQ(to_pretty_json(saved), to_pretty_json(expected));

  TrainingOptions tier_weights = sample_options();
  tier_weights.custom_auxiliary_objectives = false;
  const Json off = autosave_training_config(resolved, tier_weights);
  for (const char* key : {"custom_auxiliary_objectives", "next_feature_loss_weight", "inverse_dynamics_loss_weight"}) {
    EXPECT_FALSE(off["training"].contains(key)) << key;
  }

  // Not an object: the fields are written into a fresh one.
  const Json fresh = autosave_training_config(Json::array(), tier_weights);
  EXPECT_EQ(fresh["model_tier"], "small_zelvik");
  EXPECT_EQ(fresh["data"], (Json{{"feature_device", "cuda"}}));
  EXPECT_EQ(fresh["training"]["epochs"], 3);
}

// ---- the form ---------------------------------------------------------------------------------

class ParametersPanelTest : public ::testing::Test {
 protected:
  test::ProjectsRoot root;
  projects::Project project = root.create("Panel");

  std::unique_ptr<TrainingParametersPanel> open() { return std::make_unique<TrainingParametersPanel>(project); }

  void write_config(const Json& config) { write_json_file(project.config_path(), config); }
  Json saved() { return read_json_file(project.config_path()); }

  template <typename T>
  static T* field(const TrainingParametersPanel& panel, const char* key) {
    auto* widget = qobject_cast<T*>(panel.field_widget(key));
    EXPECT_NE(widget, nullptr) << key;
    return widget;
  }
};

TEST_F(ParametersPanelTest, EveryFieldIsNamedForScreenReadersAndSized) {
  auto panel = open();
  for (const ParameterField& spec : parameter_fields()) {
    QWidget* control = panel->field_widget(spec.key);
    ASSERT_NE(control, nullptr) << spec.key;
    EXPECT_EQ(control->accessibleName().toStdString(), spec.label);
    // The tier combo is as wide as its longest label, so that no tier's purpose is cut off.
    if (spec.key == "model_tier") {
      EXPECT_GE(control->width(), TrainingParametersPanel::FIELD_WIDTH);
      auto* combo = qobject_cast<QComboBox*>(control);
      for (int i = 0; i < combo->count(); ++i) {
        EXPECT_LE(combo->fontMetrics().horizontalAdvance(combo->itemText(i)), control->width())
            << combo->itemText(i).toStdString();
      }
    } else {
      EXPECT_EQ(control->width(), TrainingParametersPanel::FIELD_WIDTH) << spec.key;
    }
  }
  auto* tier = field<QComboBox>(*panel, "model_tier");
  EXPECT_EQ(tier->count(), 6);
  EXPECT_EQ(tier->itemData(0).toString(), "nano_zelvik");

  // Scrolling the page over an unfocused field leaves its value alone.
  for (const char* key : {"epochs", "learning_rate", "model_tier"}) {
    QWidget* control = panel->field_widget(key);
    ASSERT_FALSE(control->hasFocus());
    QWheelEvent event(QPointF(10, 10), control->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(control, &event);
    EXPECT_FALSE(panel->autosave_pending()) << key;
  }
}

TEST_F(ParametersPanelTest, NewProjectShowsStandardValues) {
  auto panel = open();
  panel->show();
  EXPECT_EQ(field<QSpinBox>(*panel, "epochs")->value(), 20);
  EXPECT_EQ(field<QSpinBox>(*panel, "batch_size")->value(), 8);  // the default config trains on the CPU
  EXPECT_DOUBLE_EQ(field<QDoubleSpinBox>(*panel, "learning_rate")->value(), 0.0003);
  EXPECT_TRUE(field<QCheckBox>(*panel, "calibrate_binary_thresholds")->isChecked());
  EXPECT_EQ(panel->selected_model_tier_id(), "nano_zelvik");

  auto* accumulate = field<QCheckBox>(*panel, "gradient_accumulation_enabled");
  QWidget* steps = panel->field_widget("gradient_accumulation_steps");
  EXPECT_FALSE(accumulate->isChecked());
  EXPECT_FALSE(steps->isVisible());
  EXPECT_FALSE(steps->isEnabled());
  accumulate->setChecked(true);
  EXPECT_TRUE(steps->isVisible());
  EXPECT_TRUE(steps->isEnabled());
  // Showing the stored values is not a change: nothing is waiting to be saved from construction.
  accumulate->setChecked(false);
  EXPECT_FALSE(steps->isVisible());
}

TEST_F(ParametersPanelTest, ExplicitValuesWinOnlyWhenStored) {
  write_config(Json::parse(R"({"model_tier": "small_zelvik", "training": {"epochs": 5, "batch_size": 3}})"));
  auto panel = open();
  EXPECT_EQ(field<QSpinBox>(*panel, "epochs")->value(), 5);
  EXPECT_EQ(field<QSpinBox>(*panel, "batch_size")->value(), 3);
  EXPECT_DOUBLE_EQ(field<QDoubleSpinBox>(*panel, "learning_rate")->value(), 0.0003);
  EXPECT_EQ(panel->selected_model_tier_id(), "small_zelvik");
  EXPECT_FALSE(panel->autosave_pending());
}

TEST_F(ParametersPanelTest, QuickChangesAreSavedOnceAfterTheDelay) {
  write_config(Json::parse(R"({"model_tier": "nano_zelvik", "initialization": {"mode": "scratch"},
    "pretrained_base": {"enabled": false}, "model": {"d_model": 8},
    "training": {"feature_extractor_lr": 0.1, "train_feature_extractor": false}})"));
  const std::string before = read_file_bytes(project.config_path());
  auto panel = open();
  QSignalSpy saves(panel.get(), &TrainingParametersPanel::autosaved);

  field<QSpinBox>(*panel, "epochs")->setValue(6);
  field<QSpinBox>(*panel, "epochs")->setValue(7);
  field<QDoubleSpinBox>(*panel, "learning_rate")->setValue(0.001);
  EXPECT_TRUE(panel->autosave_pending());
  EXPECT_EQ(read_file_bytes(project.config_path()), before);  // not before the timer fires

  ASSERT_TRUE(QTest::qWaitFor([&] { return saves.count() > 0; }, 5000));
  QTest::qWait(TrainingParametersPanel::AUTOSAVE_DELAY_MS * 2);
  EXPECT_EQ(saves.count(), 1);

  const Json config = saved();
  EXPECT_EQ(config["training"]["epochs"], 7);
  EXPECT_DOUBLE_EQ(config["training"]["learning_rate"].get<double>(), 0.001);
  EXPECT_EQ(config["training"]["batch_size"], 8);
  for (const char* key : {"initialization", "pretrained_base", "model"}) EXPECT_FALSE(config.contains(key)) << key;
  for (const char* key : {"feature_extractor_lr", "train_feature_extractor", "custom_auxiliary_objectives",
                          "next_feature_loss_weight", "inverse_dynamics_loss_weight"}) {
    EXPECT_FALSE(config["training"].contains(key)) << key;
  }
  // The file's bytes are the configuration writer's.
  EXPECT_EQ(read_file_bytes(project.config_path()), to_pretty_json(config));

  // Every saved key now counts as stored: the project reopens with the saved values.
  panel.reset();
  auto reopened = open();
  EXPECT_EQ(field<QSpinBox>(*reopened, "epochs")->value(), 7);
  EXPECT_DOUBLE_EQ(field<QDoubleSpinBox>(*reopened, "learning_rate")->value(), 0.001);
}

TEST_F(ParametersPanelTest, FlushWritesAPendingSaveAtOnce) {
  auto panel = open();
  panel->flush_autosave();  // nothing pending: nothing written
  EXPECT_FALSE(saved().contains("training"));
  field<QSpinBox>(*panel, "seed")->setValue(123);
  panel->flush_autosave();
  EXPECT_FALSE(panel->autosave_pending());
  EXPECT_EQ(saved()["training"]["seed"], 123);
}

TEST_F(ParametersPanelTest, AuxiliaryWeightsFollowTheTierUnlessCustom) {
  auto panel = open();
  auto* custom = field<QCheckBox>(*panel, "custom_auxiliary_objectives");
  auto* next_feature = field<QDoubleSpinBox>(*panel, "next_feature_loss_weight");
  auto* inverse = field<QDoubleSpinBox>(*panel, "inverse_dynamics_loss_weight");
  auto* tier = field<QComboBox>(*panel, "model_tier");
  EXPECT_FALSE(custom->isChecked());
  EXPECT_FALSE(next_feature->isEnabled());

  tier->setCurrentIndex(tier->findData("small_zelvik"));
  EXPECT_DOUBLE_EQ(next_feature->value(), 0.03);
  EXPECT_DOUBLE_EQ(inverse->value(), 0.05);

  custom->setChecked(true);
  EXPECT_TRUE(next_feature->isEnabled());
  next_feature->setValue(0.2);
  tier->setCurrentIndex(tier->findData("large_zelvik"));  // custom weights survive a tier change
  EXPECT_DOUBLE_EQ(next_feature->value(), 0.2);
  panel->flush_autosave();
  Json config = saved();
  EXPECT_EQ(config["model_tier"], "large_zelvik");
  EXPECT_EQ(config["training"]["custom_auxiliary_objectives"], true);
  EXPECT_DOUBLE_EQ(config["training"]["next_feature_loss_weight"].get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(config["training"]["inverse_dynamics_loss_weight"].get<double>(), 0.05);

  custom->setChecked(false);
  EXPECT_DOUBLE_EQ(next_feature->value(), 0.05);
  EXPECT_DOUBLE_EQ(inverse->value(), 0.1);
  EXPECT_FALSE(next_feature->isEnabled());
  panel->flush_autosave();
  config = saved();
  for (const char* key : {"custom_auxiliary_objectives", "next_feature_loss_weight", "inverse_dynamics_loss_weight"}) {
    EXPECT_FALSE(config["training"].contains(key)) << key;
  }
}

TEST_F(ParametersPanelTest, CollectOptionsRoundTripsThroughTheProjectFile) {
  const TrainingOptions wanted = sample_options();
  Json config = Json::parse(R"({"model_version": "v1", "model_tier": "small_zelvik", "keybinds_json": "keybinds.json"})");
  config["data"] = {{"feature_device", wanted.feature_device}};
  config["training"] = Json::object();
  set_training_fields(config["training"], wanted);
  config["training"]["custom_auxiliary_objectives"] = true;
  config["training"]["next_feature_loss_weight"] = wanted.next_feature_loss_weight;
  config["training"]["inverse_dynamics_loss_weight"] = wanted.inverse_dynamics_loss_weight;
  write_config(config);

  TrainingOptions expected = wanted;
  // A CUDA device that this machine may not have is shown as the usable one.
  expected.feature_device = services::available_device("cuda");
  {
    auto panel = open();
    EXPECT_EQ(panel->collect_options(), expected);
    field<QSpinBox>(*panel, "epochs")->setValue(9);
    expected.epochs = 9;
  }  // closing the screen saves the pending change
  auto reopened = open();
  EXPECT_EQ(reopened->collect_options(), expected);
}

}  // namespace
}  // namespace ldv::training
