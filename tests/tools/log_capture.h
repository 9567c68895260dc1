// A JSON logger at debug level whose lines a test can read back as parsed records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace tools_test {

struct LogCapture {
  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Records with the given msg.
  std::vector<nlohmann::json> WithMsg(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& r : Records()) out.push_back(r.value("msg", ""));
    return out;
  }
};

}  // namespace tools_test
