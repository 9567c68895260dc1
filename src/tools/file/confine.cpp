/*
 * Decides whether a path lies under one of the allowed directories, comparing real locations and
 * not spellings. confine resolves links in the target and in each allowed entry through
 * resolveReal, then compares the results with inside. The two validate functions reduce its answer
 * to a status.
 */
#include "tools/file/confine.h"

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/format.h"

namespace tools::file {

namespace {

namespace fs = std::filesystem;

// Lexically cleaned, without a trailing separator (except for the root itself).
std::string clean(const std::string& path) {
  // "/a/./b/" becomes "/a/b". This works on the text alone, so links are not consulted.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

bool realpathOf(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates the result, which must be released with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return false;
  out = resolved.get();
  return true;
}

// The slash test keeps "/data2" out of "/data".
bool inside(const std::string& real, const std::string& root) {
  if (real == root) return true;
  if (root == "/") return !real.empty() && real.front() == '/';
  return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
         real[root.size()] == '/';
}

}  // namespace

// A relative path is taken from the process's working directory.
core::Result<std::string> makeAbsolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return core::Fail(fmt::format("abs {}: {}", path, ec.message()));
  return clean(abs.string());
}

core::Result<std::string> resolveReal(const std::string& path) {
  std::string resolved;
  if (realpathOf(path, resolved)) return clean(resolved);
  // Reached when the full path does not resolve, as for a file yet to be created. The loop climbs
  // to the nearest ancestor that does: if "/data/link" leads to "/srv", "/data/link/new/f" becomes
  // "/srv/new/f".
  std::string current = clean(path);
  std::vector<std::string> missing;
  while (true) {
    fs::path p(current);
    std::string parent = p.parent_path().string();
    // The climb ends at "/", which is its own parent, or at a bare relative name, whose parent is
    // empty.
    if (parent.empty() || parent == current) {
      return core::Fail(fmt::format("cannot resolve any ancestor of {}", core::Quote(path)));
    }
    // Names are met from last to first, so each goes in at the front.
    missing.insert(missing.begin(), p.filename().string());
    if (realpathOf(parent, resolved)) {
      fs::path joined(resolved);
      for (const auto& m : missing) joined /= m;
      return clean(joined.string());
    }
    current = parent;
  }
}

core::Result<Confined> confine(const std::string& absPath,
                               const std::vector<std::string>& allowedPaths) {
  if (allowedPaths.empty()) {
    return core::Fail("file: no allowed paths configured, all operations denied",
                      core::ErrorKind::PermissionDenied);
  }
  auto real = resolveReal(absPath);
  if (!real) {
    return core::Wrap(fmt::format("file: cannot resolve path {}", core::Quote(absPath)),
                      real.error());
  }
  for (const auto& entry : allowedPaths) {
    auto abs = makeAbsolute(entry);
    // An entry that cannot be resolved grants nothing and does not stop later ones from being
    // tried; the first match wins.
    if (!abs) continue;
    auto root = resolveReal(*abs);
    if (!root) continue;
    if (inside(*real, *root)) return Confined{*root, *real};
  }
  return core::Fail(fmt::format("path {} not under any allowed path", core::Quote(absPath)),
                    core::ErrorKind::PermissionDenied);
}

core::Status validatePath(const std::string& absPath,
                          const std::vector<std::string>& allowedPaths) {
  auto c = confine(absPath, allowedPaths);
  if (!c) return core::Fail(c.error());
  return core::Ok();
}

core::Status validateWritePath(const std::string& absPath,
                               const std::vector<std::string>& allowedPaths, bool readOnly) {
  // Checked first, so read-only mode gives the same answer for any path.
  if (readOnly) {
    return core::Fail("file: write operations denied (read_only mode)",
                      core::ErrorKind::PermissionDenied);
  }
  return validatePath(absPath, allowedPaths);
}

}  // namespace tools::file
