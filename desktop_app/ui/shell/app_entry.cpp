#include "desktop_app/ui/shell/app_entry.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <memory>

#include "common/paths.h"
#include "desktop_app/projects/public_catalog_page.h"
#include "desktop_app/theme.h"
#include "desktop_app/ui/shell/main_window.h"
#include "desktop_app/version.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ldv::app {
namespace {

#ifdef _WIN32
void redirect_if_missing(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0 || _get_osfhandle(fd) == -1) {
    FILE* ignored = nullptr;
    freopen_s(&ignored, "NUL", "w", stream);
  }
}
#else
void redirect_if_missing(int fd) {
  if (fcntl(fd, F_GETFD) != -1) return;
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0) return;
  if (null_fd != fd) {
    dup2(null_fd, fd);
    close(null_fd);
  }
}
#endif

const int kIconSizes[] = {16, 32, 48, 64, 128, 256};

}  // namespace

QIcon application_icon(const std::filesystem::path& project_root) {
  for (const auto& theme_dir : {project_root / "packaging" / "linux" / "icons" / "hicolor",
                                project_root / ".." / "icons" / "hicolor"}) {
    QIcon icon;
    for (const int size : kIconSizes) {
      const auto file = theme_dir / QStringLiteral("%1x%1").arg(size).toStdString() / "apps" / "ludovane.png";
      const QString name = QString::fromStdString(file.string());
      if (QFileInfo::exists(name)) icon.addFile(name, QSize(size, size));
    }
    if (!icon.isNull()) return icon;
  }
  return QIcon();
}

void ensure_standard_streams() {
#ifdef _WIN32
  redirect_if_missing(stdout);
  redirect_if_missing(stderr);
#else
  redirect_if_missing(STDOUT_FILENO);
  redirect_if_missing(STDERR_FILENO);
#endif
}

void prepare_environment() {
  if (!qEnvironmentVariableIsSet("HF_HUB_DISABLE_XET")) qputenv("HF_HUB_DISABLE_XET", "1");
}

QApplication* create_app(int& argc, char** argv) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    // The web engine learns custom schemes only before the application object exists.
    ui::register_catalog_url_scheme();
    app = new QApplication(argc, argv);
  }
  QCoreApplication::setOrganizationName(APP_NAME);
  QCoreApplication::setApplicationName(APP_NAME);
  // Wayland compositors match the window to the installed ludovane.desktop by this name.
  QGuiApplication::setDesktopFileName(QStringLiteral("ludovane"));
  QApplication::setWindowIcon(application_icon(paths::PROJECT_ROOT()));
  theme::apply_style(app);
  return app;
}

QApplication* create_app() {
  static char program[] = "Ludovane";
  static char* arguments[] = {program, nullptr};
  static int count = 1;
  return create_app(count, arguments);
}

int run(int argc, char** argv) {
  ensure_standard_streams();
  prepare_environment();
  const bool owns_app = QCoreApplication::instance() == nullptr;
  QApplication* app = create_app(argc, argv);
  int status = 0;
  {
    ui::MainWindow window;
    window.show();
    status = app->exec();
  }
  if (owns_app) delete app;
  return status;
}

}  // namespace ldv::app
