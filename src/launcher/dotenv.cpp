/*
 * Reads NAME=value lines into the process environment and sorts each name or unusable line into
 * set, kept or ignored.
 */
#include "launcher/dotenv.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "core/env.h"
#include "core/small_file.h"

namespace launcher {
namespace {

// Dropping \r too lets files with Windows line ends work.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view v) {
  // The length test keeps a lone quote from being taken as both ends of a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

core::Result<DotEnvResult> LoadDotEnv(const std::string& path) {
  DotEnvResult out;
  auto text = core::ReadSmallFile(path);
  if (!text) {
    if (text.error().Kind() == core::ErrorKind::NotFound) return out;
    return core::Fail(std::move(text.error()));
  }
  std::istringstream lines(*text);
  int n = 0;
  for (std::string raw; std::getline(lines, raw);) {
    ++n;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.ignored.push_back(fmt::format("line {}: no \"=\"", n));
      continue;
    }
    std::string name(trim(line.substr(0, eq)));
    if (!core::IsEnvName(name)) {
      out.ignored.push_back(fmt::format("line {}: not a variable name", n));
      continue;
    }
    // A name set by an earlier line of the file is found here as well, so A=1 followed by A=2
    // keeps 1 and lists A in both set and kept.
    if (std::getenv(name.c_str()) != nullptr) {
      out.kept.push_back(name);
      continue;
    }
    // Trimmed before unquoting, so spaces inside the quotes survive: A=" x " keeps both.
    std::string value(unquote(trim(line.substr(eq + 1))));
    // Variables set by earlier lines stay set when this fails.
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
      return core::Fail(fmt::format("set {} from {}: errno {}", name, path, errno));
    }
    out.set.push_back(std::move(name));
  }
  return out;
}

}  // namespace launcher
