// A real OpenSSH server for tests: /usr/sbin/sshd on a free loopback port with its own host
// key, an authorized user key and a known_hosts file, all in a temporary directory, running
// as the current user (public-key login only). Nothing of the system's configuration is read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/free_port.h"
#include "tests/support/listening_child.h"
#include "core/subprocess.h"
#include "tests/common/wait.h"

namespace testsupport {

class TestSshd {
 public:
  static constexpr char kSshd[] = "/usr/sbin/sshd";

  // dir must exist and stay until the server is stopped.
  explicit TestSshd(std::string dir) : dir_(std::move(dir)) {}
  ~TestSshd() { Stop(); }

  static bool Available() { return ::access(kSshd, X_OK) == 0; }

  // Creates the keys and the configuration and starts the server; empty on success, else
  // what went wrong.
  std::string Start() {
    if (auto err = keygen(dir_ + "/host_key"); !err.empty()) return err;
    if (auto err = keygen(dir_ + "/user_key"); !err.empty()) return err;
    if (auto err = keygen(dir_ + "/other_key"); !err.empty()) return err;
    std::filesystem::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys",
                               std::filesystem::copy_options::overwrite_existing);
    // As root, sshd insists on its privilege separation directory.
    if (::geteuid() == 0) {
      std::error_code ec;
      std::filesystem::create_directories("/run/sshd", ec);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testsupport::FreePort();
      if (port_ <= 0) return "no free loopback port";
      writeConfig();
      core::SubprocessOptions opts;
      opts.argv = {kSshd, "-D", "-E", dir_ + "/sshd.log", "-f", dir_ + "/sshd_config"};
      if (testsupport::StartListeningChild(opts, port_, proc_).empty()) {
        writeKnownHosts();
        return "";
      }
    }
    return "sshd did not come up";
  }

  void Stop() {
    if (!proc_) return;
    (void)proc_->Kill(SIGTERM);
    (void)proc_->Wait(core::Context::Background());
    proc_.reset();
  }

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  std::string UserKey() const { return dir_ + "/user_key"; }
  // A key the server does not accept.
  std::string OtherKey() const { return dir_ + "/other_key"; }
  // Lists the server's real host key for [127.0.0.1]:port.
  std::string KnownHosts() const { return dir_ + "/known_hosts"; }
  // Lists another key for the same host (a changed host key).
  std::string ChangedKnownHosts() const { return dir_ + "/known_hosts_changed"; }
  // Lists the real key, but for another host.
  std::string OtherHostKnownHosts() const { return dir_ + "/known_hosts_other_host"; }
  // What the server has logged so far.
  std::string Log() const { return slurp(dir_ + "/sshd.log"); }
  // OpenSSH delivers a client's signal request only to sessions that run under privilege
  // separation, which a root login does not: as root the request arrives and is refused.
  static bool SignalsDelivered() { return ::geteuid() != 0; }
  std::string CurrentUser() const {
    std::string name = userName();
    return name;
  }

 private:
  static std::string userName() {
    core::SubprocessOptions opts;
    opts.argv = {"id", "-un"};
    auto p = core::Subprocess::Start(opts);
    if (!p) return "";
    (void)(*p)->Wait(core::Context::Background());
    std::string out = (*p)->TakeStdout().text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string keygen(const std::string& path) {
    core::SubprocessOptions opts;
    opts.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "launcher-test", "-f", path};
    auto p = core::Subprocess::Start(opts);
    if (!p) return "ssh-keygen: " + p.error().Message();
    auto st = (*p)->Wait(core::Context::Background());
    if (!st || !st->Success()) return "ssh-keygen failed: " + (*p)->TakeStderr().text;
    return "";
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  void writeConfig() {
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << dir_ << "/host_key\n"
        << "PidFile " << dir_ << "/sshd.pid\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "UsePAM no\n"
        << "StrictModes no\n"
        // Only the current user logs in; when that is root, by key alone.
        << "PermitRootLogin prohibit-password\n"
        << "AllowUsers " << userName() << "\n"
        << "X11Forwarding no\n"
        << "AllowTcpForwarding no\n"
        << "PrintMotd no\n"
        // Debug records show which channel requests arrived (signals among them).
        << "LogLevel DEBUG1\n";
  }

  void writeKnownHosts() {
    const std::string host = "[127.0.0.1]:" + std::to_string(port_);
    std::ofstream(dir_ + "/known_hosts") << host << " " << slurp(dir_ + "/host_key.pub") << "\n";
    std::ofstream(dir_ + "/known_hosts_changed")
        << host << " " << slurp(dir_ + "/other_key.pub") << "\n";
    std::ofstream(dir_ + "/known_hosts_other_host")
        << "[127.0.0.1]:1 " << slurp(dir_ + "/host_key.pub") << "\n";
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<core::Subprocess> proc_;
};

}  // namespace testsupport
