#include "rules/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "rules/known_agents.h"

namespace rules {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, RulesFunc, std::less<>> funcs;
};

Registry& registry() {
  static Registry r;
  return r;
}

void add(const std::string& id, RulesFunc fn) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (!r.funcs.emplace(id, std::move(fn)).second) {
    std::fprintf(stderr, "agents.Register: duplicate agent id: %s\n", id.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

// Static registration objects in a static library are dropped by the linker when nothing
// references their object file, so the known rule sets are registered from an explicit
// list, once, before any registry operation.
void ensureKnownAgents() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& [id, fn] : KnownAgentRules()) add(id, std::move(fn));
  });
}

}  // namespace

void Register(const std::string& id, RulesFunc fn) {
  ensureKnownAgents();
  add(id, std::move(fn));
}

std::optional<RulesFunc> GetRules(std::string_view id) {
  ensureKnownAgents();
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.funcs.find(id);
  if (it == r.funcs.end()) return std::nullopt;
  return it->second;
}

}  // namespace rules
