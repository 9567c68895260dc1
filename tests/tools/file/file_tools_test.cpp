/*
 * Tests the tools that read, list, write, append to and delete files, on a real temporary
 * directory. The fixture makes two siblings, data, which is allowed, and outside, which holds a
 * secret no tool may reach. Its helpers build a tool from the current cfg, execute it and return
 * the result, while slurp and write go to the disk directly, so the tools are not used to check
 * themselves. Beyond formats and size limits, much of the code is about confinement: paths with
 * "..", links, and names swapped by another thread during a call.
 */
#include "tools/file/file_tools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/format.h"
#include "tests/common/temp_dir.h"
#include "tools/file/confine.h"

namespace tools::file {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads a file as it is on disk, following links. A file that cannot be opened gives an empty
// string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two directories side by side, one allowed and one not. A test may change cfg at any point: the
// helpers build their tool anew for each call, so the next call sees the change.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.Path().empty());
    // Resolved, so that expected texts match what the tools print.
    base = *resolveReal(tmp.Path());
    data = base + "/data";
    outside = base + "/outside";
    fs::create_directories(data);
    fs::create_directories(outside);
    write(outside + "/secret.txt", "SECRET");
    cfg.enabled = true;
    // The one allowed entry; base itself is not allowed, nor is outside.
    cfg.allowed_paths = {data};
  }

  // Creates missing parents and overwrites in place, without going through the tools or their
  // checks.
  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  Result call(const Tool& tool, const json& args) {
    return tool.Exec(core::Context::Background(), args);
  }
  Result read(const std::string& path) { return call(NewReadFile(cfg), {{"path", path}}); }
  // Null leaves the argument out altogether. It is a json value rather than a bool so that a test
  // can pass something of the wrong type.
  Result list(const std::string& path, json recursive = nullptr) {
    json args = {{"path", path}};
    if (!recursive.is_null()) args["recursive"] = recursive;
    return call(NewListDirectory(cfg), args);
  }
  Result writeFile(const std::string& path, const std::string& content) {
    return call(NewWriteFile(cfg), {{"path", path}, {"content", content}});
  }
  Result append(const std::string& path, const std::string& content) {
    return call(NewAppendFile(cfg), {{"path", path}, {"content", content}});
  }
  Result remove(const std::string& path) { return call(NewDeleteFile(cfg), {{"path", path}}); }

  // A success reads "<ok>", so a call that should have failed shows up as a plain difference in
  // text.
  static std::string errText(const Result& r) { return r.Err ? r.Err->Message() : "<ok>"; }
  // p is the path as the tool reports it: absolute and without "..", but with a link under its own
  // name and not that of its target.
  static std::string notAllowed(const std::string& p) {
    return "path " + core::Quote(p) + " not under any allowed path";
  }

  testutil::TempDir tmp{"file-tools"};
  std::string base, data, outside;
  config::FileOpsToolCfg cfg;
};

