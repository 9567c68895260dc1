// test-homeserver: the in-memory test homeserver as a program, for end-to-end tests and the
// local demo. Prints its base URL on standard output once it listens; SIGINT or SIGTERM
// stops it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tests/support/homeserver.h"
#include "tests/support/homeserver_seed.h"

// Exit codes: 0 after a stop signal, 1 when the seed or the listening fails, 2 for a bind address
// that is not loopback. CLI11_PARSE itself returns from main on --help or a bad option.
int main(int argc, char** argv) {
  CLI::App app{"In-memory Matrix homeserver for tests and the local demo"};
  int port = 0;
  std::string bind = "127.0.0.1";
  std::string control_token;
  std::string server_name = "localhost";
  std::string seed_path;
  app.add_option("--port", port, "port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--bind", bind, "loopback address to listen on");
  app.add_option("--control-token", control_token,
                 "bearer token of the /_test control API (default: $TEST_HOMESERVER_CONTROL_TOKEN;"
                 " empty: control API off)");
  app.add_option("--server-name", server_name, "server name in user and room ids");
  app.add_option("--seed", seed_path, "YAML or JSON file with users and rooms to create");
  CLI11_PARSE(app, argc, argv);

  // The option wins; the environment is read only when the option is absent or empty, and with
  // neither the token stays empty.
  if (control_token.empty()) {
    if (const char* v = std::getenv("TEST_HOMESERVER_CONTROL_TOKEN")) control_token = v;
  }
  if (!testsupport::IsLoopbackAddress(bind)) {
    std::cerr << fmt::format("test-homeserver: --bind {}: only loopback addresses are allowed\n",
                             bind);
    return 2;
  }

  // Block the stop signals before any thread starts so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so it has to be set before the
  // server exists.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testsupport::HomeserverOptions opts;
  opts.bind_address = bind;
  opts.control_token = control_token;
  opts.server_name = server_name;
  testsupport::Homeserver hs(opts);

  // Seeding comes before Start, so a client that can connect already finds the users and rooms.
  if (!seed_path.empty()) {
    auto seed = testsupport::LoadSeed(seed_path);
    if (!seed) {
      std::cerr << "test-homeserver: " << seed.error().Message() << "\n";
      return 1;
    }
    if (auto st = testsupport::ApplySeed(hs, *seed); !st) {
      std::cerr << "test-homeserver: " << st.error().Message() << "\n";
      return 1;
    }
  }
  auto bound = hs.Start(port);
  if (!bound) {
    std::cerr << "test-homeserver: " << bound.error().Message() << "\n";
    return 1;
  }
  // std::endl flushes: a parent reading the URL through a pipe would otherwise wait for it, since
  // main now blocks.
  std::cout << hs.BaseURL() << std::endl;

  int sig = 0;
  // No handler is installed, so Stop runs as ordinary code on the main thread.
  sigwait(&stop_signals, &sig);
  hs.Stop();
  return 0;
}
