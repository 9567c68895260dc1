/*
 * Stores documents as Markdown files in one directory and keeps a SQLite FTS5 table as a search
 * index over them. The files are the source: Sync rebuilds the table from them, and Put and Delete
 * change the file first and its row second. Get reads the file, whereas Search and List see only
 * the table, so a file added by hand is found by Get at once but by the other two only after a
 * Sync. File access goes through a directory descriptor opened anew in each call.
 */
#include "shell/knowledge/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/format.h"

namespace shell::knowledge {

namespace {

using pkg::knowledge::Document;
using pkg::knowledge::SearchResult;
using Clock = std::chrono::system_clock;

// UNINDEXED keeps updated_at stored but out of matching. The column order matters: Search refers
// to content by its position, 2. An FTS5 table has no unique key, so nothing here stops two rows
// with one slug; the writers must see to that.
constexpr char kSchema[] = R"(CREATE VIRTUAL TABLE IF NOT EXISTS documents USING fts5(
    slug,
    title,
    content,
    updated_at UNINDEXED
);)";
constexpr char kInsert[] =
    "INSERT INTO documents (slug, title, content, updated_at) VALUES (?, ?, ?, ?)";

// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it. Get depends on ENOENT becoming NotFound.
core::Error errnoError(std::string_view what, int err) {
  core::ErrorKind kind = err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::Unknown;
  if (err == EACCES || err == EPERM) kind = core::ErrorKind::PermissionDenied;
  return core::Error(fmt::format("{}: {}", what, std::strerror(err)), kind);
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1, so exactly one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// Callers name files relative to this descriptor, so all steps of one call act on the same
// directory even if its path is renamed meanwhile.
core::Result<Fd> openDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return core::Fail(errnoError("open " + dir, errno));
  return d;
}

struct FileData {
  std::string content;
  Clock::time_point mtime;
};

// Reads dirfd/name, at most maxBytes of it, without following a link. statErr is set when
// only the metadata failed.
core::Result<FileData> readAt(int dirfd, const std::string& name, const std::string& shown,
                              bool& statErr, size_t maxBytes = std::numeric_limits<size_t>::max()) {
  statErr = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
  // then rejects it.
  Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) {
    int err = errno;
    // A link in the way reads as "not a regular file", not as a missing one.
    if (err == ELOOP) return core::Fail(core::Error("open " + shown + ": not a regular file"));
    return core::Fail(errnoError("open " + shown, err));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    statErr = true;
    return core::Fail(errnoError("stat " + shown, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Error("open " + shown + ": not a regular file"));
  FileData out;
  out.mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  char buf[16384];
  while (out.content.size() < maxBytes) {
    // The request shrinks near the limit: with maxBytes 20000 and full reads, the first asks for
    // 16384 bytes and the second for 3616, so content never exceeds the limit.
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, maxBytes - out.content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(errnoError("read " + shown, errno));
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One generator for the process, not one per thread: a generator's state (2.5 KiB) in
// thread-local storage would be part of every thread's stack, of every agent's sync
// thread too.
uint64_t randomBits() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is not thread-safe, and stores on different threads share it.
  std::lock_guard lock(mu);
  return rng();
}

// Writes content to a new temporary file of dirfd (mode 0644) and flushes it to disk. The
// name starts with '.', which no slug does, so Sync never mistakes it for a document.
core::Result<std::string> writeTemp(int dirfd, const std::string& slug, const std::string& content) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = fmt::format(".{}.md.tmp-{}-{:x}", slug, ::getpid(), randomBits() ^ ++counter);
    // O_EXCL makes the open fail when the name exists, so another writer's temporary file is never
    // overwritten; the loop then tries a new name, ten times at most.
    Fd f(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f.ok()) {
      if (errno == EEXIST) continue;
      return core::Fail(errnoError("create temporary file", errno));
    }
    ::fchmod(f.fd, 0644);  // whatever the umask
    size_t off = 0;
    while (off < content.size()) {
      // A write may take only part of the data: if 4096 of 10000 bytes are taken, off becomes 4096
      // and the next call asks for 5904.
      ssize_t n = ::write(f.fd, content.data() + off, content.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because unlinkat may change errno.
        int err = errno;
        ::unlinkat(dirfd, name.c_str(), 0);
        return core::Fail(errnoError("write temporary file", err));
      }
      off += static_cast<size_t>(n);
    }
    // The content must reach the disk before Put renames the file; otherwise a crash could leave
    // the document's name on a file with missing data.
    if (::fsync(f.fd) != 0) {
      int err = errno;
      ::unlinkat(dirfd, name.c_str(), 0);
      return core::Fail(errnoError("sync temporary file", err));
    }
    // From here the caller owns the file and must rename or unlink it.
    return name;
  }
  return core::Fail("create temporary file: too many name collisions");
}

