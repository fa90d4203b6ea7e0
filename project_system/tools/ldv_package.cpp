// ldv-package: export, verify and import project packages (.ldvp) from the command line, for
// scripted sharing and for checking a package before it is handed on.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "project_system/packages.h"
#include "project_system/projects.h"
#include "project_system/signing.h"

namespace fs = std::filesystem;
using namespace ldv::projects;

namespace {

constexpr const char* USAGE =
    "usage: ldv-package export PROJECT_DIR [OUT] (--key KEY.pem | --unsigned)\n"
    "       ldv-package import FILE --into PROJECTS_DIR [--allow-unsigned]\n"
    "       ldv-package verify FILE [--allow-unsigned]\n"
    "       ldv-package --help\n"
    "\n"
    "export   writes the project's keybinds and saved models to a package. With --key it is signed\n"
    "         (schema 2) with the Ed25519 private key in KEY.pem (unencrypted PKCS#8); with\n"
    "         --unsigned it is an unsigned schema 1 package. OUT defaults to SLUG.ldvp in the\n"
    "         current directory; another extension is replaced by .ldvp.\n"
    "import   checks the package completely, then creates one new project under PROJECTS_DIR\n"
    "         and prints its directory. Unsigned packages need --allow-unsigned.\n"
    "verify   runs every import check without writing anything and prints what the package holds.\n"
    "\n"
    "Exit status: 0 done (valid), 1 refused or failed (the reason on standard error), 2 usage error.\n";

struct UsageError {
  std::string message;
};

struct Options {
  std::vector<std::string> positional;
  std::optional<std::string> key;
  std::optional<std::string> into;
  bool unsigned_package = false;
  bool allow_unsigned = false;
};

Options parse(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
      return args[++i];
    };
    if (arg == "--key") {
      options.key = value();
    } else if (arg == "--into") {
      options.into = value();
    } else if (arg == "--unsigned") {
      options.unsigned_package = true;
    } else if (arg == "--allow-unsigned") {
      options.allow_unsigned = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

int run_export(const Options& options) {
  if (options.positional.size() < 2 || options.positional.size() > 3) {
    throw UsageError{"export takes PROJECT_DIR and optionally OUT"};
  }
  if (options.key.has_value() == options.unsigned_package) {
    throw UsageError{"export needs exactly one of --key KEY.pem or --unsigned"};
  }
  if (options.into || options.allow_unsigned) throw UsageError{"--into and --allow-unsigned belong to import"};
  const Project project = load_project(options.positional[1]);
  const fs::path output = options.positional.size() == 3 ? fs::path(options.positional[2])
                                                          : fs::path(project.metadata.slug + LDVA_PACKAGE_EXT);
  std::optional<SigningIdentity> identity;
  if (options.key) identity = SigningIdentity::from_private_pem(ldv::read_file_bytes(*options.key));
  const fs::path written = export_project(project, output, identity);
  if (identity) {
    const auto key = Ed25519PublicKey::parse(*base64_decode_strict(identity->public_key_b64()));
    std::cout << "signed (schema 2) with key " << (key ? key->fingerprint() : identity->public_key_b64()) << "\n";
  } else {
    std::cout << "unsigned (schema 1)\n";
  }
  std::cout << ldv::path_text(written) << "\n";
  return 0;
}

int run_import(const Options& options) {
  if (options.positional.size() != 2) throw UsageError{"import takes one FILE"};
  if (!options.into) throw UsageError{"import needs --into PROJECTS_DIR"};
  if (options.key || options.unsigned_package) throw UsageError{"--key and --unsigned belong to export"};
  const Project project = import_project(*options.into, options.positional[1], options.allow_unsigned);
  std::cout << ldv::path_text(project.root) << "\n";
  return 0;
}

int run_verify(const Options& options) {
  if (options.positional.size() != 2) throw UsageError{"verify takes one FILE"};
  if (options.key || options.unsigned_package || options.into) throw UsageError{"verify takes no export or import options"};
  const PackageReport report = verify_package(options.positional[1], options.allow_unsigned);
  std::cout << "schema: " << report.schema_version << "\n"
            << "name: " << report.name << "\n"
            << "slug: " << report.slug << "\n"
            << "model version: " << report.model_version << "\n"
            << "signer: " << (report.signed_package ? report.public_key_fingerprint : "unsigned") << "\n"
            << "members:\n";
  for (const auto& member : report.members) {
    std::cout << "  " << member.sha256 << "  " << member.size << "  " << member.path << "\n";
  }
  std::cout << "valid\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    }
  }
  try {
    const Options options = parse(args);
    if (options.positional.empty()) throw UsageError{"no command given"};
    const std::string& command = options.positional[0];
    if (command == "export") return run_export(options);
    if (command == "import") return run_import(options);
    if (command == "verify") return run_verify(options);
    throw UsageError{"unknown command " + command};
  } catch (const UsageError& error) {
    std::cerr << "ldv-package: " << error.message << "\n" << USAGE;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "ldv-package: " << error.what() << "\n";
    return 1;
  }
}
