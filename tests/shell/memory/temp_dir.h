// A temporary directory removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace memory_test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template needs a writable buffer and holds the
    // real directory name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "memory-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // An absolute rel would replace path_ entirely.
  std::string Join(const std::string& rel) const { return (std::filesystem::path(path_) / rel).string(); }

 private:
  std::string path_;
};

}  // namespace memory_test