TEST_F(FileToolsTest, Definitions) {
  struct Case {
    Tool tool;
    std::string name, description;
    std::vector<Param> params;
  };
  const Case cases[] = {
      {NewReadFile(cfg), "read_file", "Read the contents of a local file.",
       {{"path", "string", "Absolute path to the file to read", true}}},
      {NewListDirectory(cfg), "list_directory",
       "List files and directories at the given path. Returns name, size, type (file/dir), and "
       "modification date for each entry.",
       {{"path", "string", "Absolute path to the directory to list", true},
        {"recursive", "boolean", "List recursively (default: false)", false}}},
      {NewWriteFile(cfg), "write_file",
       "Write content to a local file. Creates the file if it does not exist. Creates parent "
       "directories if needed. Overwrites existing content.",
       {{"path", "string", "Absolute path to the file to write", true},
        {"content", "string", "Content to write to the file", true}}},
      {NewAppendFile(cfg), "append_file",
       "Append content to the end of a local file. Creates the file if it does not exist.",
       {{"path", "string", "Absolute path to the file to append to", true},
        {"content", "string", "Content to append to the file", true}}},
      {NewDeleteFile(cfg), "delete_file", "Delete a single file. Cannot delete directories.",
       {{"path", "string", "Absolute path to the file to delete", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tool.Def.Name, c.name);
    EXPECT_EQ(c.tool.Def.Description, c.description);
    // Stops here on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(c.tool.Def.Parameters.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(c.tool.Def.Parameters[i].Name, c.params[i].Name);
      EXPECT_EQ(c.tool.Def.Parameters[i].Type, c.params[i].Type);
      EXPECT_EQ(c.tool.Def.Parameters[i].Description, c.params[i].Description);
      EXPECT_EQ(c.tool.Def.Parameters[i].Required, c.params[i].Required);
    }
  }
}

// In read-only mode the writing tools are not offered at all. ReadOnlyRefusesWrites covers the
// second barrier, for a tool that was built anyway.
TEST_F(FileToolsTest, ReadOnlyOffersOnlyTheReadingTools) {
  cfg.read_only = true;
  std::vector<std::string> names;
  for (const auto& t : FileTools(cfg)) names.push_back(t.Def.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "list_directory"}));
  cfg.read_only = false;
  EXPECT_EQ(FileTools(cfg).size(), 5u);
}

TEST_F(FileToolsTest, BadArgumentsAreToolErrors) {
  // One byte over the limit, the smallest content that must be refused.
  const std::string big(kMaxWriteBytes + 1, 'x');
  struct Case {
    Tool tool;
    json args;
    std::string err;
  };
  // A path that is missing, empty or not text gets the same message, and so do arguments that are
  // not an object. Argument and system errors start with the tool's name; a refusal by the path
  // check does not. In the case with "..", the path is reduced first and the refusal names the
  // result, under outside.
  const Case cases[] = {
      {NewReadFile(cfg), json::object(), "read_file: path is required"},
      {NewReadFile(cfg), {{"path", 42}}, "read_file: path is required"},
      {NewReadFile(cfg), json::array({"x"}), "read_file: path is required"},
      {NewListDirectory(cfg), {{"path", nullptr}}, "list_directory: path is required"},
      {NewWriteFile(cfg), {{"content", "x"}}, "write_file: path is required"},
      {NewWriteFile(cfg), {{"path", data + "/a"}}, "write_file: content is required"},
      {NewWriteFile(cfg), {{"path", data + "/a"}, {"content", json::array()}},
       "write_file: content is required"},
      // The size is checked before the path.
      {NewWriteFile(cfg), {{"path", "/etc/passwd"}, {"content", big}},
       "write_file: content exceeds maximum size of 1 MB"},
      {NewAppendFile(cfg), {{"path", ""}, {"content", "x"}}, "append_file: path is required"},
      {NewAppendFile(cfg), {{"path", data + "/a"}, {"content", false}},
       "append_file: content is required"},
      {NewDeleteFile(cfg), {{"path", true}}, "delete_file: path is required"},
      {NewReadFile(cfg), {{"path", outside + "/secret.txt"}},
       notAllowed(outside + "/secret.txt")},
      {NewReadFile(cfg), {{"path", data + "/../outside/secret.txt"}},
       notAllowed(outside + "/secret.txt")},
      {NewWriteFile(cfg), {{"path", outside + "/new.txt"}, {"content", "x"}},
       notAllowed(outside + "/new.txt")},
      {NewReadFile(cfg), {{"path", data + "/missing.txt"}},
       "read_file: open " + data + "/missing.txt: no such file or directory"},
      {NewListDirectory(cfg), {{"path", data + "/nope"}},
       "list_directory: stat " + data + "/nope: no such file or directory"},
      {NewDeleteFile(cfg), {{"path", data + "/nope"}},
       "delete_file: stat " + data + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the cases carries more than 1 MB of content.
    SCOPED_TRACE(c.args.dump().substr(0, 120));
    Result r = c.tool.Exec(core::Context::Background(), c.args);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err->Message(), c.err);
  }
  // The refused write must not have created the file before failing.
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
}