// Fractions of a second are cut off, so times from List are in whole seconds while Get returns the
// file's finer mtime.
std::string formatTime(Clock::time_point t) {
  return core::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), true);
}

}  // namespace

core::Result<std::unique_ptr<FileStore>> FileStore::New(const std::string& dir,
                                                        const std::string& dbPath,
                                                        core::Logger logger) {
  namespace fs = std::filesystem;
  auto mkdirs = [](const fs::path& p) -> core::Status {
    // A bare file name such as "knowledge.db" has an empty parent path, meaning the current
    // directory, and there is nothing to create.
    if (p.empty()) return core::Ok();
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return core::Fail(ec.message());
    if (!fs::is_directory(p, ec)) return core::Fail(fmt::format("{}: not a directory", p.string()));
    return core::Ok();
  };
  if (auto st = mkdirs(dir); !st) return core::Wrap("create knowledge dir", st.error());
  if (auto st = mkdirs(fs::path(dbPath).parent_path()); !st) {
    return core::Wrap("create knowledge db dir", st.error());
  }
  core::DatabaseOptions opts;
  opts.wal = true;
  // A statement that meets another connection's lock waits up to five seconds before it fails.
  opts.busy_timeout_ms = 5000;
  opts.synchronous_normal = true;  // the index is rebuilt from the files anyway
  auto db = core::Database::Open(dbPath, opts);
  if (!db) return core::Wrap("open knowledge db", db.error());
  if (auto st = db->Exec("PRAGMA journal_mode=WAL"); !st) {
    (void)db->Close();
    return core::Wrap("enable WAL mode", st.error());
  }
  // An existing table is kept with its rows, so Search and List answer from the previous index
  // until Sync runs.
  if (auto st = db->Exec(kSchema); !st) {
    (void)db->Close();
    return core::Wrap("create knowledge fts5 table", st.error());
  }
  core::Logger log = logger.With({{"component", "knowledge"}, {"dir", dir}, {"db_path", dbPath}});
  log.Info("knowledge_store_ready");
  return std::unique_ptr<FileStore>(new FileStore(dir, dbPath, std::move(*db), std::move(log)));
}

FileStore::~FileStore() { (void)Close(); }

