/*
 * Gives the log code its error values, directories and paths. osError turns an errno value into a
 * message and a kind, and mkdirAll reports its failures through it. joinPath works on the text
 * alone, so it touches no file and follows no symbolic link.
 */
#include "shell/logger/fs_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace shell::logger {

core::Error osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // "No such file or directory" -> "no such file or directory", leaving acronyms alone.
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  core::ErrorKind kind = core::ErrorKind::Unknown;
  if (err == ENOENT) kind = core::ErrorKind::NotFound;
  if (err == EACCES || err == EPERM) kind = core::ErrorKind::PermissionDenied;
  if (err == EEXIST) kind = core::ErrorKind::AlreadyExists;
  return core::Error(fmt::format("{} {}: {}", op, path, reason), kind);
}

// Works from the top down by recursion: for "a/b/c" it makes "a", then "a/b", then "a/b/c". A path
// that exists but is no directory fails with ENOTDIR.
core::Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(osError("mkdir", dir, ENOTDIR));
  }
  std::string_view path = dir;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // A slash at 0 is the root, which needs no making.
  if (slash != std::string_view::npos && slash > 0) {
    if (auto s = mkdirAll(std::string(path.substr(0, slash))); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(osError("mkdir", dir, err));
  }
  return core::Ok();
}

std::string joinPath(std::string_view base, std::string_view name) {
  // Joining "logs/" and "x/../a" gives "logs//x/../a", which normalises to "logs/a"; two empty
  // parts give ".".
  std::string joined(base);
  if (!joined.empty() && !name.empty()) joined.push_back('/');
  joined.append(name);
  if (joined.empty()) return ".";
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace shell::logger
