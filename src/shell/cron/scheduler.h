// Scheduled actions of one agent: each `schedules` entry posts a fixed message or the
// model's answer to a fixed prompt into a room on its cron timetable. Start runs the timer
// until its context ends; every firing runs in a task of its own, and Start returns only
// once every firing has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pkg/llm/completion.h"
#include "shell/cron/clock.h"

namespace shell::cron {

// Sends a Markdown message to a room (the Matrix client's SendMarkdown).
using SendMarkdownFunc = std::function<core::Status(const core::Context&, const std::string& room,
                                                    const std::string& markdown)>;

class Scheduler {
 public:
  // llm may be empty (an agent without a model): llm_prompt entries then log and skip.
  Scheduler(std::vector<config::ScheduleCfg> schedules, SendMarkdownFunc matrix,
            pkg::llm::CompleteFunc llm, std::string model, core::Logger logger,
            std::shared_ptr<const Clock> clock = DefaultClock());

  // Registers the entries (a bad one is logged and skipped), runs the timer and blocks
  // until ctx ends and every running firing has returned.
  void Start(const core::Context& ctx);
  // Runs one entry at once in the caller's task.
  void Fire(const core::Context& ctx, const config::ScheduleCfg& entry);

  size_t Size() const { return cfg_.size(); }

 private:
  using Handler = void (Scheduler::*)(const core::Context&, const config::ScheduleCfg&);
  Handler handlerFor(const std::string& kind) const;
  void sendMessage(const core::Context& ctx, const config::ScheduleCfg& entry);
  void llmPrompt(const core::Context& ctx, const config::ScheduleCfg& entry);

  std::vector<config::ScheduleCfg> cfg_;
  SendMarkdownFunc matrix_;
  pkg::llm::CompleteFunc llm_;
  std::string model_;
  core::Logger logger_;
  std::shared_ptr<const Clock> clock_;
};

// "reading template %q: %w" on a failed read; inline text wins over the template.
core::Result<std::string> ResolveContent(const std::string& inlineText,
                                         const std::string& templatePath);

}  // namespace shell::cron
