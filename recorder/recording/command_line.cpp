#include "recorder/recording/command_line.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"

namespace ldv::recorder {
namespace {

constexpr std::size_t HELP_COLUMN = 24;  // where help texts start when the name is short
constexpr std::size_t LINE_WIDTH = 100;

// Word-wraps `text` into lines of at most LINE_WIDTH columns (a word longer than that stays
// whole); the first line continues `prefix`, later lines start with `indent` spaces.
std::string wrap(const std::string& prefix, const std::string& text, std::size_t indent) {
  std::string out = prefix;
  std::size_t column = prefix.size() - (prefix.rfind('\n') == std::string::npos ? 0 : prefix.rfind('\n') + 1);
  bool line_has_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(i, end - i);
    i = end;
    if (word.empty()) continue;
    // Columns, not bytes: continuation bytes of UTF-8 take no column.
    std::size_t width = 0;
    for (const unsigned char c : word) width += (c & 0xC0) != 0x80;
    if (line_has_word && column + 1 + width > LINE_WIDTH) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_has_word = false;
    }
    if (line_has_word) {
      out += ' ';
      ++column;
    }
    out += word;
    column += width;
    line_has_word = true;
  }
  return out;
}

std::string invocation(const std::string& name, const std::string& metavar) {
  return metavar.empty() ? name : name + " " + metavar;
}

}  // namespace

CommandLine::CommandLine(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  arguments_.push_back({"--help", "", "show this help message and exit", false, false});
}

void CommandLine::add_positional(std::string name, std::string help) {
  arguments_.push_back({std::move(name), "", std::move(help), true, false});
}

void CommandLine::add_option(std::string name, std::string metavar, std::string help) {
  arguments_.push_back({std::move(name), std::move(metavar), std::move(help), false, true});
}

void CommandLine::add_flag(std::string name, std::string help) {
  arguments_.push_back({std::move(name), "", std::move(help), false, false});
}

const CommandLine::Argument* CommandLine::find_option(const std::string& name) const {
  for (const Argument& argument : arguments_) {
    if (!argument.positional && argument.name == name) return &argument;
  }
  return nullptr;
}

std::string CommandLine::usage() const {
  // Bracketed groups are kept whole: their inner blank becomes a no-break marker for wrapping.
  std::string parts = "[-h]";
  for (const Argument& argument : arguments_) {
    if (argument.positional || argument.name == "--help") continue;
    parts += " [" + argument.name + (argument.metavar.empty() ? "" : "\x01" + argument.metavar) + "]";
  }
  for (const Argument& argument : arguments_) {
    if (argument.positional) parts += " " + argument.name;
  }
  const std::string prefix = "usage: " + prog_ + " ";
  std::string text = wrap(prefix, parts, prefix.size());
  for (char& c : text) {
    if (c == '\x01') c = ' ';
  }
  return text + "\n";
}

std::string CommandLine::help() const {
  std::string text = usage() + "\n" + wrap("", description_, 0) + "\n";
  const auto section = [&](const std::string& title, bool positional) {
    text += "\n" + title + ":\n";
    for (const Argument& argument : arguments_) {
      if (argument.positional != positional) continue;
      std::string head = "  " + (argument.name == "--help" ? std::string("-h, --help")
                                                             : invocation(argument.name, argument.metavar));
      if (head.size() + 2 > HELP_COLUMN) {
        head += "\n" + std::string(HELP_COLUMN, ' ');
      } else {
        head += std::string(HELP_COLUMN - head.size(), ' ');
      }
      text += wrap(head, argument.help, HELP_COLUMN) + "\n";
    }
  };
  if (std::any_of(arguments_.begin(), arguments_.end(), [](const Argument& a) { return a.positional; })) {
    section("positional arguments", true);
  }
  section("options", false);
  return text;
}

int CommandLine::fail(std::ostream& err, const std::string& message) const {
  err << usage() << prog_ << ": error: " << message << "\n";
  return 2;
}

CommandLine::Outcome CommandLine::parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  values_.clear();
  flags_.clear();
  std::vector<std::string> positionals;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      out << help();
      return Outcome::help;
    }
    std::optional<std::string> inline_value;
    if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const Argument* option = find_option(arg);
    if (!option) {
      fail(err, "unrecognized arguments: " + args[i]);
      return Outcome::error;
    }
    if (!option->takes_value) {
      if (inline_value) {
        fail(err, "argument " + arg + ": ignored explicit argument '" + *inline_value + "'");
        return Outcome::error;
      }
      flags_[arg] = true;
      continue;
    }
    if (inline_value) {
      values_[arg] = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-' && args[i + 1][1] == '-')) {
      values_[arg] = args[++i];
    } else {
      fail(err, "argument " + invocation(arg, option->metavar) + ": expected one argument");
      return Outcome::error;
    }
  }

  std::vector<std::string> missing;
  std::size_t next = 0;
  for (const Argument& argument : arguments_) {
    if (!argument.positional) continue;
    if (next < positionals.size()) {
      values_[argument.name] = positionals[next++];
    } else {
      missing.push_back(argument.name);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    fail(err, "the following arguments are required: " + names);
    return Outcome::error;
  }
  if (next < positionals.size()) {
    std::string extra;
    for (std::size_t i = next; i < positionals.size(); ++i) extra += (extra.empty() ? "" : " ") + positionals[i];
    fail(err, "unrecognized arguments: " + extra);
    return Outcome::error;
  }
  return Outcome::parsed;
}

const std::string& CommandLine::positional(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw LookupError("Unknown argument: " + name);
  return found->second;
}

std::optional<std::string> CommandLine::option(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool CommandLine::flag(const std::string& name) const { return flags_.count(name) > 0; }

}  // namespace ldv::recorder