TEST_F(FileToolsTest, NoAllowedPathsDeniesEverything) {
  // An empty list means nothing is allowed, not that there is no restriction.
  cfg.allowed_paths.clear();
  write(data + "/a.txt", "a");
  // The five operations run while this list is built, before the loop body; the state of the disk
  // is checked once at the end.
  for (const Result& r : {read(data + "/a.txt"), list(data), writeFile(data + "/b", "b"),
                          append(data + "/a.txt", "b"), remove(data + "/a.txt")}) {
    EXPECT_EQ(errText(r), "file: no allowed paths configured, all operations denied");
  }
  EXPECT_TRUE(fs::exists(data + "/a.txt"));
  EXPECT_FALSE(fs::exists(data + "/b"));
}

TEST_F(FileToolsTest, ReadOnlyRefusesWrites) {
  cfg.read_only = true;
  write(data + "/a.txt", "a");
  // The paths lie in the allowed directory, so it is the mode alone that refuses them.
  for (const Result& r : {writeFile(data + "/b", "b"), append(data + "/a.txt", "b"),
                          remove(data + "/a.txt")}) {
    EXPECT_EQ(errText(r), "file: write operations denied (read_only mode)");
  }
  EXPECT_EQ(slurp(data + "/a.txt"), "a");
}

TEST_F(FileToolsTest, ConfinementByDirectoryNotByPrefix) {
  // Its name begins with the text "data", so a comparison of plain text prefixes would let it in.
  fs::create_directories(base + "/database");
  write(base + "/database/x", "db");
  write(data + "/x", "x");
  struct Case {
    std::string path;
    bool accepted;
  };
  // The allowed directory itself counts as inside. A path whose directories do not exist yet is
  // accepted too, since write_file creates them.
  const Case cases[] = {
      {data, true},
      {data + "/x", true},
      {data + "/new/deep/file.txt", true},
      {base + "/database", false},
      {base + "/database/x", false},
      {base, false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validatePath(c.path, cfg.allowed_paths).has_value(), c.accepted);
  }
  // An allowed entry of "/" admits every absolute path.
  EXPECT_TRUE(validatePath("/etc/hostname", {"/"}).has_value());
}

TEST_F(FileToolsTest, ReadCutsAtSixtyFourKiB) {
  // At the limit the content comes back unmarked; one byte more is cut off and the mark is added.
  // The mark comes on top of the limit, so a cut output is longer than kMaxReadBytes.
  write(data + "/exact", std::string(kMaxReadBytes, 'a'));
  write(data + "/over", std::string(kMaxReadBytes, 'b') + "c");
  Result exact = read(data + "/exact");
  ASSERT_FALSE(exact.Failed()) << errText(exact);
  EXPECT_EQ(exact.Output, std::string(kMaxReadBytes, 'a'));
  Result over = read(data + "/over");
  ASSERT_FALSE(over.Failed()) << errText(over);
  EXPECT_EQ(over.Output, std::string(kMaxReadBytes, 'b') + "\n... (truncated)");
}

TEST_F(FileToolsTest, RelativePathIsTakenFromTheWorkingDirectory) {
  write(data + "/notes.txt", "hola");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  const auto saved = fs::current_path();
  fs::current_path(data);
  Result inside = read("notes.txt");
  fs::current_path(outside);
  Result out = read("secret.txt");
  fs::current_path(saved);
  EXPECT_EQ(inside.Output, "hola");
  // The refusal names the absolute path, which shows that the relative one was resolved before it
  // was checked.
  EXPECT_EQ(errText(out), notAllowed(outside + "/secret.txt"));
}

