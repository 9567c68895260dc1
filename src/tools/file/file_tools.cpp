/*
 * Runs five file tools on paths taken from JSON arguments. A call checks its arguments, makes the
 * path absolute, confines it to the allowed directories, opens the directory that holds it with
 * openParent and then acts on the last component relative to that descriptor. Working from
 * descriptors instead of path text keeps a later change to a directory on the way from redirecting
 * the operation. The writing handlers confine through confineWrite, which takes read_only into
 * account. FileTools chooses which tools exist, and make ties each handler to its own copy of the
 * configuration.
 */
#include "tools/file/file_tools.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "tools/file/beneath.h"
#include "tools/file/confine.h"

namespace tools::file {

namespace {

namespace fs = std::filesystem;

// The directory that holds a confined path, opened by the safe walk, and the last component
// (empty when the path is the allowed directory itself, which dir then is).
struct Parent {
  Fd dir;
  std::string name;
};

// Splits the resolved path into the directories to walk and the name to act on: root /srv and real
// /srv/a/b.txt give the parts a and b.txt, so dir is /srv/a and name is b.txt. With create set
// only directories are made; the last component is not touched, so callers open it themselves with
// no-follow flags and must handle an empty name.
core::Result<Parent> openParent(const Confined& c, bool create, const std::string& display) {
  auto parts = componentsBelow(c.root, c.real);
  if (!parts) return core::Fail(parts.error());
  Parent p;
  // back() on an empty vector is undefined, and no parts means the allowed directory itself was
  // named.
  if (!parts->empty()) {
    p.name = parts->back();
    parts->pop_back();
  }
  auto dir = openDirBeneath(c.root, *parts, create, display);
  if (!dir) return core::Fail(dir.error());
  p.dir = std::move(*dir);
  return p;
}

// The absolute, cleaned form of a tool's path argument, or "<tool>: <cause>".
core::Result<std::string> absoluteFor(const char* tool, const std::string& path) {
  auto abs = makeAbsolute(path);
  // The tool name is added here, so callers hand this error to Result::Fail directly; going
  // through fail would name the tool twice.
  if (!abs) return core::Wrap(tool, abs.error());
  return abs;
}

// For errors that do not name the tool yet. The prefix may also carry the failing stage, as in
// "write_file: cannot create directories".
Result fail(const char* tool, const core::Error& err) {
  return Result::Fail(core::Error::Wrap(tool, err));
}

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// clock's tick can hold it.
std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// One tab-separated line: prefix "src", name "a.c" and 120 bytes give "src/a.c", "file", "120" and
// the time. The callers stat without following links, so a link shows as "file" with the size and
// time of the link itself.
std::string formatEntry(const std::string& prefix, const std::string& name,
                        const struct stat& st) {
  std::string shown = prefix.empty() ? name : prefix + "/" + name;
  return fmt::format("{}\t{}\t{}\t{}", shown, S_ISDIR(st.st_mode) ? "dir" : "file",
                     static_cast<int64_t>(st.st_size), core::FormatRFC3339(mtimeOf(st)));
}

// Entry names of an open directory in name order, "." and ".." left out.
core::Result<std::vector<std::string>> readNames(int dirFd, const std::string& display) {
  // closedir closes the descriptor it works on, so it gets a copy and dirFd stays open for the
  // callers' fstatat and openat. The copy shares its read position with dirFd, which is why the
  // stream is rewound before reading.
  int copy = ::dup(dirFd);
  if (copy < 0) return core::Fail(pathError("open", display, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // A failed fdopendir leaves the copy open, so it is closed here, with errno saved first
    // because close may overwrite it.
    int err = errno;
    ::close(copy);
    return core::Fail(pathError("open", display, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // cleared again after each entry because storing the name may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(pathError("readdirent", display, err));
  // The system returns entries in no fixed order; sorting makes the listing, and the choice of
  // entries that fit under the limit, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The root directory already ends in its slash: "/" and "etc" give "/etc", not "//etc".
std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Lists one level with no limit of its own; listDirectory does the cutting. An entry that vanishes
// between readNames and the stat is dropped silently, but failing to read the directory is an
// error here, whereas walkTree skips such a directory.
core::Result<std::vector<std::string>> listFlat(int dirFd, const std::string& dir,
                                                const std::vector<std::string>& allowed) {
  auto names = readNames(dirFd, dir);
  if (!names) return core::Fail(names.error());
  std::vector<std::string> lines;
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is listed only when its target passes the confinement check. The full path is rebuilt
    // for this because validatePath takes a path, not a descriptor.
    if (S_ISLNK(st.st_mode) && !validatePath(joinPath(dir, name), allowed)) continue;
    lines.push_back(formatEntry("", name, st));
  }
  return lines;
}

// Depth first, in lexical order, never following a link; false once the listing is full.
bool walkTree(int dirFd, const std::string& absDir, const std::string& rel,
              const std::vector<std::string>& allowed, std::vector<std::string>& lines) {
  auto names = readNames(dirFd, absDir);
  if (!names) return true;  // an unreadable directory: its contents are skipped
  for (const auto& name : *names) {
    // lines is shared by all levels of the recursion, so testing it before each entry bounds the
    // whole tree and not just one directory.
    if (lines.size() >= kMaxListEntries) return false;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string full = joinPath(absDir, name);
    if (S_ISLNK(st.st_mode) && !validatePath(full, allowed)) continue;
    lines.push_back(formatEntry(rel, name, st));
    // A link to a directory still has link mode here, so it is listed but not entered, and a cycle
    // of links cannot make the walk endless.
    if (!S_ISDIR(st.st_mode)) continue;
    // Opened relative to the parent's descriptor; O_NOFOLLOW refuses a link put in the directory's
    // place since the stat. A directory that cannot be opened keeps its own line but adds no
    // contents. sub stays open while its subtree is walked, so one descriptor is held per level of
    // depth.
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    // full is for link checks and rel for display: listing /srv/a, the directory b gives full
    // "/srv/a/b" and rel "b". A false result passes up through every level and ends the walk.
    if (!walkTree(sub.get(), full, rel.empty() ? name : rel + "/" + name, allowed, lines)) {
      return false;
    }
  }
  return lines.size() < kMaxListEntries;
}

// write may take fewer bytes than offered, so the view moves on by n and the rest is offered
// again: of 100 bytes, a write of 60 leaves 40. EINTR means nothing was taken and the same bytes
// are retried. After any other error part of the data may already be in the file.
core::Status writeAll(int fd, std::string_view data, const std::string& display) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(pathError("write", display, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Eight bytes become sixteen hex digits between ".write_file-" and ".tmp".
std::string tempName() {
  unsigned char raw[8] = {};
  // Without random bytes the clock is enough: the name only has to differ from those in use, and
  // replaceFile's O_EXCL turns a collision into another attempt instead of an overwritten file.
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(raw, &t, sizeof raw);
  }
  std::string name = ".write_file-";
  for (unsigned char b : raw) name += fmt::format("{:02x}", b);
  return name + ".tmp";
}

// Overwrites the existing file name inside dir where it stands: the same inode, so its other
// hard links, its owner and its mode stay. Written from the start and then cut to length, so
// a failed write leaves the old tail rather than an empty file.
core::Status overwriteInPlace(int dir, const std::string& name, std::string_view content,
                              const std::string& display) {
  // Without O_CREAT a file that has vanished meanwhile is an error, not a new file. O_NONBLOCK
  // makes the open fail at once, instead of waiting, if the name has become a pipe with no reader.
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return core::Fail(pathError("open", display, errno));
  if (auto st = writeAll(fd.get(), content, display); !st) return st;
  // Needed when the new content is shorter: 10 bytes written over 25 leave 15 old bytes behind
  // until this cut.
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    return core::Fail(pathError("truncate", display, errno));
  }
  // Closed by hand so that an error reported only at close reaches the caller; release keeps the
  // destructor from closing the same number again.
  if (::close(fd.release()) != 0) return core::Fail(pathError("close", display, errno));
  return core::Ok();
}

// Writes content to name inside dir. Where it is safe, through a temporary file in the same
// directory and a rename, so readers see the old or the new file, never a half-written one;
// the replacement takes the old file's owner, group and permission bits, and a new file gets
// 0644 (less the umask). A rename would change what the file is, so an existing file is
// written in place instead when it has other hard links (they would keep the old content),
// when its owner or group cannot be given to the replacement, or when the directory takes no
// new entries (a writable file in a read-only directory).
core::Status replaceFile(int dir, const std::string& name, std::string_view content,
                         const std::string& display) {
  struct stat st;
  // st is filled only when exists is true. The later uses of st all sit behind regular, which
  // implies it.
  const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(st.st_mode)) return core::Fail(pathError("open", display, EISDIR));
  // An existing entry that is neither a directory nor a regular file is handled like a new one:
  // nothing is copied from it, and the rename takes its place.
  const bool regular = exists && S_ISREG(st.st_mode);
  if (regular && st.st_nlink > 1) return overwriteInPlace(dir, name, content, display);

  std::string tmp;
  Fd fd;
  // Only a name already taken is worth another try, up to eight in all; any other error would just
  // repeat, so it ends the loop.
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    tmp = tempName();
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0644));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) {
    int err = errno;
    // Only an existing regular file can fall back to writing in place; for a new name the open
    // error is the answer.
    if (regular && (err == EACCES || err == EPERM)) {
      return overwriteInPlace(dir, name, content, display);
    }
    return core::Fail(pathError("open", display, err));
  }
  // Each failure from here on must run this, or the temporary file stays behind in the directory.
  // errno is saved before the call because unlinkat may overwrite it.
  auto cleanup = [&] { ::unlinkat(dir, tmp.c_str(), 0); };
  if (regular) {
    struct stat mine;
    // The temporary file starts with the process's own ids. fchown is tried only when they differ
    // from the old file's, since an ordinary user may not give files away.
    if (::fstat(fd.get(), &mine) != 0 ||
        ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
         ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)) {
      // Closes the temporary file before it is removed. No content has gone into it yet, so
      // changing to the in-place path loses nothing.
      fd = Fd();
      cleanup();
      return overwriteInPlace(dir, name, content, display);
    }
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
      int err = errno;
      cleanup();
      return core::Fail(pathError("chmod", display, err));
    }
  }
  if (auto st2 = writeAll(fd.get(), content, display); !st2) {
    cleanup();
    return st2;
  }
  // The data must reach the disk before the rename gives it the real name; otherwise a crash could
  // leave that name on an empty or partial file.
  if (::fdatasync(fd.get()) != 0) {
    int err = errno;
    cleanup();
    return core::Fail(pathError("sync", display, err));
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    cleanup();
    return core::Fail(pathError("close", display, err));
  }
  // Both names are relative to the same directory, so the rename stays within one file system and
  // swaps the entry in a single step.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    cleanup();
    return core::Fail(pathError("open", display, err));
  }
  return core::Ok();
}