core::Status FileStore::Sync(const core::Context&) {
  // Opened before the table is cleared: if the directory cannot be opened, the index stays as it
  // was.
  auto dirfd = openDir(dir_);
  if (!dirfd) return core::Wrap("read knowledge dir", dirfd.error());
  // The directory is read inside the write transaction: a Put of another store renames its
  // file under the same lock, so the rebuilt index matches the directory.
  auto tx = db_.Begin();
  if (!tx) return core::Wrap("clear fts5 index", tx.error());
  // Clearing everything also drops the rows of files that have since been removed. Other
  // connections keep seeing the old rows until the commit at the end.
  if (auto st = db_.Execute("DELETE FROM documents"); !st) {
    return core::Wrap("clear fts5 index", st.error());
  }
  std::vector<std::string> names;
  {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dirfd
    // stays usable for the fstatat and readAt calls below.
    int dupfd = ::dup(dirfd->fd);
    DIR* d = dupfd >= 0 ? ::fdopendir(dupfd) : nullptr;
    if (!d) {
      int err = errno;
      // A failed fdopendir does not take over the descriptor, so it is closed here.
      if (dupfd >= 0) ::close(dupfd);
      return core::Wrap("read knowledge dir", errnoError("open " + dir_, err));
    }
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the insert and log order repeatable.
  std::sort(names.begin(), names.end());
  int64_t count = 0;
  for (const std::string& name : names) {
    if (name == "." || name == ".." || !name.ends_with(".md")) continue;
    struct stat st {};
    // A directory named like a document is passed over silently. A symbolic link is not followed,
    // so it goes on to readAt, which refuses it, and is logged. A failed fstatat also falls
    // through to readAt.
    if (::fstatat(dirfd->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    // Drops the three characters of ".md": "notes.md" has 8, so the first 5 give "notes".
    const std::string slug = name.substr(0, name.size() - 3);
    if (!pkg::knowledge::ValidSlug(slug)) {
      logger_.Warn("skipping invalid slug", {{"file", name}});
      continue;
    }
    bool statErr = false;
    auto file = readAt(dirfd->fd, name, name, statErr);
    if (!file) {
      if (statErr) {
        logger_.Warn("skipping file without info", {{"file", name}, {"err", file.error()}});
      } else {
        logger_.Warn("skipping unreadable file", {{"file", name}, {"err", file.error()}});
      }
      continue;
    }
    auto ins = db_.Execute(kInsert, {slug, pkg::knowledge::ExtractTitle(file->content, slug),
                                     file->content, formatTime(file->mtime)});
    // A file that cannot be indexed costs only its own row; count covers just the rows inserted.
    if (!ins) {
      logger_.Warn("failed to index file", {{"slug", slug}, {"err", ins.error()}});
      continue;
    }
    ++count;
  }
  if (auto st = tx->Commit(); !st) return core::Wrap("commit sync tx", st.error());
  logger_.Info("knowledge_sync", {{"count", count}});
  return core::Ok();
}

core::Result<std::vector<SearchResult>> FileStore::Search(const core::Context&,
                                                          const std::string& query, int limit) {
  // Zero and negative limits, such as -3, become 5. SQLite would take a negative LIMIT as no limit
  // at all.
  if (limit <= 0) limit = 5;
  // The query is bound as a value but still read as FTS5 query syntax, so an unbalanced quote
  // gives an error rather than an empty list. The snippet comes from content, holds at most 32
  // tokens and sets matches between "**". A lower rank is a better match, so ascending order puts
  // the best first.
  auto rows = db_.Query(
      "SELECT slug, title, snippet(documents, 2, '**', '**', '…', 32), rank FROM documents "
      "WHERE documents MATCH ? ORDER BY rank LIMIT ?",
      {query, int64_t{limit}});
  if (!rows) return core::Wrap("knowledge search", rows.error());
  std::vector<SearchResult> out;
  out.reserve(rows->size());
  for (const core::SqlRow& r : *rows) {
    out.push_back(SearchResult{r.Text(0), r.Text(1), r.Text(2), r.Double(3)});
  }
  return out;
}

core::Result<Document> FileStore::Get(const core::Context&, const std::string& slug) {
  // The slug becomes part of a file name, so it is checked before a path is built from it.
  if (!pkg::knowledge::ValidSlug(slug)) {
    return core::Fail(fmt::format("invalid slug: {}", core::Quote(slug)),
                      core::ErrorKind::InvalidArgument);
  }
  auto dirfd = openDir(dir_);
  if (!dirfd) return core::Wrap("read document", dirfd.error());
  bool statErr = false;
  // A file put there by other means than Put may be of any size: no more than one byte over
  // the document limit is read.
  auto file = readAt(dirfd->fd, slug + ".md", slug + ".md", statErr,
                     pkg::knowledge::kMaxDocumentBytes + 1);
  if (!file) {
    // Only a missing file is reported this way; a directory that cannot be opened has already
    // returned above as a read error.
    if (file.error().Is(core::ErrorKind::NotFound)) {
      return core::Fail(fmt::format("document not found: {}", core::Quote(slug)),
                        core::ErrorKind::NotFound);
    }
    return core::Wrap(statErr ? "stat document" : "read document", file.error());
  }
  Document doc;
  doc.Slug = slug;
  doc.Title = pkg::knowledge::ExtractTitle(file->content, slug);
  doc.Content = std::move(file->content);
  doc.UpdatedAt = file->mtime;
  return doc;
}

core::Status FileStore::Put(const core::Context&, const Document& doc) {
  if (!pkg::knowledge::ValidSlug(doc.Slug)) {
    return core::Fail(fmt::format("invalid slug: {}", core::Quote(doc.Slug)),
                      core::ErrorKind::InvalidArgument);
  }
  if (doc.Content.size() > pkg::knowledge::kMaxDocumentBytes) {
    return core::Fail(fmt::format("document too large: {} bytes (max {})", doc.Content.size(),
                                  pkg::knowledge::kMaxDocumentBytes),
                      core::ErrorKind::InvalidArgument);
  }
  auto dirfd = openDir(dir_);
  if (!dirfd) return core::Wrap("write document", dirfd.error());
  // Writing and flushing happen before the transaction begins, so other writers do not wait on the
  // index lock for this disk work.
  auto tmp = writeTemp(dirfd->fd, doc.Slug, doc.Content);
  if (!tmp) return core::Wrap("write document", tmp.error());
  const std::string name = doc.Slug + ".md";
  // The rename happens under the index's write lock, so concurrent writers of one slug
  // leave the file and its index row from the same (last) writer.
  auto tx = db_.Begin();
  if (!tx) {
    ::unlinkat(dirfd->fd, tmp->c_str(), 0);
    return core::Wrap("delete old index", tx.error());
  }
  // The rename replaces the old file in one step, so a reader gets either the old or the new
  // document whole. If an index step fails after this, the new file stays and its row is put right
  // by the next successful Put or Sync.
  if (::renameat(dirfd->fd, tmp->c_str(), dirfd->fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd->fd, tmp->c_str(), 0);
    return core::Wrap("write document", errnoError("rename " + name, err));
  }
  ::fsync(dirfd->fd);
  // Without this delete the insert would add a second row for the slug, and List would show it
  // twice.
  if (auto st = db_.Execute("DELETE FROM documents WHERE slug = ?", {doc.Slug}); !st) {
    return core::Wrap("delete old index", st.error());
  }
  // The row gets the current time rather than the file's mtime; the next Sync replaces it with the
  // mtime.
  if (auto st = db_.Execute(kInsert, {doc.Slug, pkg::knowledge::ExtractTitle(doc.Content, doc.Slug),
                                      doc.Content, formatTime(Clock::now())});
      !st) {
    return core::Wrap("insert index", st.error());
  }
  if (auto st = tx->Commit(); !st) return core::Wrap("commit put tx", st.error());
  logger_.Debug("knowledge_put", {{"slug", doc.Slug}, {"size", static_cast<int64_t>(doc.Content.size())}});
  return core::Ok();
}

core::Status FileStore::Delete(const core::Context&, const std::string& slug) {
  if (!pkg::knowledge::ValidSlug(slug)) {
    return core::Fail(fmt::format("invalid slug: {}", core::Quote(slug)),
                      core::ErrorKind::InvalidArgument);
  }
  auto dirfd = openDir(dir_);
  if (!dirfd) return core::Wrap("remove document", dirfd.error());
  const std::string name = slug + ".md";
  // A missing file is no error, so deleting twice succeeds and a row left without its file is
  // still removed.
  if (::unlinkat(dirfd->fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return core::Wrap("remove document", errnoError("remove " + name, errno));
  }
  if (auto st = db_.Execute("DELETE FROM documents WHERE slug = ?", {slug}); !st) {
    return core::Wrap("delete from index", st.error());
  }
  logger_.Debug("knowledge_delete", {{"slug", slug}});
  return core::Ok();
}

// Content is left empty in the returned documents; Get supplies it for a slug. A stored time that
// does not parse leaves UpdatedAt at its default.
core::Result<std::vector<Document>> FileStore::List(const core::Context&) {
  auto rows = db_.Query("SELECT slug, title, updated_at FROM documents ORDER BY slug");
  if (!rows) return core::Wrap("knowledge list", rows.error());
  std::vector<Document> out;
  out.reserve(rows->size());
  for (const core::SqlRow& r : *rows) {
    Document d;
    d.Slug = r.Text(0);
    d.Title = r.Text(1);
    if (auto t = core::ParseRFC3339(r.Text(2))) d.UpdatedAt = *t;
    out.push_back(std::move(d));
  }
  return out;
}

core::Status FileStore::Close() {
  core::Status result;
  // The destructor calls Close too, so the database must be closed only once. The first call
  // returns the outcome of closing; later ones return a default Status.
  std::call_once(closeOnce_, [&] {
    logger_.Info("knowledge_store_closed");
    result = db_.Close();
  });
  return result;
}

}  // namespace shell::knowledge
