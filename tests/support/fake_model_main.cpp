// fake-model-server: the OpenAI-compatible fake model server as a program, for end-to-end
// tests and the local demo. Without a script it answers as the small deterministic local
// model; --script adds queued replies and match rules from a JSON or YAML file. Prints its
// base URL (ending in /v1) on standard output once it listens; SIGINT or SIGTERM stops it.
#include <csignal>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tests/support/fake_openai.h"

int main(int argc, char** argv) {
  CLI::App app{"OpenAI-compatible fake model server for tests and the local demo"};
  int port = 0;
  std::string bind = "127.0.0.1";
  std::string script_path;
  app.add_option("--port", port, "port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--bind", bind, "loopback address to listen on");
  app.add_option("--script", script_path, "JSON or YAML file with replies and rules");
  CLI11_PARSE(app, argc, argv);

  testsupport::FakeOpenAI server;
  if (!script_path.empty()) {
    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
      std::cerr << fmt::format("fake-model-server: open {}: cannot read file\n", script_path);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (auto st = server.LoadScript(text.str()); !st) {
      std::cerr << fmt::format("fake-model-server: {}: {}\n", script_path, st.error().Message());
      return 1;
    }
  }

  // Block the stop signals before any thread starts so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto bound = server.Start(port, bind);
  if (!bound) {
    std::cerr << "fake-model-server: " << bound.error().Message() << "\n";
    return 1;
  }
  std::cout << server.BaseURL() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