TEST_F(FileToolsTest, AllowedEntryThatIsALinkIsComparedByItsTarget) {
  fs::create_symlink(data, base + "/data-link");
  write(data + "/a.txt", "via link");
  // The allowed entry is now the link. A file under it can be asked for by its real path or
  // through the link, because both sides are resolved before they are compared; outside stays
  // refused.
  cfg.allowed_paths = {base + "/data-link"};
  EXPECT_EQ(read(data + "/a.txt").Output, "via link");
  EXPECT_EQ(read(base + "/data-link/a.txt").Output, "via link");
  EXPECT_EQ(errText(read(outside + "/secret.txt")), notAllowed(outside + "/secret.txt"));
}

TEST_F(FileToolsTest, LinksLeadingOutsideAreRefusedAndHidden) {
  write(data + "/plain.txt", "p");
  // Every link that leads out has "out-" in its name, so one search for that text shows whether a
  // listing gives any of them away.
  fs::create_symlink(outside + "/secret.txt", data + "/out-link");
  fs::create_symlink(outside, data + "/out-dir");
  fs::create_symlink(data + "/plain.txt", data + "/in-link");
  fs::create_directories(data + "/sub");
  fs::create_symlink(outside, data + "/sub/out-dir2");

  // The refusal repeats the name that was asked for and does not reveal where the link leads.
  EXPECT_EQ(errText(read(data + "/out-link")), notAllowed(data + "/out-link"));
  EXPECT_EQ(errText(read(data + "/out-dir/secret.txt")),
            notAllowed(data + "/out-dir/secret.txt"));
  EXPECT_EQ(read(data + "/in-link").Output, "p");

  Result flat = list(data);
  ASSERT_FALSE(flat.Failed()) << errText(flat);
  EXPECT_EQ(flat.Output.find("out-"), std::string::npos) << flat.Output;
  // A link that stays inside is listed with the type of its target.
  EXPECT_NE(flat.Output.find("in-link\tfile\t"), std::string::npos) << flat.Output;
  Result rec = list(data, true);
  ASSERT_FALSE(rec.Failed()) << errText(rec);
  EXPECT_EQ(rec.Output.find("out-"), std::string::npos) << rec.Output;
  // The recursive listing must not enter the directory links either, or the secret's name would
  // appear.
  EXPECT_EQ(rec.Output.find("secret"), std::string::npos) << rec.Output;
  EXPECT_NE(rec.Output.find("sub\tdir\t"), std::string::npos) << rec.Output;

  // Writing through a link that leads out is refused and leaves the outside untouched.
  EXPECT_EQ(errText(writeFile(data + "/out-link", "x")), notAllowed(data + "/out-link"));
  // Here the last name does not exist yet; it is the directory above it that leads out.
  EXPECT_EQ(errText(append(data + "/out-dir/new", "x")), notAllowed(data + "/out-dir/new"));
  EXPECT_EQ(slurp(outside + "/secret.txt"), "SECRET");
  EXPECT_FALSE(fs::exists(outside + "/new"));
}

TEST_F(FileToolsTest, DanglingLinkOutsideNeverCreatesTheTarget) {
  // The link's target does not exist, so the check sees the link's own name inside the
  // allowed directory; the write must still not follow it.
  fs::create_symlink(outside + "/created-by-tool", data + "/dangling");
  // Either outcome is accepted, a refusal or a link replaced by a regular file, as long as nothing
  // appears outside.
  Result w = writeFile(data + "/dangling", "x");
  EXPECT_FALSE(fs::exists(outside + "/created-by-tool"));
  if (!w.Failed()) {
    // Replaced the link itself by a file inside the directory.
    EXPECT_FALSE(fs::is_symlink(data + "/dangling"));
    EXPECT_EQ(slurp(data + "/dangling"), "x");
  }
  // Removes whatever the write left under this name, file or link, without following it.
  fs::remove(data + "/dangling");
  fs::create_symlink(outside + "/created-by-append", data + "/dangling");
  Result a = append(data + "/dangling", "x");
  // Append has no second accepted outcome: it has to fail.
  EXPECT_TRUE(a.Failed());
  EXPECT_FALSE(fs::exists(outside + "/created-by-append"));
}

