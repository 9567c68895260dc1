#include "pkg/llm/tool_names.h"

#include <cstdint>
#include <set>

#include <fmt/format.h>

namespace pkg::llm {

namespace {

bool wireChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

std::string replaced(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (!wireChar(c)) c = '_';
  }
  if (out.empty()) out = "_";
  return out;
}

// FNV-1a: stable across runs and builds, which std::hash is not required to be.
uint32_t fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string hashed(const std::string& real, const std::string& base, int salt) {
  std::string key = salt == 0 ? real : fmt::format("{}#{}", real, salt);
  std::string suffix = fmt::format("_{:08x}", fnv1a(key));
  std::string head = base.substr(0, kMaxWireToolNameLen - suffix.size());
  return head + suffix;
}

}  // namespace

bool IsWireSafeToolName(const std::string& name) {
  if (name.empty() || name.size() > kMaxWireToolNameLen) return false;
  for (char c : name) {
    if (!wireChar(c)) return false;
  }
  return true;
}

ToolNameMap ToolNameMap::For(const std::vector<ToolSpec>& tools) {
  ToolNameMap m;
  std::set<std::string> taken;
  // Accepted names keep themselves first, so a renamed tool never takes a real tool's name.
  for (const auto& t : tools) {
    if (IsWireSafeToolName(t.Name)) taken.insert(t.Name);
  }
  for (const auto& t : tools) {
    if (IsWireSafeToolName(t.Name) || m.toWire_.contains(t.Name)) continue;
    std::string base = replaced(t.Name);
    std::string wire = base;
    for (int salt = 0; wire.size() > kMaxWireToolNameLen || taken.contains(wire); ++salt) {
      wire = hashed(t.Name, base, salt);
    }
    taken.insert(wire);
    m.toWire_[t.Name] = wire;
    m.toReal_[wire] = t.Name;
  }
  return m;
}

std::string ToolNameMap::Wire(const std::string& real) const {
  if (auto it = toWire_.find(real); it != toWire_.end()) return it->second;
  if (IsWireSafeToolName(real)) return real;
  // A call in the history to a tool no longer offered: a readable accepted form.
  std::string base = replaced(real);
  return base.size() > kMaxWireToolNameLen ? hashed(real, base, 0) : base;
}

std::string ToolNameMap::Real(const std::string& wire) const {
  if (auto it = toReal_.find(wire); it != toReal_.end()) return it->second;
  return wire;
}

}  // namespace pkg::llm
