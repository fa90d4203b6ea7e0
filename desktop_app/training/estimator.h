#pragma once
// Remaining training time from the pace of the steps seen so far. Pure: the caller passes the
// time, so the rules are tested without a clock.
#include <QString>
#include <optional>

namespace ldv::training {

// Whole seconds (truncated): "42s", "3m 05s", "2h 07m". Negative or non-finite counts as 0.
QString format_remaining(double seconds);

class RemainingTimeEstimator {
 public:
  void reset() { started_ = false; }
  // One training point at monotonic time `now_seconds`. The first point of a run only remembers
  // where the run stood and gives nothing; later points give "~" and the formatted estimate.
  std::optional<QString> add_point(long long completed, long long total, double now_seconds);

 private:
  bool started_ = false;
  double start_time_ = 0.0;
  long long start_step_ = 0;
  long long total_ = 0;
};

}  // namespace ldv::training
