// Path confinement of the file tools: a path is accepted only when, with every symbolic link
// resolved (also for a path that does not exist yet), it lies inside an allowed directory.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tools::file {

// A path accepted by the confinement check: the allowed directory that holds it and the
// path itself, both with every link resolved.
struct Confined {
  std::string root;
  std::string real;
};

// The path with every symbolic link resolved. When the path (or a parent) does not exist,
// the deepest ancestor that does is resolved and the missing components are joined back.
core::Result<std::string> resolveReal(const std::string& path);

// Accepts absPath when its resolved form equals or lies inside one of allowedPaths (each
// made absolute and resolved the same way; an entry that cannot be is skipped).
core::Result<Confined> confine(const std::string& absPath,
                               const std::vector<std::string>& allowedPaths);
core::Status validatePath(const std::string& absPath,
                          const std::vector<std::string>& allowedPaths);
core::Status validateWritePath(const std::string& absPath,
                               const std::vector<std::string>& allowedPaths, bool readOnly);

// absPath made absolute against the working directory and lexically cleaned.
core::Result<std::string> makeAbsolute(const std::string& path);

}  // namespace tools::file
