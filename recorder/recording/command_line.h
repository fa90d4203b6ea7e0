#pragma once
// A small argument parser for the command-line tools, with the familiar layout: a usage line,
// the description, "positional arguments:" and "options:" with their help texts, "-h/--help",
// and errors printed as "usage: ..." plus "{prog}: error: {message}" (exit status 2).
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ldv::recorder {

class CommandLine {
 public:
  CommandLine(std::string prog, std::string description);

  // A required positional argument.
  void add_positional(std::string name, std::string help);
  // "--name VALUE"; `metavar` is shown in the usage ("--keybinds KEYBINDS").
  void add_option(std::string name, std::string metavar, std::string help);
  // "--name" without a value.
  void add_flag(std::string name, std::string help);

  enum class Outcome { parsed, help, error };
  // Parses the arguments (without the program name). On --help writes the help to `out`; on an
  // error writes the usage and the error line to `err`.
  Outcome parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // After a successful parse.
  const std::string& positional(const std::string& name) const;
  std::optional<std::string> option(const std::string& name) const;
  bool flag(const std::string& name) const;

  std::string usage() const;
  std::string help() const;
  // Writes the usage and "{prog}: error: {message}" to `err`; gives 2, the status to exit with.
  int fail(std::ostream& err, const std::string& message) const;

 private:
  struct Argument {
    std::string name;
    std::string metavar;  // empty for flags and positionals
    std::string help;
    bool positional = false;
    bool takes_value = false;
  };
  const Argument* find_option(const std::string& name) const;

  std::string prog_;
  std::string description_;
  std::vector<Argument> arguments_;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> flags_;
};

}  // namespace ldv::recorder
