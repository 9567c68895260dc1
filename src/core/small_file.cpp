/*
 * Reads a file into memory in steps of up to 16384 bytes and gives up as soon as the size would
 * pass the limit, turning system errors into kinds and lower-cased messages.
 */
#include "core/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace core {

namespace {

ErrorKind errnoErrorKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    default: return ErrorKind::Unknown;
  }
}

// "open <path>: no such file or directory": system reasons in lower case, like our own.
Error sysError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // A capital followed by a lower-case letter is lowered; "I/O error" keeps its capital, as '/'
  // sorts before 'a'.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] >= 'a')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(fmt::format("{} {}: {}", op, path, text), errnoErrorKind(err));
}

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds maxBytes; a file of exactly maxBytes passes.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Fail(fmt::format("{} is larger than the limit of {} bytes", path, maxBytes),
                  ErrorKind::InvalidArgument);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace core
