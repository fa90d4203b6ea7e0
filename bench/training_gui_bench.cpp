// How responsive the training screen stays while a run trains: the GUI thread's event loop is
// sampled by a 5 ms timer during a real run of the training tab (worker thread, chart, log), and
// the longest gaps between ticks are reported.
//
//   ldv_training_gui_bench PROJECT_DIR [--seconds N]
//
// PROJECT_DIR is a project with keybinds, captures and a config.json (for example one kept by the
// end-to-end training test). The backbone comes from the Hub cache the environment points at.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_app/keybinds/tab.h"
#include "desktop_app/training/tab.h"
#include "models/v1/features/torch_runtime.h"
#include "project_system/projects.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ldv_training_gui_bench PROJECT_DIR [--seconds N]\n");
    return 2;
  }
  ldv::models::v1::ensure_passive_omp_wait(argv);
  double seconds = 60.0;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ldv::models::v1::prepare_torch_runtime();

  const ldv::projects::Project project = ldv::projects::load_project(argv[1]);
  ldv::keybinds::KeybindsTab keybinds(project);
  ldv::training::TrainingTab tab(project, &keybinds);
  tab.resize(1100, 800);
  tab.show();
  app.processEvents();
  tab.refresh_captures();
  tab.deselect_checkpoint();

  std::vector<double> gaps;
  QElapsedTimer clock;
  qint64 last = -1;
  int loss_points = 0;
  QObject::connect(&tab, &ldv::training::TrainingTab::training_status_changed, [&](const QString& line) {
    if (line.startsWith("Epoch ")) ++loss_points;
  });
  QTimer sampler;
  sampler.setInterval(5);
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last >= 0) gaps.push_back(static_cast<double>(now - last) / 1e6);
    last = now;
  });

  bool started = false;
  QTimer::singleShot(0, [&] {
    tab.start_training();
    started = tab.training_thread != nullptr;
    clock.start();
    sampler.start();
    if (!started) app.quit();
  });
  QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
    if (tab.training_thread) tab.stop_training();
  });
  QTimer poll;
  poll.setInterval(100);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (started && tab.training_thread == nullptr) app.quit();
  });
  poll.start();
  app.exec();
  if (!started || gaps.empty()) {
    std::fprintf(stderr, "the run did not start (see the log)\n");
    return 1;
  }

  std::sort(gaps.begin(), gaps.end());
  auto at = [&](double q) { return gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))]; };
  std::printf("event-loop ticks: %zu over %.1f s (timer 5 ms), status lines with steps: %d\n", gaps.size(),
              static_cast<double>(clock.elapsed()) / 1000.0, loss_points);
  std::printf("gap between ticks  p50 %.1f ms  p99 %.1f ms  p99.9 %.1f ms  max %.1f ms\n", at(0.5), at(0.99),
              at(0.999), gaps.back());
  const auto over = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 100.0; });
  std::printf("gaps over 100 ms: %lld\n", static_cast<long long>(over));
  return 0;
}
