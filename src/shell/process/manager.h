// The process manager: knows the agents on disk and whether they run, either as launcher
// processes of their own (PID files under the run directory, pgrep, /proc) or inside one
// unified launcher that registers each agent's cancel function here.
//
// Thread safety: every operation may be called from many tasks at once. Only the in-process
// registry (cancel functions, start times) is shared in memory; PID files and processes are
// not locked, so two concurrent Starts of one agent can both pass the "already running" test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace shell::process {

struct AgentInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Desc;
  std::string ConfigPath;
  bool Enabled = false;
  // Why the file does not load (ScanWithFailures only); the ID is then its directory's name.
  std::string LoadError;
};

struct AgentStatus : AgentInfo {
  bool Running = false;
  int PID = 0;
  int Instances = 0;
  int64_t UptimeSeconds = 0;
  // "running", "stopped", "failed" (its file does not load, or its last start in this
  // launcher failed) or "disabled".
  std::string State;
  std::string Error;  // what failed, with State "failed"
};

struct ProcessStats {
  int PID = 0;
  int64_t UptimeSecs = 0;
  int64_t MemRSSKB = 0;
  double CPUPct = 0;
  int64_t LogBytes = 0;
};

// How the manager looks at processes; tests put a fake here.
class ProcessProber {
 public:
  virtual ~ProcessProber() = default;
  virtual bool isAlive(int pid) = 0;
  // PIDs of processes whose full command line matches the extended regular expression.
  virtual std::vector<int> pgrepPIDs(const std::string& pattern) = 0;
  virtual std::string processComm(int pid) = 0;
};

// The prober of the real system: kill(pid, 0), `pgrep -f`, /proc/<pid>/comm.
class OsProber : public ProcessProber {
 public:
  bool isAlive(int pid) override;
  std::vector<int> pgrepPIDs(const std::string& pattern) override;
  std::string processComm(int pid) override;
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set once before use.
  std::string runDir = "run";
  std::string agentsGlob = "agents/*/config.yaml";
  std::string binPath;  // empty: bin/launcher when it exists, else this program itself
  std::string envFile;  // empty: none
  std::shared_ptr<ProcessProber> prober = std::make_shared<OsProber>();
  // Inside a running launcher the unified launcher is this very process: report its own
  // PID instead of whichever launcher pgrep happens to list first.
  bool selfIsUnified = false;
  // Name of a wrapper program whose children are the real agent processes; its own PIDs are
  // dropped from every search. Empty: no wrapper (the launcher is executed directly).
  std::string wrapperComm;

  // ---- discovery and status ----
  // The agents whose files load, in file order.
  core::Result<std::vector<AgentInfo>> Scan() const;
  // Every file of the pattern, those that do not load included (with LoadError set).
  core::Result<std::vector<AgentInfo>> ScanWithFailures() const;
  AgentStatus Status(const AgentInfo& info);
  core::Result<std::vector<AgentStatus>> StatusAll();
  core::Result<std::vector<AgentStatus>> StatusAllUnified();
  bool IsRunning(const std::string& id);
  int InstanceCount(const std::string& id);
  int ReadPID(const std::string& id) const;
  std::string PidPath(const std::string& id) const;
  std::string LogPath(const std::string& id) const;
  int resolveRunningPID(const std::string& id);

  // ---- separate processes ----
  core::Status Start(const AgentInfo& info);
  core::Status Stop(const std::string& id);
  core::Status Kill(const std::string& id);
  core::Result<ProcessStats> Stats(const std::string& id);
  core::Result<std::vector<std::string>> LogTail(const std::string& id, int lines) const;
  std::vector<std::string> BuildEnv() const;
  core::Result<std::string> Build();

  // ---- the unified launcher as a process ----
  core::Status StartUnified();
  core::Status StopUnified() { return Stop("launcher"); }
  core::Status KillUnified() { return Kill("launcher"); }
  bool IsUnifiedRunning();
  int UnifiedPID();
  core::Result<ProcessStats> UnifiedStats();
  core::Result<std::vector<std::string>> UnifiedLogTail(int lines) const {
    return LogTail("launcher", lines);
  }

  // ---- agents inside this launcher ----
  void RegisterUnifiedAgent(const std::string& id, core::CancelFunc cancel);
  void UnregisterUnifiedAgent(const std::string& id);
  core::Status StopUnifiedAgent(const std::string& id);
  bool IsUnifiedAgentRunning(const std::string& id) const;
  int64_t UptimeSeconds(const std::string& id) const;
  // What the agent's last start failed with; empty clears it.
  void SetUnifiedAgentFailure(const std::string& id, const std::string& error);
  // Told of every in-process agent that starts running (true) or stops (false), in the
  // order it happens, on the task that registers or unregisters it. It must not register
  // or unregister agents itself. Replacing it waits for a call under way; nullptr removes it.
  using UnifiedObserver = std::function<void(const std::string& id, bool running)>;
  void SetUnifiedObserver(UnifiedObserver observer);

  // ---- configuration edit ----
  core::Status ToggleEnabled(const std::string& id, bool enabled);

 private:
  struct Reaper;

  std::string configPathFor(const std::string& id) const;
  std::vector<int> findProcessPIDs(const std::string& id);
  std::vector<int> findUnifiedPIDs();
  std::vector<int> withoutWrapper(std::vector<int> pids);
  std::vector<int> pidsToSignal(const std::string& id);
  void removePID(const std::string& id) const;
  std::string resolvedBin() const;
  core::Status startProcess(const std::string& name, std::vector<std::string> args);
  ProcessStats statsForPID(int pid, const std::string& id) const;

  AgentStatus withState(AgentStatus st) const;

  // Taken before unifiedMu_ by register and unregister: their observer calls come in order.
  std::mutex observerMu_;
  UnifiedObserver observer_;
  mutable std::shared_mutex unifiedMu_;
  std::map<std::string, core::CancelFunc> unifiedCancels_;
  std::map<std::string, std::chrono::steady_clock::time_point> startedAt_;
  std::map<std::string, std::string> unifiedFailures_;
  std::unique_ptr<Reaper> reaper_;  // waits for the processes Start began
};

}  // namespace shell::process