Result readFile(const config::FileOpsToolCfg& cfg, const Args& args) {
  const std::string path = GetString(args, "path");
  if (path.empty()) return Result::Fail("read_file: path is required");
  auto abs = absoluteFor("read_file", path);
  if (!abs) return Result::Fail(abs.error());
  auto c = confine(*abs, cfg.allowed_paths);
  if (!c) return Result::Fail(c.error());
  auto parent = openParent(*c, false, *abs);
  if (!parent) return fail("read_file", parent.error());
  // An empty name is the allowed directory itself; its descriptor is duplicated so that fd owns
  // one, and the read below then fails with the system's error. For a named file O_NOFOLLOW
  // rejects a link put there after confine resolved the path, and O_NONBLOCK keeps the open of a
  // pipe from waiting for a writer.
  Fd fd(parent->name.empty()
            ? ::dup(parent->dir.get())
            : ::openat(parent->dir.get(), parent->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail("read_file", pathError("open", *abs, errno));

  // One byte beyond the limit tells a cut file from one of exactly the limit.
  std::string data(kMaxReadBytes + 1, '\0');
  size_t got = 0;
  // read may deliver less than asked, so the loop goes on until the buffer is full or the file
  // ends.
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe or device with nothing ready gives EAGAIN; what has arrived so far is returned
      // instead of waiting.
      if (errno == EAGAIN) break;
      return fail("read_file", pathError("read", *abs, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unused zero bytes, which would otherwise count as file content in CapReadOutput.
  data.resize(got);
  return Result::Ok(CapReadOutput(std::move(data)));
}

Result listDirectory(const config::FileOpsToolCfg& cfg, const Args& args) {
  const std::string path = GetString(args, "path");
  if (path.empty()) return Result::Fail("list_directory: path is required");
  const bool recursive = getBool(args, "recursive");
  auto abs = absoluteFor("list_directory", path);
  if (!abs) return Result::Fail(abs.error());
  auto c = confine(*abs, cfg.allowed_paths);
  if (!c) return Result::Fail(c.error());
  auto parent = openParent(*c, false, *abs);
  if (!parent) return fail("list_directory", parent.error());
  Fd dir;
  if (parent->name.empty()) {
    dir = std::move(parent->dir);
  } else {
    struct stat st;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("list_directory", pathError("stat", *abs, errno));
    }
    // Tested apart from the open so that a plain file gets a clear message; O_DIRECTORY below
    // still covers a change in between.
    if (!S_ISDIR(st.st_mode)) {
      return Result::Fail(
          fmt::format("list_directory: {} is not a directory", core::Quote(*abs)));
    }
    dir = Fd(::openat(parent->dir.get(), parent->name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return fail("list_directory", pathError("open", *abs, errno));
  }

  std::vector<std::string> lines;
  if (recursive) {
    // The empty prefix makes entries appear relative to the listed directory; *abs serves only the
    // link checks and error texts.
    walkTree(dir.get(), *abs, "", cfg.allowed_paths, lines);
  } else {
    auto flat = listFlat(dir.get(), *abs, cfg.allowed_paths);
    if (!flat) return fail("list_directory", flat.error());
    lines = std::move(*flat);
  }
  bool truncated = lines.size() > kMaxListEntries;
  if (truncated) lines.resize(kMaxListEntries);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (truncated) {
    out += fmt::format("\n... (truncated, showing {} of more entries)", kMaxListEntries);
  }
  return Result::Ok(std::move(out));
}

// The write check returns only a status, so the path is confined once more to get the root and
// real path that openParent needs. Writing handlers must call this and not confine alone, because
// read_only is passed on only here.
core::Result<Confined> confineWrite(const config::FileOpsToolCfg& cfg, const std::string& abs) {
  if (auto st = validateWritePath(abs, cfg.allowed_paths, cfg.read_only); !st) {
    return core::Fail(st.error());
  }
  return confine(abs, cfg.allowed_paths);
}

Result writeFile(const config::FileOpsToolCfg& cfg, const Args& args) {
  const std::string path = GetString(args, "path");
  const std::string content = GetString(args, "content");
  if (path.empty()) return Result::Fail("write_file: path is required");
  // Empty content is refused, so this tool cannot be used to empty a file.
  if (content.empty()) return Result::Fail("write_file: content is required");
  // Exactly 1 << 20 bytes (1048576) still pass; one more is refused before the disk is touched.
  if (content.size() > kMaxWriteBytes) {
    return Result::Fail("write_file: content exceeds maximum size of 1 MB");
  }
  auto abs = absoluteFor("write_file", path);
  if (!abs) return Result::Fail(abs.error());
  auto c = confineWrite(cfg, *abs);
  if (!c) return Result::Fail(c.error());
  // Missing directories are made only now, after the argument, size and confinement checks, so a
  // call refused by those leaves no directories behind.
  auto parent = openParent(*c, true, *abs);
  if (!parent) return fail("write_file: cannot create directories", parent.error());
  if (parent->name.empty()) return fail("write_file", pathError("open", *abs, EISDIR));
  if (auto st = replaceFile(parent->dir.get(), parent->name, content, *abs); !st) {
    return fail("write_file", st.error());
  }
  return Result::Ok(fmt::format("wrote {} bytes to {}", content.size(), *abs));
}

Result appendFile(const config::FileOpsToolCfg& cfg, const Args& args) {
  const std::string path = GetString(args, "path");
  const std::string content = GetString(args, "content");
  if (path.empty()) return Result::Fail("append_file: path is required");
  if (content.empty()) return Result::Fail("append_file: content is required");
  auto abs = absoluteFor("append_file", path);
  if (!abs) return Result::Fail(abs.error());
  auto c = confineWrite(cfg, *abs);
  if (!c) return Result::Fail(c.error());

  int64_t existing = 0;
  // A first pass that creates nothing, so an append over the limit makes no directories. Its
  // failure is ignored and leaves existing at 0, since the second openParent creates what is
  // missing or reports the error.
  if (auto p = openParent(*c, false, *abs); p && !p->name.empty()) {
    struct stat st;
    if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      existing = st.st_size;
    }
  }
  // The limit is inclusive: 10485700 bytes present and 60 appended make 10485760 and pass, while
  // 61 are refused.
  const int64_t total = existing + static_cast<int64_t>(content.size());
  if (total > static_cast<int64_t>(kMaxAppendTotal)) {
    return Result::Fail(fmt::format(
        "append_file: resulting file size ({} bytes) exceeds 10 MB limit", total));
  }
  auto parent = openParent(*c, true, *abs);
  if (!parent) return fail("append_file: cannot create directories", parent.error());
  if (parent->name.empty()) return fail("append_file", pathError("open", *abs, EISDIR));
  // O_APPEND moves each write to the current end of the file, so data another process adds between
  // two writes of writeAll is not overwritten.
  Fd fd(::openat(parent->dir.get(), parent->name.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail("append_file", pathError("open", *abs, errno));
  if (auto st = writeAll(fd.get(), content, *abs); !st) return fail("append_file", st.error());
  if (::close(fd.release()) != 0) return fail("append_file", pathError("close", *abs, errno));
  return Result::Ok(fmt::format("appended {} bytes to {} (total size: {} bytes)", content.size(),
                                *abs, total));
}

Result deleteFile(const config::FileOpsToolCfg& cfg, const Args& args) {
  const std::string path = GetString(args, "path");
  if (path.empty()) return Result::Fail("delete_file: path is required");
  auto abs = absoluteFor("delete_file", path);
  if (!abs) return Result::Fail(abs.error());
  auto c = confineWrite(cfg, *abs);
  if (!c) return Result::Fail(c.error());

  // What the path leads to decides: a directory (or a link to one) is never removed.
  auto target = openParent(*c, false, *abs);
  if (!target) return fail("delete_file", target.error());
  struct stat st;
  // The path is an allowed directory itself; with no name to look up, its descriptor is examined,
  // and the directory test below refuses it.
  if (target->name.empty()) {
    if (::fstat(target->dir.get(), &st) != 0) {
      return fail("delete_file", pathError("stat", *abs, errno));
    }
  } else if (::fstatat(target->dir.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("delete_file", pathError("stat", *abs, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return Result::Fail(fmt::format("delete_file: {} is a directory, only files can be deleted",
                                    core::Quote(*abs)));
  }

  // What is removed is the last component itself (a link, not its target), so the directory
  // holding it must be allowed too: a link outside pointing inside removes nothing.
  const fs::path p(*abs);
  // With /srv/link leading to /srv/data/f.txt, the stat above looked at f.txt, while this confines
  // /srv, the directory whose entry goes away.
  auto holder = confine(p.parent_path().string(), cfg.allowed_paths);
  if (!holder) {
    return Result::Fail(
        fmt::format("path {} not under any allowed path", core::Quote(*abs)));
  }
  auto parts = componentsBelow(holder->root, holder->real);
  if (!parts) return fail("delete_file", parts.error());
  auto dir = openDirBeneath(holder->root, *parts, false, *abs);
  if (!dir) return fail("delete_file", dir.error());
  // Without AT_REMOVEDIR the call refuses a directory, so one put under this name since the stat
  // survives.
  if (::unlinkat(dir->get(), p.filename().c_str(), 0) != 0) {
    return fail("delete_file", pathError("remove", *abs, errno));
  }
  return Result::Ok(fmt::format("deleted {}", *abs));
}

// The lambda holds its own copy of cfg, so a tool may outlive the configuration it was built from.
// Arguments that are not a JSON object become an empty one, so the handler answers with its usual
// "path is required".
Tool make(Def def, Result (*fn)(const config::FileOpsToolCfg&, const Args&),
          const config::FileOpsToolCfg& cfg) {
  return Tool{std::move(def), [cfg, fn](const core::Context&, const Args& args) -> Result {
                if (!args.is_object()) return fn(cfg, Args::object());
                return fn(cfg, args);
              }};
}

}  // namespace

bool getBool(const Args& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  // The text "true" and the number 1 count as false. The type test must come first, as get<bool>
  // throws on other types.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The schema marks path as required, yet readFile tests it again, because make passes on whatever
// object it receives.
Tool NewReadFile(const config::FileOpsToolCfg& cfg) {
  return make({"read_file",
               "Read the contents of a local file.",
               {{"path", "string", "Absolute path to the file to read", true}}},
              readFile, cfg);
}

Tool NewListDirectory(const config::FileOpsToolCfg& cfg) {
  return make({"list_directory",
               "List files and directories at the given path. Returns name, size, type "
               "(file/dir), and modification date for each entry.",
               {{"path", "string", "Absolute path to the directory to list", true},
                {"recursive", "boolean", "List recursively (default: false)", false}}},
              listDirectory, cfg);
}

Tool NewWriteFile(const config::FileOpsToolCfg& cfg) {
  return make({"write_file",
               "Write content to a local file. Creates the file if it does not exist. Creates "
               "parent directories if needed. Overwrites existing content.",
               {{"path", "string", "Absolute path to the file to write", true},
                {"content", "string", "Content to write to the file", true}}},
              writeFile, cfg);
}

Tool NewAppendFile(const config::FileOpsToolCfg& cfg) {
  return make({"append_file",
               "Append content to the end of a local file. Creates the file if it does not "
               "exist.",
               {{"path", "string", "Absolute path to the file to append to", true},
                {"content", "string", "Content to append to the file", true}}},
              appendFile, cfg);
}

Tool NewDeleteFile(const config::FileOpsToolCfg& cfg) {
  return make({"delete_file",
               "Delete a single file. Cannot delete directories.",
               {{"path", "string", "Absolute path to the file to delete", true}}},
              deleteFile, cfg);
}

std::vector<Tool> FileTools(const config::FileOpsToolCfg& cfg) {
  std::vector<Tool> tools{NewReadFile(cfg), NewListDirectory(cfg)};
  // A read-only configuration does not offer the writing tools at all; confineWrite passes
  // read_only on as well, which covers a tool built directly through NewWriteFile and its
  // siblings.
  if (!cfg.read_only) {
    tools.push_back(NewWriteFile(cfg));
    tools.push_back(NewAppendFile(cfg));
    tools.push_back(NewDeleteFile(cfg));
  }
  return tools;
}

void RegisterFileTools(Registry& registry, const config::AgentConfig& cfg,
                       const core::Logger& logger) {
  if (!cfg.tools.file_ops.enabled) return;
  // Only a warning: the tools are registered all the same, so a call gets an error from the tool
  // itself.
  if (cfg.tools.file_ops.allowed_paths.empty()) {
    logger.Warn("file tools have no allowed paths (tools.file_ops.allowed_paths): every call "
                "is refused");
  }
  for (auto& tool : FileTools(cfg.tools.file_ops)) registry.Register(std::move(tool));
  logger.Debug("registered file tools");
}

}  // namespace tools::file
