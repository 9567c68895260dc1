/*
 * Answers currency requests from tables held in memory. The constructor installs one router that
 * splits the path, checks the key, then chooses a branch by operation name and number of path
 * parts. The setters fill the same tables under the mutex the router holds while it reads them, so
 * rates can change between requests from another thread.
 */
#include "tests/support/fake_exchange_rate.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

using ojson = nlohmann::ordered_json;

FakeReply exchangeReply(int status, const ojson& body) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Scanning starts at 1 to skip the leading slash, so "/v6/K/pair/USD/EUR" gives five parts with
// "v6" first. A trailing slash adds an empty last part, which changes the count the router matches
// on.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

FakeReply error(const std::string& type) {
  // The real service answers errors with status 200 for some and 4xx for others; the tools
  // read only the body.
  return exchangeReply(type == "invalid-key" ? 403 : 404,
               ojson{{"result", "error"},
                    {"documentation", "https://www.exchangerate-api.com/docs"},
                    {"error-type", type}});
}

}  // namespace

FakeExchangeRate::FakeExchangeRate(std::string apiKey) : apiKey_(std::move(apiKey)) {
  setRouter([this](const ServiceRequest& req, std::string& endpoint) -> std::optional<FakeReply> {
    auto parts = splitPath(req.path);
    if (parts.size() < 3 || parts[0] != "v6") return std::nullopt;
    const std::string& op = parts[2];
    // Set before the key check, so a reply for a wrong key still carries its endpoint name.
    endpoint = op;
    if (parts[1] != apiKey_) return error("invalid-key");
    std::lock_guard lock(mu_);
    const ojson meta = {{"result", "success"},
                       {"documentation", "https://www.exchangerate-api.com/docs"},
                       {"terms_of_use", "https://www.exchangerate-api.com/terms"},
                       {"time_last_update_unix", 1736467201},
                       {"time_last_update_utc", "Fri, 10 Jan 2025 00:00:01 +0000"},
                       {"time_next_update_unix", 1736553601},
                       {"time_next_update_utc", "Sat, 11 Jan 2025 00:00:01 +0000"}};
    if (op == "pair" && (parts.size() == 5 || parts.size() == 6)) {
      auto a = usd_.find(parts[3]);
      auto b = usd_.find(parts[4]);
      if (a == usd_.end() || b == usd_.end()) return error("unsupported-code");
      ojson body = meta;
      body["base_code"] = parts[3];
      body["target_code"] = parts[4];
      // With USD stored as 1 and EUR as 0.5, USD to EUR gives 0.5 / 1 = 0.5 and EUR to USD gives 1
      // / 0.5 = 2.
      const double rate = b->second / a->second;
      body["conversion_rate"] = rate;
      if (parts.size() == 6) {
        double amount = 0;
        if (std::sscanf(parts[5].c_str(), "%lf", &amount) != 1) return error("malformed-request");
        body["conversion_result"] = amount * rate;
      }
      return exchangeReply(200, body);
    }
    if (op == "codes" && parts.size() == 3) {
      ojson list = ojson::array();
      for (const auto& [code, name] : codes_) list.push_back(ojson::array({code, name}));
      ojson body = {{"result", "success"}, {"supported_codes", list}};
      return exchangeReply(200, body);
    }
    if (op == "history" && parts.size() == 7) {
      if (!usd_.count(parts[3])) return error("unsupported-code");
      char date[32];
      // Rebuilds the zero-padded key that SetHistory callers use: the parts 2024, 1 and 5 become
      // "2024-01-05".
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", std::atoi(parts[4].c_str()),
                    std::atoi(parts[5].c_str()), std::atoi(parts[6].c_str()));
      auto day = history_.find(date);
      if (day == history_.end()) return error("no-data-available");
      ojson rates = ojson::object();
      // The stored rates go out unchanged; the requested base only has to be a known code and is
      // echoed back, with no conversion to it.
      for (const auto& [code, r] : day->second) rates[code] = r;
      ojson body = {{"result", "success"},
                   {"year", std::atoi(parts[4].c_str())},
                   {"month", std::atoi(parts[5].c_str())},
                   {"day", std::atoi(parts[6].c_str())},
                   {"base_code", parts[3]},
                   {"conversion_rates", rates}};
      return exchangeReply(200, body);
    }
    // Reached by an unknown operation and also by a known one with the wrong number of parts, such
    // as a pair with one currency.
    return error("malformed-request");
  });
}

void FakeExchangeRate::SetRate(const std::string& code, double perUSD) {
  std::lock_guard lock(mu_);
  usd_[code] = perUSD;
}

void FakeExchangeRate::AddCode(const std::string& code, const std::string& name) {
  std::lock_guard lock(mu_);
  // Appends without looking for duplicates, so a code added twice is listed twice.
  codes_.emplace_back(code, name);
}

void FakeExchangeRate::SetHistory(const std::string& date, std::map<std::string, double> rates) {
  std::lock_guard lock(mu_);
  // Replaces the whole day; rates from an earlier call for that date are not merged in.
  history_[date] = std::move(rates);
}

}  // namespace testsupport
