#include "core/redact.h"

#include <atomic>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace core {

namespace {

constexpr std::string_view kMark = "[REDACTED]";
constexpr size_t kMinRegistered = 8;
constexpr size_t kMinTokenTail = 16;
constexpr std::string_view kTokenPrefixes[] = {"syt_", "syr_", "mat_", "mar_", "mct_", "mcr_"};

uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

size_t slotOf(uint32_t four) { return (four * 2654435761u) >> 16; }

bool isSecretTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every pattern's first four bytes mark a slot of a 65536-bit filter; a position whose four
// bytes hit no marked slot is passed over with one multiplication. The registered secrets
// hang, newest first, in lists per group of 16 slots. The index only grows: a node is
// complete before it is published (release) and never changes or goes away, so readers
// need no lock, and registering a secret costs one node (a fleet of a thousand agents
// registers a thousand tokens; copying the table for each one cost tens of megabytes).
struct Node {
  std::string secret;
  const Node* next;
};

constexpr size_t kSlots = 65536;
constexpr size_t kSlotsPerList = 16;

struct Index {
  std::array<std::atomic<uint64_t>, kSlots / 64> filter{};
  std::array<std::atomic<const Node*>, kSlots / kSlotsPerList> lists{};

  void mark(size_t slot) {
    filter[slot / 64].fetch_or(uint64_t{1} << (slot % 64), std::memory_order_release);
  }
  bool marked(size_t slot) const {
    return (filter[slot / 64].load(std::memory_order_relaxed) >> (slot % 64)) & 1;
  }
  const Node* list(size_t slot) const {
    return lists[slot / kSlotsPerList].load(std::memory_order_acquire);
  }
};

// Never destroyed: log lines are redacted until the very end of the process.
Index& index() {
  static Index* idx = [] {
    auto* i = new Index();
    for (auto p : kTokenPrefixes) i->mark(slotOf(load4(p.data())));
    return i;
  }();
  return *idx;
}

std::mutex& registerMu() {
  static std::mutex mu;
  return mu;
}

// The registered secrets, for the check against registering one twice; with registerMu.
// Views into the index's nodes, which live for ever. (The nodes of one slot's list all share
// their first four bytes, and every Matrix token starts "syt_": walking the list for this
// check cost a fleet's start-up the square of its agents.)
std::unordered_set<std::string_view>& registeredSecrets() {
  static auto* set = new std::unordered_set<std::string_view>();
  return *set;
}

// Length of the match at text[i] (at least four bytes are left there), 0 when none. Of
// two registered secrets that match, the longer wins (a secret inside another loses).
size_t matchAt(const Index& idx, size_t slot, std::string_view text, size_t i) {
  const uint32_t four = load4(text.data() + i);
  for (auto p : kTokenPrefixes) {
    if (four != load4(p.data())) continue;
    if (i > 0 && isAlnum(text[i - 1])) break;
    size_t end = i + p.size();
    while (end < text.size() && isSecretTokenChar(text[end])) ++end;
    if (end - i - p.size() >= kMinTokenTail) return end - i;
    break;
  }
  size_t best = 0;
  for (const Node* n = idx.list(slot); n != nullptr; n = n->next) {
    const std::string& s = n->secret;
    if (s.size() > best && load4(s.data()) == four && text.substr(i, s.size()) == s) {
      best = s.size();
    }
  }
  return best;
}

}  // namespace

std::string RedactSecret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMark.size())) {
    text.replace(pos, secret.size(), kMark);
  }
  return text;
}

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinRegistered) return;
  Index& idx = index();
  const size_t slot = slotOf(load4(secret.data()));
  std::lock_guard lock(registerMu());
  auto& known = registeredSecrets();
  if (known.contains(secret)) return;
  auto& head = idx.lists[slot / kSlotsPerList];
  const Node* node = new Node{std::string(secret), head.load(std::memory_order_relaxed)};
  head.store(node, std::memory_order_release);
  idx.mark(slot);
  known.insert(node->secret);
}

bool RedactKnownSecrets(std::string& text) {
  if (text.size() < 4) return false;
  const Index& idx = index();
  std::string out;  // built from the first hit on
  size_t copied = 0;
  const std::string_view view(text);
  for (size_t i = 0; i + 4 <= view.size();) {
    const size_t slot = slotOf(load4(view.data() + i));
    if (!idx.marked(slot)) {
      ++i;
      continue;
    }
    size_t len = matchAt(idx, slot, view, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(view.substr(copied, i - copied));
    out.append(kMark);
    i += len;
    copied = i;
  }
  if (copied == 0) return false;
  out.append(view.substr(copied));
  text = std::move(out);
  return true;
}

}  // namespace core
