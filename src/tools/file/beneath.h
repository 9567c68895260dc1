// Opening files below an allowed directory so that the check holds for what is actually
// opened: the walk starts at the allowed directory's descriptor and opens one component at a
// time with O_NOFOLLOW, so a link swapped in after the check makes the open fail instead of
// leading elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tools::file {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "<op> <path>: <reason>" for an errno value, the shape of the tools' file errors.
core::Error pathError(std::string_view op, std::string_view path, int err);

// The components of real below root ("" components and "." dropped); fails on ".." and on a
// real that is not root or inside it.
core::Result<std::vector<std::string>> componentsBelow(const std::string& root,
                                                       const std::string& real);

// Opens the directory root/components... without following any link on the way. With
// create, missing directories are made with mode 0755 the same way. displayPath names the
// path in errors.
core::Result<Fd> openDirBeneath(const std::string& root, const std::vector<std::string>& components,
                                bool create, const std::string& displayPath);

}  // namespace tools::file
