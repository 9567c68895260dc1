/*
 * Walks from an allowed directory down to a target one component at a time, holding a descriptor
 * at each step. componentsBelow turns a resolved path into the names that openDirBeneath then
 * opens in order, and Fd closes each directory once the walk has moved past it.
 */
#include "tools/file/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tools::file {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

core::Error pathError(std::string_view op, std::string_view path, int err) {
  std::string reason = ::strerror(err);
  // Lower-case like the rest of the error texts ("no such file or directory").
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = reason[0] - 'A' + 'a';
  core::ErrorKind kind = core::ErrorKind::Unknown;
  if (err == ENOENT) kind = core::ErrorKind::NotFound;
  // ELOOP counts as a denial because an open with O_NOFOLLOW can report it when the last component
  // is a link.
  if (err == EACCES || err == EPERM || err == ELOOP) kind = core::ErrorKind::PermissionDenied;
  return core::Error(fmt::format("{} {}: {}", op, path, reason), kind);
}

core::Result<std::vector<std::string>> componentsBelow(const std::string& root,
                                                       const std::string& real) {
  std::string_view rest(real);
  if (root != "/") {
    // The character after the prefix must be a slash: "/database/x" is not below "/data". The root
    // "/" skips this, as it already ends in one.
    if (rest.substr(0, root.size()) != root ||
        (rest.size() > root.size() && rest[root.size()] != '/')) {
      return core::Fail(fmt::format("{} is not below {}", real, root));
    }
    rest.remove_prefix(root.size());
  }
  std::vector<std::string> parts;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return core::Fail(fmt::format("{} climbs out of {}", real, root));
    parts.emplace_back(part);
  }
  return parts;
}

core::Result<Fd> openDirBeneath(const std::string& root, const std::vector<std::string>& components,
                                bool create, const std::string& displayPath) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(::open(root.c_str(), kDirFlags));
  if (!dir.valid()) return core::Fail(pathError("open", displayPath, errno));
  for (const auto& name : components) {
    int fd = ::openat(dir.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have just made the name; the reopening
      // below still refuses a link or a plain file.
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return core::Fail(pathError("mkdir", displayPath, errno));
      }
      fd = ::openat(dir.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) return core::Fail(pathError(create ? "mkdir" : "open", displayPath, errno));
    // The assignment closes the parent, so only the newest directory stays open.
    dir = Fd(fd);
  }
  return dir;
}

}  // namespace tools::file
