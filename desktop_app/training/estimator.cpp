#include "desktop_app/training/estimator.h"

#include <algorithm>
#include <cmath>

namespace ldv::training {

QString format_remaining(double seconds) {
  const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
  if (whole < 60) return QStringLiteral("%1s").arg(whole);
  if (whole < 3600) return QStringLiteral("%1m %2s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1h %2m").arg(whole / 3600).arg((whole % 3600) / 60, 2, 10, QLatin1Char('0'));
}

std::optional<QString> RemainingTimeEstimator::add_point(long long completed, long long total, double now_seconds) {
  if (!started_) {
    started_ = true;
    start_time_ = now_seconds;
    start_step_ = completed;
    total_ = total;
    return std::nullopt;
  }
  // The total only grows: a late report never shortens the run.
  total_ = std::max(total_, total);
  const long long done = std::max(1LL, completed - start_step_);
  const long long left = std::max(0LL, total_ - completed);
  const double elapsed = std::max(0.0, now_seconds - start_time_);
  return QStringLiteral("~") + format_remaining(elapsed / static_cast<double>(done) * static_cast<double>(left));
}

}  // namespace ldv::training
