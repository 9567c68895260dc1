#include "core/redact.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every pattern's first four bytes mark a slot; a position whose four bytes hit no marked
// slot is passed over with one multiplication. Tables are immutable once published and
// never freed (one per distinct secret registered, a handful per process), so readers need
// no lock.
struct Table {
  std::bitset<65536> slots;
  std::vector<std::string> secrets;  // longest first: a secret inside another loses
};

const Table* initialTable() {
  auto* t = new Table;
  for (auto p : kTokenPrefixes) t->slots.set(slotOf(load4(p.data())));
  return t;
}

std::atomic<const Table*>& current() {
  static std::atomic<const Table*> table{initialTable()};
  return table;
}

std::mutex& registerMu() {
  static std::mutex mu;
  return mu;
}

// Replaced tables, kept for readers that may still be scanning with them (and so that
// they stay reachable rather than leaked).
std::vector<std::unique_ptr<const Table>>& retiredTables() {
  static auto* retired = new std::vector<std::unique_ptr<const Table>>;
  return *retired;
}

// Length of the match at text[i] (at least four bytes are left there), 0 when none.
size_t matchAt(const Table& t, std::string_view text, size_t i) {
  const uint32_t four = load4(text.data() + i);
  for (auto p : kTokenPrefixes) {
    if (four != load4(p.data())) continue;
    if (i > 0 && isAlnum(text[i - 1])) break;
    size_t end = i + p.size();
    while (end < text.size() && isTokenChar(text[end])) ++end;
    if (end - i - p.size() >= kMinTokenTail) return end - i;
    break;
  }
  for (const auto& s : t.secrets) {
    if (load4(s.data()) == four && text.substr(i, s.size()) == s) return s.size();
  }
  return 0;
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
  std::lock_guard lock(registerMu());
  const Table* old = current().load(std::memory_order_acquire);
  for (const auto& s : old->secrets) {
    if (s == secret) return;
  }
  auto* next = new Table(*old);
  next->slots.set(slotOf(load4(secret.data())));
  auto at = next->secrets.begin();
  while (at != next->secrets.end() && at->size() >= secret.size()) ++at;
  next->secrets.emplace(at, secret);
  current().store(next, std::memory_order_release);
  // The old table stays: a reader may still be scanning with it.
  retiredTables().emplace_back(old);
}

bool RedactKnownSecrets(std::string& text) {
  const Table& t = *current().load(std::memory_order_acquire);
  if (text.size() < 4) return false;
  std::string out;  // built from the first hit on
  size_t copied = 0;
  const std::string_view view(text);
  for (size_t i = 0; i + 4 <= view.size();) {
    if (!t.slots.test(slotOf(load4(view.data() + i)))) {
      ++i;
      continue;
    }
    size_t len = matchAt(t, view, i);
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
