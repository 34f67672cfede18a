/*
 * Turns an argument vector into a choice of plug-ins and formats, then carries the choice out and
 * reports it. parseCommandLine splits the option values at commas and uses the pieces to filter
 * the plug-in and format tables, so a name no table entry matches drops out silently and a choice
 * can end up empty. runCommandLine passes the choice to install() and turns the result into one
 * line and an exit status of 0 or 1.
 */
#include "installer/command_line.h"

#include <algorithm>
#include <set>

#include "installer/install.h"

namespace zendri::installer {

namespace {

// Pieces between commas; empty ones are dropped, nothing is trimmed.
std::set<std::string> pieces(const std::string& value) {
  std::set<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.insert(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The element after the first occurrence of the option; nullopt when the
// option is absent, and an empty value when the option is the last element.
std::optional<std::optional<std::string>> optionValue(const std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) return std::nullopt;
  if (it + 1 == args.end()) return std::optional<std::string>{};
  return std::optional<std::string>{*(it + 1)};
}

}  // namespace

std::optional<Choice> parseCommandLine(const std::vector<std::string>& args) {
  auto install = optionValue(args, "--install");
  if (!install) return std::nullopt;
  Choice choice;
  // The inner optional is empty when "--install" is the last argument, which then means "all".
  std::string value = install->value_or("all");
  // "all" counts only as the whole value: in "all,zendri-eq" it is just another id to look up.
  std::set<std::string> ids = value == "all" ? std::set<std::string>{} : pieces(value);
  // Walking the table rather than the ids gives table order and no duplicates:
  // "zendri-synth,zendri-amp" yields the amp first.
  for (const Plugin& p : plugins())
    if (value == "all" || ids.count(p.id)) choice.plugins.push_back(p);

  auto formatsValue = optionValue(args, "--formats");
  // A missing option and one without a value both select every format, while a value that matches
  // nothing, such as "aax", leaves the list empty.
  if (formatsValue && *formatsValue) {
    std::string lower = **formatsValue;
    // Extensions are ASCII; other characters cannot match one.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    std::set<std::string> wanted = pieces(lower);
    for (const Format& f : formats())
      if (wanted.count(f.extension)) choice.formats.push_back(f);
  } else {
    choice.formats.assign(formats().begin(), formats().end());
  }
  return choice;
}

std::string successLine(const std::vector<std::string>& names, const std::vector<Format>& chosen) {
  return "installed: " + join(names, ", ") + " (" + join(labelsOf(chosen), ", ") + ")";
}

int runCommandLine(const Folders& folders, const Choice& choice, std::ostream& out, std::ostream& err) {
  InstallResult result = install(folders, choice.plugins, choice.formats);
  if (result.error) {
    err << "install failed: " << *result.error << "\n";
    err.flush();
    return 1;
  }
  out << successLine(result.names, choice.formats) << "\n";
  out.flush();
  return 0;
}

}  // namespace zendri::installer