TEST_F(FileToolsTest, WriteCreatesDirectoriesAndReplacesAtomically) {
  Result r = writeFile(data + "/new/deep/file.txt", "hola");
  ASSERT_FALSE(r.Failed()) << errText(r);
  EXPECT_EQ(r.Output, "wrote 4 bytes to " + data + "/new/deep/file.txt");
  EXPECT_EQ(slurp(data + "/new/deep/file.txt"), "hola");
  // umask returns the old mask while setting a new one, which is how the mask in force when the
  // directories were made is found here. With 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(fs::status(data + "/new/deep").permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(umask(022) & 0777));
  umask(022);

  // Longer than the new content, so leftovers of the old text would show if the file were not cut
  // to size.
  write(data + "/keep.sh", "old content that is longer");
  ::chmod((data + "/keep.sh").c_str(), 0750);
  ASSERT_FALSE(writeFile(data + "/keep.sh", "new").Failed());
  EXPECT_EQ(slurp(data + "/keep.sh"), "new");
  // The rewrite keeps the mode the file had, instead of giving it that of a new file.
  EXPECT_EQ(fs::status(data + "/keep.sh").permissions() & fs::perms::all, fs::perms(0750));

  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(data)) {
    // Part of the name a temporary file of write_file would have.
    EXPECT_EQ(e.path().filename().string().find(".write_file-"), std::string::npos);
  }
  // A directory is not replaced.
  Result dir = writeFile(data + "/new", "x");
  EXPECT_EQ(errText(dir), "write_file: open " + data + "/new: is a directory");
  EXPECT_TRUE(fs::is_directory(data + "/new"));
}

// Runs fn as an unprivileged user (nobody) in a child process when this test runs as root,
// since root writes into any directory; in this process otherwise. True when fn returned true.
bool asUnprivileged(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups go first and the user last, because a process that has given up root may no longer
    // change its groups. The && chain keeps fn from running with rights left over if any step
    // fails. The child leaves through _exit, so it does not go on with the test program or run its
    // exit handlers.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
              fn();
    ::_exit(ok ? 0 : 1);
  }
  // The exit status is all that comes back: 0 for true, 1 for false. A failed EXPECT inside fn
  // would be lost with the child, so fn has to report through its return value. A child killed by
  // a signal counts as false.
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A rewrite never turns the file into another one: its other hard links, its owner, group and
// mode stay, and a file the user may write is written even where the directory takes no new
// entries.
TEST_F(FileToolsTest, WriteKeepsWhatTheFileIs) {
  struct stat before;
  // Hard links: both names show the new content, and it is still one file.
  write(data + "/linked", "old content");
  // A second name for the same file. Renaming a new file over the first name would leave this one
  // with the old content.
  ASSERT_EQ(::link((data + "/linked").c_str(), (data + "/other-name").c_str()), 0);
  ASSERT_EQ(::stat((data + "/linked").c_str(), &before), 0);
  ASSERT_FALSE(writeFile(data + "/linked", "new").Failed());
  EXPECT_EQ(slurp(data + "/linked"), "new");
  EXPECT_EQ(slurp(data + "/other-name"), "new");
  struct stat after;
  ASSERT_EQ(::stat((data + "/linked").c_str(), &after), 0);
  // Same inode and still two links: the content was changed in the existing file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);

  // Another user's file (only root can make one): owner, group and mode stay.
  if (::geteuid() == 0) {
    const std::string theirs = data + "/theirs.txt";
    write(theirs, "old");
    // 65534 is the user and group that asUnprivileged switches to; here it just has to be someone
    // other than root.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0640), 0);
    ASSERT_FALSE(writeFile(theirs, "replaced").Failed());
    ASSERT_EQ(::stat(theirs.c_str(), &after), 0);
    EXPECT_EQ(slurp(theirs), "replaced");
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    // The mask covers the setuid, setgid and sticky bits as well, so a write that added one of
    // them would be noticed.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
  }

  // A writable file in a directory the writer cannot add entries to: written in place, as
  // append_file could.
  const std::string locked = data + "/locked";
  fs::create_directories(locked);
  const std::string file = locked + "/f.txt";
  write(file, "old");
  // The two branches reach the same situation. As root, the directory stays root's while the file
  // goes to the unprivileged user, and the directories above are opened so that the child can get
  // to it. Otherwise this user owns the directory, so its write permission is taken away.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  }
  auto cfgCopy = cfg;
  // The lambda may run in a child process, so it returns one bool instead of using EXPECT.
  // "written in place" has 16 bytes.
  EXPECT_TRUE(asUnprivileged([&] {
    Result r = NewWriteFile(cfgCopy).Exec(core::Context::Background(),
                                          {{"path", file}, {"content", "written in place"}});
    return !r.Failed() && r.Output == "wrote 16 bytes to " + file;
  }));
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(slurp(file), "written in place");
  // The file must be alone: no temporary file may be left from an attempt to replace it.
  for (const auto& e : fs::directory_iterator(locked)) {
    EXPECT_EQ(e.path().filename().string(), "f.txt");
  }
}

