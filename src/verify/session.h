// The verify program's own connection to the homeserver: password or token login and JSON
// calls that keep the status of non-2xx answers (user-interactive auth needs the 401 body).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "shell/crypto/trust.h"

namespace verify {

struct Answer {
  int status = 0;
  nlohmann::json body;  // object; {} when the body was not JSON
};

class Session {
 public:
  explicit Session(std::string homeserver);
  ~Session();

  // m.login.password as user (a local part or a full id); the session logs the device out
  // again in Logout.
  core::Status Login(const core::Context& ctx, const std::string& user,
                     const std::string& password);
  // Uses an existing access token; whoami fills the user id.
  core::Status UseToken(const core::Context& ctx, const std::string& token);
  core::Status Logout(const core::Context& ctx);

  core::Result<Answer> Call(const core::Context& ctx, const std::string& method,
                            const std::string& path, const nlohmann::json* body);
  // 2xx as the JSON object, anything else as an error naming the Matrix errcode.
  shell::crypto::JsonCall Api();

  const std::string& UserID() const { return userId_; }
  const std::string& DeviceID() const { return deviceId_; }
  const std::string& Homeserver() const { return homeserver_; }

 private:
  std::string homeserver_;
  std::string token_;
  std::string userId_;
  std::string deviceId_;
  bool loggedIn_ = false;
  core::HttpClient http_;
};

}  // namespace verify
