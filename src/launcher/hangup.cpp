/*
 * Turns each hang-up into a reload of one agent or of all, chosen by a one-shot file that is read
 * and deleted as the signal is handled.
 */
#include "launcher/hangup.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "launcher/registry.h"

namespace launcher {

std::string TakeReloadTarget(const std::filesystem::path& file) {
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    }
  }
  // The inner block has closed the stream by now, as some platforms refuse to delete an open file.
  // With ec, a missing file raises no exception.
  std::error_code ec;
  std::filesystem::remove(file, ec);
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  // For "  a1\n", first is 2 and the last non-blank is 3, so 3 - 2 + 1 keeps the two characters
  // "a1".
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  return text == "*" ? "" : text;
}

void RunHangupTask(const core::Context& ctx, core::Channel<int>& hangups, Registry& registry,
                   const core::Logger& logger, const std::filesystem::path& file) {
  while (hangups.Recv(ctx)) {
    std::string id = TakeReloadTarget(file);
    if (!id.empty()) {
      logger.Info("sighup: reloading agent", {{"id", id}});
      (void)registry.Reload(id);  // it logs why the agent does not run
    } else {
      logger.Info("sighup: reloading all agents");
      registry.ReloadAll();
    }
  }
}

}  // namespace launcher
