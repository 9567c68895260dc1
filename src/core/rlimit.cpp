/*
 * Reads the process's descriptor limits, then lifts the soft one as far as the hard limit or the
 * kernel allows, and reports a failed system call with its errno text.
 */
#include "core/rlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace core {

Result<OpenFileLimit> RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Fail(std::string("getrlimit: ") + std::strerror(errno));
  }
  OpenFileLimit out{rl.rlim_cur, rl.rlim_cur, rl.rlim_max};
  if (rl.rlim_cur == rl.rlim_max) return out;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel caps descriptors at fs.nr_open; asking for more fails.
    want = 1048576;
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    // A file that can't be read, or that holds 0, leaves the fallback in place.
    if (in >> n && n > 0) want = static_cast<rlim_t>(n);
  }
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Fail(std::string("setrlimit: ") + std::strerror(errno));
  }
  out.now = want;
  return out;
}

}  // namespace core