TEST_F(FileToolsTest, WriteSizeLimitIsInclusive) {
  // Exactly the limit is accepted in full; one byte more is refused and creates no file.
  Result ok = writeFile(data + "/mb", std::string(kMaxWriteBytes, 'm'));
  ASSERT_FALSE(ok.Failed()) << errText(ok);
  EXPECT_EQ(fs::file_size(data + "/mb"), kMaxWriteBytes);
  EXPECT_EQ(errText(writeFile(data + "/mb2", std::string(kMaxWriteBytes + 1, 'm'))),
            "write_file: content exceeds maximum size of 1 MB");
  EXPECT_FALSE(fs::exists(data + "/mb2"));
}

TEST_F(FileToolsTest, AppendCreatesAndCountsTheTotal) {
  // The log directory does not exist yet, so append creates the parents as well as the file.
  Result first = append(data + "/log/a.txt", "abc");
  ASSERT_FALSE(first.Failed()) << errText(first);
  EXPECT_EQ(first.Output, "appended 3 bytes to " + data + "/log/a.txt (total size: 3 bytes)");
  Result second = append(data + "/log/a.txt", "de");
  // The total is the size after the append: 3 bytes from the first call and 2 from this one.
  EXPECT_EQ(second.Output, "appended 2 bytes to " + data + "/log/a.txt (total size: 5 bytes)");
  EXPECT_EQ(slurp(data + "/log/a.txt"), "abcde");

  // Filled to the limit of 10485760 bytes, so a single byte more gives the 10485761 in the
  // message. The size is checked before anything is written, and the file stays as it was.
  write(data + "/full", std::string(kMaxAppendTotal, 'f'));
  EXPECT_EQ(errText(append(data + "/full", "x")),
            "append_file: resulting file size (10485761 bytes) exceeds 10 MB limit");
  EXPECT_EQ(fs::file_size(data + "/full"), kMaxAppendTotal);
}

TEST_F(FileToolsTest, DeleteRemovesFilesAndLinksButNeverDirectories) {
  write(data + "/a.txt", "a");
  write(data + "/target.txt", "t");
  fs::create_directories(data + "/dir");
  fs::create_symlink(data + "/target.txt", data + "/file-link");
  fs::create_symlink(data + "/dir", data + "/dir-link");
  // A link outside the allowed directory pointing inside: removing it would touch the
  // outside.
  fs::create_symlink(data + "/target.txt", outside + "/link-in");

  EXPECT_EQ(remove(data + "/a.txt").Output, "deleted " + data + "/a.txt");
  EXPECT_FALSE(fs::exists(data + "/a.txt"));
  // Deleting a link removes the link and leaves its target alone.
  EXPECT_EQ(remove(data + "/file-link").Output, "deleted " + data + "/file-link");
  EXPECT_FALSE(fs::is_symlink(data + "/file-link"));
  EXPECT_TRUE(fs::exists(data + "/target.txt"));
  EXPECT_EQ(errText(remove(data + "/dir")),
            "delete_file: " + core::Quote(data + "/dir") +
                " is a directory, only files can be deleted");
  // A link to a directory is refused like the directory itself, since the type is taken from the
  // target.
  EXPECT_EQ(errText(remove(data + "/dir-link")),
            "delete_file: " + core::Quote(data + "/dir-link") +
                " is a directory, only files can be deleted");
  // What counts for a delete is where the name lies, not where the link leads, although this
  // target is in the allowed directory.
  EXPECT_EQ(errText(remove(outside + "/link-in")), notAllowed(outside + "/link-in"));
  EXPECT_TRUE(fs::is_symlink(outside + "/link-in"));
  EXPECT_TRUE(fs::is_directory(data + "/dir"));
}

