// A fake ExchangeRate-API v6 for the exchange-rate tool tests, over real HTTP on 127.0.0.1:
// GET /v6/<key>/pair/<A>/<B>[/<amount>], /v6/<key>/codes and
// /v6/<key>/history/<A>/<year>/<month>/<day>, in the service's own answer shapes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_services.h"

namespace testsupport {

class FakeExchangeRate : public FakeService {
 public:
  // Requests with another key get {"result":"error","error-type":"invalid-key"}.
  explicit FakeExchangeRate(std::string apiKey);
  // The value of one unit of code in US dollars' terms: rate(A->B) = usd[B] / usd[A].
  // Codes without a rate are "unsupported-code".
  void SetRate(const std::string& code, double perUSD);
  // The answer of /codes, in order.
  void AddCode(const std::string& code, const std::string& name);
  // The rates of one day ("2024-01-15"), by code, relative to the base of the request.
  void SetHistory(const std::string& date, std::map<std::string, double> rates);
  // Override one endpoint ("pair", "codes" or "history"); nullopt restores the scripted one.
  void SetReply(const std::string& endpoint, std::optional<FakeReply> reply) {
    setOverride(endpoint, std::move(reply));
  }

 private:
  std::string apiKey_;
  std::mutex mu_;
  std::map<std::string, double> usd_;
  std::vector<std::pair<std::string, std::string>> codes_;
  std::map<std::string, std::map<std::string, double>> history_;
};

}  // namespace testsupport
