// ldv-site-dev: the local stand-in for the product site, run by hand or by scripts that drive the
// built app. Prints "ldv-site-dev listening on {base address}" once it accepts connections and
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/site_double/site_double.h"

namespace {

void usage(std::ostream& out) {
  out << "Usage: ldv-site-dev --port N --data DIR [--tls-cert FILE --tls-key FILE] [--host HOST]\n"
         "                    [--preview-port N] [--verify-packages]\n"
         "\n"
         "Serves a local stand-in for the product site (sign-in, API, catalog, update files) with\n"
         "its state in DIR. --port 0 lets the system choose; the chosen address is printed as\n"
         "\"ldv-site-dev listening on http://127.0.0.1:PORT\". Test controls are under /_test/.\n"
         "--verify-packages refuses uploads as the site does (archive limits, signed manifest).\n";
}

bool parse_port(const std::string& text, int& port) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size() || value < 0 || value > 65535) return false;
    port = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ldv::site_double::SiteOptions options;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "ldv-site-dev: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--port") {
      if (!parse_port(value(), options.port)) {
        std::cerr << "ldv-site-dev: --port takes a number from 0 to 65535\n";
        return 2;
      }
      have_port = true;
    } else if (arg == "--preview-port") {
      if (!parse_port(value(), options.preview_port)) {
        std::cerr << "ldv-site-dev: --preview-port takes a number from 0 to 65535\n";
        return 2;
      }
    } else if (arg == "--verify-packages") {
      options.verify_packages = true;
    } else if (arg == "--data") {
      options.data_dir = value();
    } else if (arg == "--tls-cert") {
      options.tls_cert = value();
    } else if (arg == "--tls-key") {
      options.tls_key = value();
    } else if (arg == "--host") {
      options.host = value();
    } else {
      std::cerr << "ldv-site-dev: unknown argument " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  if (!have_port || options.data_dir.empty()) {
    usage(std::cerr);
    return 2;
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    std::cerr << "ldv-site-dev: --tls-cert and --tls-key go together\n";
    return 2;
  }

  // Block the stop signals before any server thread exists, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    ldv::site_double::SiteDouble site(options);
    site.start();
    std::cerr << "ldv-site-dev: previews on " << site.preview_base_url() << ", data in " << options.data_dir.string()
              << "\n";
    std::cout << "ldv-site-dev listening on " << site.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    site.stop();
  } catch (const std::exception& e) {
    std::cerr << "ldv-site-dev: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
