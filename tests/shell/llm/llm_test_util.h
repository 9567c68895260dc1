// Shared pieces of the provider tests: a JSON log capture and scoped environment variables.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace llm_test {

struct LogCapture {
  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  core::Logger logger = core::Logger::JSON(sink, core::LogLevel::Debug);

  // Records with the given msg, members in written order.
  std::vector<nlohmann::ordered_json> WithMsg(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : sink->Lines()) {
      auto r = nlohmann::ordered_json::parse(line);
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }
  // The keys of a record after time, level and msg.
  static std::vector<std::string> FieldKeys(const nlohmann::ordered_json& record) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) {
      if (k != "time" && k != "level" && k != "msg") keys.push_back(k);
    }
    return keys;
  }
};

// Sets (or, with nullopt, unsets) a variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace llm_test
