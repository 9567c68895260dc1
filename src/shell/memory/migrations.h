// The schema of the memory database, embedded in the program, and how it is applied.
#pragma once

#include <span>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace shell::memory {

struct Migration {
  std::string_view Name;  // "migrations/001_init.sql"
  std::string_view SQL;
};

// The embedded migration files, in byte order of their names.
std::span<const Migration> EmbeddedMigrations();

// Runs every file in byte order of its name, each as one script. There is no record of
// applied files: each runs at every open, so each must be safe to run again. A failure whose
// text says "duplicate column" or "already exists" skips the rest of that file; any other
// fails with "migrate <name>: <cause>".
core::Status applyMigrations(core::Database& db, std::span<const Migration> migrations);

}  // namespace shell::memory