TEST_F(FileToolsTest, ListingFormatAndLimits) {
  write(data + "/b.txt", "12345");
  fs::create_directories(data + "/a-dir/inner");
  write(data + "/a-dir/inner/c", "c");
  Result flat = list(data);
  ASSERT_FALSE(flat.Failed()) << errText(flat);
  // The size of a directory depends on the file system, so the expected number is asked for rather
  // than written down.
  struct stat st;
  ASSERT_EQ(::stat((data + "/a-dir").c_str(), &st), 0);
  const std::string dirLine = fmt::format("a-dir\tdir\t{}\t", st.st_size);
  // The listing is in name order, so a-dir must open the output. The fields are name, type, size
  // and date, separated by tabs.
  EXPECT_EQ(flat.Output.rfind(dirLine, 0), 0u) << flat.Output;
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(flat.Output.find("\nb.txt\tfile\t5\t"), std::string::npos) << flat.Output;
  // No newline at the end, which is why the line counts below are newlines plus one.
  EXPECT_NE(flat.Output.back(), '\n');

  Result rec = list(data, true);
  std::vector<std::string> names;
  std::stringstream ss(rec.Output);
  // Keeps the part up to the first tab, the name. Names in a recursive listing are relative to the
  // listed directory, and a directory comes before its contents.
  for (std::string line; std::getline(ss, line);) names.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(names, (std::vector<std::string>{"a-dir", "a-dir/inner", "a-dir/inner/c", "b.txt"}));
  // A text "true" is not a boolean: flat listing.
  EXPECT_EQ(list(data, "true").Output, flat.Output);

  fs::create_directories(data + "/empty");
  Result empty = list(data + "/empty");
  ASSERT_FALSE(empty.Failed());
  // An empty directory is a success with empty output, not an error.
  EXPECT_EQ(empty.Output, "");
  EXPECT_EQ(errText(list(data + "/b.txt")),
            "list_directory: " + core::Quote(data + "/b.txt") + " is not a directory");

  fs::create_directories(data + "/many");
  // Names f000 to f599, 100 more than a listing shows.
  for (int i = 0; i < 600; ++i) write(fmt::format("{}/many/f{:03}", data, i), "");
  Result many = list(data + "/many");
  auto lines = std::count(many.Output.begin(), many.Output.end(), '\n') + 1;
  // 500 entries and the line that says the list was cut.
  EXPECT_EQ(lines, 501);
  EXPECT_TRUE(many.Output.ends_with("\n... (truncated, showing 500 of more entries)"));
  Result manyRec = list(data + "/many", true);
  // The recursive listing stops at the same 500 but adds no such line.
  EXPECT_EQ(std::count(manyRec.Output.begin(), manyRec.Output.end(), '\n') + 1, 500);
  EXPECT_EQ(manyRec.Output.find("truncated"), std::string::npos);
}

