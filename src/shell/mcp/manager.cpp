/*
 * Connects the MCP servers an agent's configuration lists and owns the resulting clients, keyed by
 * server name, until they are closed. StartForAgent decides whether a manager is wanted and turns
 * a failure into a null result. New stores the model, the question callback, the agent and the
 * data directory before addServer runs, because optionsFor reads them for each server. addServer
 * picks the transport, connects and files the client in clients_. Close ends them all once, and
 * the destructor falls back on it.
 */
#include "shell/mcp/manager.h"

#include <fmt/format.h>

#include "core/format.h"
#include "pkg/mcp/sampling.h"
#include "shell/mcp/oauth.h"

namespace shell::mcp {

core::Result<std::unique_ptr<Manager>> Manager::New(const core::Context& ctx,
                                                    const std::vector<config::MCPServerCfg>& servers,
                                                    core::Logger logger, SamplingModel model,
                                                    const std::string& agentID,
                                                    const std::string& dataDir, AskPersonFunc ask) {
  std::unique_ptr<Manager> m(new Manager(logger));
  m->model_ = std::move(model);
  m->ask_ = std::move(ask);
  m->agentID_ = agentID;
  m->dataDir_ = dataDir;
  // What is still waiting for a login shows again as the servers connect.
  if (!agentID.empty()) ForgetAwaitingLogins(agentID);
  // Startup is all or nothing: an entry that fails closes the clients already in the map and ends
  // the loop, so a returned manager has a client for each configured name.
  for (const auto& s : servers) {
    if (auto st = m->addServer(ctx, s); !st) {
      (void)m->Close();
      return core::Wrap(fmt::format("failed to initialize MCP server {}", core::Quote(s.name)),
                        st.error());
    }
  }
  logger.Info("MCP manager initialized", {{"servers", m->clients_.size()}});
  return m;
}

Manager::~Manager() { (void)Close(); }

// An entry without a transport gets one from its other fields: a command gives stdio, even when a
// url is set too, and a url alone gives sse. Streamable HTTP is therefore chosen only by writing
// "http".
core::Status Manager::addServer(const core::Context& ctx, const config::MCPServerCfg& cfg) {
  if (cfg.name.empty()) return core::Fail("MCP server must have a name");
  std::string transport = cfg.transport;
  if (transport.empty()) {
    if (!cfg.command.empty()) {
      transport = "stdio";
    } else if (!cfg.url.empty()) {
      transport = "sse";
    } else {
      return core::Fail(fmt::format("MCP server {} must specify either command (stdio) or url (sse)",
                                    core::Quote(cfg.name)));
    }
  }
  const ClientOptions options = optionsFor(cfg);
  // A placeholder value: each branch below either assigns a real result or returns, so this text
  // does not reach a caller.
  core::Result<std::shared_ptr<Client>> c = core::Fail("unreachable");
  if (transport == "sse" || transport == "http") {
    if (cfg.url.empty()) {
      return core::Fail(fmt::format("MCP server {} with {} transport must have a url",
                                    core::Quote(cfg.name), transport));
    }
    c = transport == "sse" ? NewSSEClient(ctx, cfg.name, cfg.url, cfg.headers, logger_, options)
                           : NewHTTPClient(ctx, cfg.name, cfg.url, cfg.headers, logger_, options);
  } else if (transport == "stdio") {
    if (cfg.command.empty()) {
      return core::Fail(fmt::format("MCP server {} with stdio transport must have a command",
                                    core::Quote(cfg.name)));
    }
    c = NewStdioClient(ctx, cfg.name, cfg.command, cfg.args, cfg.env, logger_, options);
  } else {
    return core::Fail(fmt::format("unknown transport {} for MCP server {} (must be stdio, sse or http)",
                                  core::Quote(transport), core::Quote(cfg.name)));
  }
  if (!c) return core::Fail(c.error());
  // When two entries share a name, the later one is connected first and then takes the place of
  // the earlier, which is closed here.
  if (auto old = clients_.find(cfg.name); old != clients_.end()) (void)old->second->Close();
  clients_[cfg.name] = *c;
  logger_.Info("MCP server connected",
               {{"name", cfg.name}, {"transport", transport}, {"tools", (*c)->Tools().size()}});
  return core::Ok();
}

ClientOptions Manager::optionsFor(const config::MCPServerCfg& cfg) const {
  ClientOptions o;
  if (!dataDir_.empty() && !cfg.url.empty()) o.auth = NewOAuthClientFor(agentID_, dataDir_, cfg, logger_);
  if (!cfg.elicitation.empty()) o.elicitation = cfg.elicitation;
  if (cfg.elicitation_timeout > core::Duration::zero()) o.elicitationTimeout = cfg.elicitation_timeout;
  if (ask_) {
    // The callback captures copies of ask_ and the server's name, so it does not depend on the
    // manager or the configuration entry staying alive.
    o.ask = [ask = ask_, server = cfg.name](const core::Context& ctx, const Asker& person,
                                            const std::string& params, core::Duration limit) {
      return ask(ctx, person, server, params, limit);
    };
  }
  // Sampling needs both the entry's permission and a model. With permission alone the server is
  // still connected, only with a warning and without the callback.
  if (cfg.sampling.enabled && model_.complete) {
    o.samplingPerCall = cfg.sampling.MaxPerCall();
    o.sampling = [model = model_, maxTokens = cfg.sampling.MaxTokens()](
                     const core::Context& ctx, const std::string& params) -> core::Result<std::string> {
      auto req = pkg::mcp::SamplingRequest(params, maxTokens);
      if (!req) return core::Fail(req.error());
      auto res = model.complete(ctx, *req);
      if (!res) return core::Wrap("sampling: the model failed", res.error());
      return pkg::mcp::SamplingResult(*res, model.name);
    };
  } else if (cfg.sampling.enabled) {
    logger_.Warn("MCP server may sample but the agent has no model", {{"name", cfg.name}});
  }
  return o;
}

std::shared_ptr<Client> Manager::GetClient(const std::string& name) const {
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

core::Status Manager::Close() {
  // Set before the clients are closed, so a second call, such as the destructor's, does nothing
  // and reports Ok even if the first had errors. One client's failure does not stop the others
  // from being closed; two failures read "a: x; b: y".
  if (closed_) return core::Ok();
  closed_ = true;
  std::string errs;
  for (const auto& [name, c] : clients_) {
    if (auto st = c->Close(); !st) {
      if (!errs.empty()) errs += "; ";
      errs += fmt::format("{}: {}", name, st.error().Message());
    }
  }
  if (!errs.empty()) return core::Fail("errors closing MCP clients: " + errs);
  logger_.Info("MCP manager closed", {{"servers", clients_.size()}});
  return core::Ok();
}

}  // namespace shell::mcp

namespace shell::mcp {

std::shared_ptr<Manager> StartForAgent(const config::AgentConfig& cfg, const std::string& dataDir,
                                       const core::Logger& logger, pkg::llm::CompleteFunc complete,
                                       AskPersonFunc ask) {
  if (!cfg.tools.mcp.enabled || cfg.tools.mcp.servers.empty()) return nullptr;
  auto m = Manager::New(core::Context::Background(), cfg.tools.mcp.servers, logger,
                        SamplingModel{std::move(complete), cfg.llm.primary.model}, cfg.agent.id, dataDir,
                        std::move(ask));
  if (!m) {
    logger.Error("mcp_manager_init_failed", {{"err", m.error()}});
    return nullptr;
  }
  logger.Info("mcp manager initialized", {{"servers", (*m)->AllClients().size()}});
  return std::shared_ptr<Manager>(std::move(*m));
}

}  // namespace shell::mcp
