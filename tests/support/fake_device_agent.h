// A device agent on 127.0.0.1 for tests and the sandbox demo: POST /capability runs a few
// capabilities against an in-memory file tree (fs.read, fs.write, fs.list, fs.stat,
// shell.exec of "echo"), refuses capabilities that need approval (the operator says no), and
// GET /health answers its id. Every request is recorded; answers can be scripted per
// capability.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace testsupport {

class FakeDeviceAgent {
 public:
  FakeDeviceAgent();
  ~FakeDeviceAgent();
  core::Result<int> Start(int port = 0);
  void Stop();
  std::string BaseURL() const;

  void SetFile(const std::string& path, const std::string& content);
  // The next answer for capability: status and raw body.
  void Script(const std::string& capability, int status, std::string body);
  // The parsed bodies of every /capability request.
  std::vector<nlohmann::json> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
