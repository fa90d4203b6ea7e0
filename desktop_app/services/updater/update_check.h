#pragma once
// The silent check after start-up: is there a verified newer release, and how does the site
// announce it (version text, required or not)? Runs on a worker thread and never fails: anything
// that goes wrong means "nothing to offer".
#include <QObject>
#include <QVariant>
#include <atomic>

#include "desktop_app/services/site/site_config.h"
#include "desktop_app/services/updater/updater.h"

namespace ldv::updater {

// QVariantMap {"version": text, "is_required": bool}, or a null QVariant. A build that does not
// support updates sends no request at all.
// `stop` ends it early (as null).
QVariant run_update_check(const services::LdvConfig& config, const UpdaterEnvironment& env,
                          const std::atomic<bool>* stop = nullptr);

class UpdateCheckWorker : public QObject {
  Q_OBJECT
 public:
  // `stop` (may be null) makes a running check give up soon; it must outlive the worker's thread.
  UpdateCheckWorker(services::LdvConfig config, UpdaterEnvironment env, const std::atomic<bool>* stop = nullptr);

 public slots:
  void run();

 signals:
  void finished(const QVariant& result);

 private:
  services::LdvConfig config_;
  UpdaterEnvironment env_;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace ldv::updater
