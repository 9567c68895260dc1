// A fresh directory per test, removed afterwards, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shell::logger::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "logger_test_XXXXXX";
    // mkdtemp overwrites the six X's in place, hence the writable buffer; root_ is set only once
    // the directory exists.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  static void writeFile(const std::string& p, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the content can be read back as
    // soon as the helper returns. Binary mode keeps "\r\n" and gzip bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }

  std::string root_;
};

}  // namespace shell::logger::testing