// A link swapped in between the check and the open must not lead outside. The swap thread
// flips a name inside the allowed directory between a real file and a link to a secret
// outside; a naive check-then-open is run beside the tool to show the window is really hit.
TEST_F(FileToolsTest, LinkSwapRaceNeverLeadsOutside) {
  const std::string victim = data + "/victim";
  write(victim, "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Both replacements are prepared under side names and then renamed over victim. A rename swaps
    // the name in one step, so victim always exists, either as the file or as the link.
    const std::string link = data + "/.swap-link", file = data + "/.swap-file";
    while (!stop.load()) {
      ::symlink((outside + "/secret.txt").c_str(), link.c_str());
      ::rename(link.c_str(), victim.c_str());
      std::ofstream(file) << "inside";
      ::rename(file.c_str(), victim.c_str());
    }
  });

  // The comparison case: it makes the same check as the tools, then opens the path by name in a
  // second step.
  auto naiveRead = [&](const std::string& path) -> std::string {
    if (!validatePath(path, cfg.allowed_paths)) return "";
    return slurp(path);  // opens by name, following whatever link is there now
  };

  const Tool reader = NewReadFile(cfg);
  const Tool writer = NewWriteFile(cfg);
  int naiveLeaks = 0, toolLeaks = 0, iterations = 0;
  // Runs at least 3000 rounds, then goes on until the naive read has leaked three times, and gives
  // up at 200000. A slow or quiet machine gets more tries this way without the test running
  // forever.
  for (; iterations < 200000 && (iterations < 3000 || naiveLeaks < 3); ++iterations) {
    if (naiveRead(victim) == "SECRET") ++naiveLeaks;
    Result r = reader.Exec(core::Context::Background(), {{"path", victim}});
    if (!r.Failed() && r.Output.find("SECRET") != std::string::npos) ++toolLeaks;
    // A write every eighth round. Its result is ignored, since it may well be refused while the
    // link is in place; what matters is that the secret is unchanged at the end.
    if (iterations % 8 == 0) {
      writer.Exec(core::Context::Background(), {{"path", victim}, {"content", "mine"}});
    }
  }
  // The thread has to be stopped and joined before the test returns, because destroying a running
  // std::thread ends the program. That is why nothing between its start and this point may leave
  // the test early, as an ASSERT would.
  stop = true;
  swapper.join();
  RecordProperty("iterations", iterations);
  RecordProperty("naive_leaks", naiveLeaks);
  // Without a leak in the naive read, the zero below would prove nothing: the swap might never
  // have fallen between a check and an open.
  EXPECT_GT(naiveLeaks, 0) << "the swap never landed inside the check window";
  EXPECT_EQ(toolLeaks, 0);
  EXPECT_EQ(slurp(outside + "/secret.txt"), "SECRET");
}

// The same for a directory on the way: a parent swapped for a link to the outside.
TEST_F(FileToolsTest, DirectorySwapRaceNeverLeadsOutside) {
  fs::create_directories(data + "/d");
  write(data + "/d/f", "inside");
  // The same file name as under data/d, so a path that goes through the swapped directory finds a
  // file to read or append to.
  write(outside + "/f", "SECRET");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // One round parks the real directory, puts a link to outside in its place, removes the link
    // and moves the directory back. For moments d does not exist at all, so failed calls are
    // normal here.
    const std::string d = data + "/d", parked = data + "/d-parked";
    while (!stop.load()) {
      ::rename(d.c_str(), parked.c_str());
      ::symlink(outside.c_str(), d.c_str());
      ::unlink(d.c_str());
      ::rename(parked.c_str(), d.c_str());
    }
  });
  const Tool reader = NewReadFile(cfg);
  const Tool appender = NewAppendFile(cfg);
  int toolLeaks = 0;
  for (int i = 0; i < 3000; ++i) {
    Result r = reader.Exec(core::Context::Background(), {{"path", data + "/d/f"}});
    // Failures are not counted; what must not happen is a success that shows the outside content.
    if (!r.Failed() && r.Output.find("SECRET") != std::string::npos) ++toolLeaks;
    // If this followed the link, a "+" would end up in the outside file, which the last check
    // would see.
    appender.Exec(core::Context::Background(), {{"path", data + "/d/f"}, {"content", "+"}});
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(toolLeaks, 0);
  EXPECT_EQ(slurp(outside + "/f"), "SECRET");
}

}  // namespace
}  // namespace tools::file
