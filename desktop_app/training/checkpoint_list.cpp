#include "desktop_app/training/checkpoint_list.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "common/fs.h"
#include "common/json.h"
#include "models/io/checkpoint_reader.h"

namespace ldv::training {
namespace fs = std::filesystem;

namespace {

// What a sidecar or a checkpoint's training section says; each field may be missing.
struct Described {
  std::optional<QString> kind;
  std::optional<QString> epoch;
  std::optional<long long> step;
  std::optional<double> train_loss;
  std::optional<double> val_loss;
  std::optional<QString> saved_at;
  std::optional<long long> best_epoch;
  std::optional<double> best_val_loss;
};

QString json_text(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

std::optional<double> json_real(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<Described> read_sidecar(const fs::path& sidecar) {
  std::error_code error;
  if (!fs::is_regular_file(sidecar, error)) return std::nullopt;
  Json data;
  try {
    data = read_json_file(sidecar);
  } catch (...) {
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;
  Described out;
  if (auto kind = data.find("checkpoint_kind"); kind != data.end() && kind->is_string() && !kind->get<std::string>().empty()) {
    out.kind = QString::fromStdString(kind->get<std::string>());
  }
  for (const char* key : {"completed_epoch", "epoch"}) {
    const auto found = data.find(key);
    if (found != data.end() && !found->is_null()) {
      out.epoch = json_text(*found);
      break;
    }
  }
  if (auto step = data.find("step"); step != data.end() && step->is_number()) {
    out.step = static_cast<long long>(step->get<double>());
  }
  out.train_loss = json_real(data, "train_loss");
  out.val_loss = json_real(data, "val_loss");
  if (auto saved = data.find("saved_at"); saved != data.end() && !saved->is_null()) out.saved_at = json_text(*saved);
  if (auto best = data.find("best_epoch"); best != data.end() && best->is_number_integer()) {
    out.best_epoch = best->get<long long>();
    out.best_val_loss = json_real(data, "best_val_loss");
  }
  return out;
}

const models::io::ArchiveValue* lookup(const models::io::ArchiveDict* dict, const char* key) {
  if (!dict) return nullptr;
  const models::io::ArchiveValue* value = dict->find(std::string(key));
  return value && !value->is_none() ? value : nullptr;
}

QString archive_text(const models::io::ArchiveValue& value) {
  if (value.is_string()) return QString::fromStdString(value.as_string());
  if (value.is_int()) return QString::number(value.as_int());
  if (value.is_double()) return QString::number(value.as_double());
  if (value.is_bool()) return value.as_bool() ? QStringLiteral("True") : QStringLiteral("False");
  return QString();
}

// A checkpoint whose sidecar is gone still carries the same facts in its training section.
std::optional<Described> read_checkpoint_itself(const fs::path& path) {
  try {
    const models::io::ArchiveDict payload = models::io::load_checkpoint_payload(path, c10::kCPU);
    const models::io::ArchiveValue* training_value = lookup(&payload, "training");
    const models::io::ArchiveDict* training =
        training_value && training_value->is_dict() ? &training_value->as_dict() : nullptr;
    Described out;
    if (const auto* kind = lookup(training, "checkpoint_kind"); kind && kind->is_string() && !kind->as_string().empty()) {
      out.kind = QString::fromStdString(kind->as_string());
    }
    const models::io::ArchiveValue* epoch = lookup(training, "completed_epoch");
    if (!epoch) epoch = lookup(training, "epoch");
    if (!epoch) epoch = lookup(&payload, "epoch");
    if (epoch && epoch->is_number()) out.epoch = archive_text(*epoch);
    if (const auto* step = lookup(training, "step"); step && step->is_number()) {
      out.step = static_cast<long long>(step->as_double());
    }
    for (auto [key, target] : {std::pair{"train_loss", &out.train_loss}, std::pair{"val_loss", &out.val_loss}}) {
      const models::io::ArchiveValue* loss = lookup(training, key);
      if (!loss) loss = lookup(&payload, key);
      if (loss && loss->is_number()) *target = loss->as_double();
    }
    if (const auto* saved = lookup(training, "saved_at"); saved && saved->is_string()) {
      out.saved_at = QString::fromStdString(saved->as_string());
    }
    if (const auto* best = lookup(training, "best_epoch"); best && best->is_int()) {
      out.best_epoch = best->as_int();
      if (const auto* loss = lookup(training, "best_val_loss"); loss && loss->is_number()) {
        out.best_val_loss = loss->as_double();
      }
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "epoch_003" -> "3"; "manual_20240501T093012Z" -> nothing.
std::optional<QString> epoch_from_name(const QString& base_name) {
  const qsizetype underscore = base_name.indexOf(QLatin1Char('_'));
  if (underscore < 0) return std::nullopt;
  bool ok = false;
  const long long value = base_name.mid(underscore + 1).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return QString::number(value);
}

}  // namespace

bool is_run_checkpoint_name(const QString& name) {
  return (name.startsWith(QStringLiteral("epoch_")) || name.startsWith(QStringLiteral("manual_"))) &&
         name.endsWith(QStringLiteral(".pt"));
}

std::vector<CheckpointEntry> scan_epoch_checkpoints(const fs::path& dir) {
  std::vector<CheckpointEntry> entries;
  std::error_code error;
  if (!fs::is_directory(dir, error)) return entries;

  struct Found {
    fs::path path;
    QDateTime modified;
    qint64 bytes;
  };
  std::vector<Found> files;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const QString name = QString::fromStdString(path_text(it->path().filename()));
    if (!is_run_checkpoint_name(name)) continue;
    const QFileInfo info(QString::fromStdString(path_text(it->path())));
    if (!info.isFile()) continue;
    files.push_back({it->path(), info.lastModified(), info.size()});
  }
  std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path.filename() < b.path.filename();
  });

  for (const Found& file : files) {
    CheckpointEntry entry;
    entry.path = file.path;
    const QString base = QString::fromStdString(path_text(file.path.stem()));
    entry.kind = base.startsWith(QStringLiteral("manual_")) ? QStringLiteral("manual") : QStringLiteral("epoch");
    std::optional<Described> described = read_sidecar(fs::path(file.path).replace_extension(".json"));
    if (!described) described = read_checkpoint_itself(file.path);
    std::optional<QString> epoch;
    std::optional<QString> saved_at;
    if (described) {
      if (described->kind) entry.kind = *described->kind;
      epoch = described->epoch;
      entry.step = described->step;
      entry.train_loss = described->train_loss;
      entry.val_loss = described->val_loss;
      saved_at = described->saved_at;
      entry.best_epoch = described->best_epoch;
      entry.best_val_loss = described->best_val_loss;
    }
    if (!epoch) epoch = epoch_from_name(base);
    entry.epoch = epoch.value_or(QStringLiteral("?"));
    entry.saved_at = saved_at.value_or(file.modified.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    entry.size_mb = static_cast<double>(file.bytes) / 1000000.0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<RunBestEpoch> run_best_epoch(const std::vector<CheckpointEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->best_epoch) return RunBestEpoch{*it->best_epoch, it->best_val_loss};
  }
  return std::nullopt;
}

bool is_best_epoch_checkpoint(const CheckpointEntry& entry, const RunBestEpoch& best) {
  return entry.kind == QStringLiteral("epoch") && entry.epoch == QString::number(best.epoch);
}

QString best_epoch_label(const RunBestEpoch& best) {
  QString text = QStringLiteral("Best epoch: %1").arg(best.epoch);
  if (best.val_loss && std::isfinite(*best.val_loss)) {
    text += QStringLiteral(" (validation loss %1)").arg(*best.val_loss, 0, 'f', 4);
  }
  return text;
}

QString capitalize_words(const QString& text) {
  // A letter after anything that is not a letter starts a word ("manual" -> "Manual").
  QString out = text;
  bool word_start = true;
  for (QChar& c : out) {
    if (!c.isLetter()) {
      word_start = true;
    } else {
      c = word_start ? c.toUpper() : c.toLower();
      word_start = false;
    }
  }
  return out;
}

QString loss_cell_text(const std::optional<double>& loss) {
  if (!loss || !std::isfinite(*loss)) return QStringLiteral("\u2013");
  return QString::number(*loss, 'f', 4);
}

}  // namespace ldv::training
