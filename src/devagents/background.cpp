// What an agent runs beside its sync loop: the bus task that answers orchestrated tasks and
// the scheduler of its timetable. Both stop with the run context and are joined before the
// agent closes its stores.
#include <utility>

#include "devagents/agent.h"
#include "shell/cron/scheduler.h"

namespace devagents {

void Agent::SetBus(std::shared_ptr<shell::bus::AgentBus> bus) { agentBus_ = std::move(bus); }

void Agent::initScheduler() {
  if (cfg_->schedules.empty()) return;
  shell::matrix::Client* client = matrix_.get();
  scheduler_ = std::make_unique<shell::cron::Scheduler>(
      cfg_->schedules,
      [client](const core::Context& ctx, const std::string& room, const std::string& markdown) {
        return client->SendMarkdown(ctx, room, markdown);
      },
      llm_, cfg_->llm.primary.model, logger_.With("component", "cron"));
  logger_.Info("cron scheduler configured", {{"schedules", cfg_->schedules.size()}});
}

void Agent::startBackground(const core::Context& ctx) {
  if (agentBus_) {
    auto queue = agentBus_->Subscribe(cfg_->agent.id);
    background_.Go([this, ctx, queue] { listenBus(ctx, queue); });
    logger_.Info("bus listener started");
  }
  if (scheduler_) background_.Go([this, ctx] { scheduler_->Start(ctx); });
}

}  // namespace devagents
