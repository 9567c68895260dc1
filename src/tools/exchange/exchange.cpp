/*
 * Builds four chat tools that query a currency service and format its answers as Markdown.
 * Register makes the options once and passes them to each constructor, which resolves the key
 * through newClient and returns a Tool whose handler shares ownership of that client. A handler
 * checks its arguments first, then calls Client::Get, then checks the types of the members it
 * needs before formatting them. Get is the single place where requests are sent and where the key
 * is taken out of error texts, so new requests should go through it too.
 */
#include "tools/exchange/exchange.h"

#include <cctype>
#include <optional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/http.h"
#include "tools/json_text.h"
#include "tools/secret_text.h"
#include "tools/service_http.h"
#include "tools/url_escape.h"

namespace tools::exchange {

namespace {

using json = nlohmann::json;
using namespace std::chrono;

// 64 << 10 is 65536 bytes, passed to ServiceGet with each request.
constexpr size_t kBodyLimit = 64 << 10;
constexpr size_t kMaxListed = 100;
constexpr char kUserAgent[] = "exchange-bot/1.0 (Matrix agent)";

// One service connection: base address, key and time-out, shared by a tool's calls.
class Client {
 public:
  Client(std::string base, std::string key, core::Duration timeout)
      : base_(std::move(base)), key_(std::move(key)), timeout_(timeout) {}

  // GET /v6/<key>/<path>. Every error text has the key removed: transport errors quote the
  // address, and it carries the key as a path segment.
  core::Result<json> Get(const core::Context& ctx, const std::string& path) const {
    // The path goes in as it is, so callers must escape its variable parts with seg. The base has
    // no trailing slash by now, since newClient strips it.
    core::HttpRequest req =
        ServiceGet(fmt::format("{}/v6/{}/{}", base_, PathEscape(key_), path), timeout_, kBodyLimit);
    req.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/json"}};
    auto resp = http_.Do(ctx, req);
    if (!resp) {
      // The error kind tells a request that could not be formed from one that failed on the way.
      const char* what = resp.error().Is(core::ErrorKind::InvalidArgument) ? "build request"
                                                                            : "http request";
      return core::Fail(redact(core::Error::Wrap(what, resp.error())));
    }
    auto doc = ParseJSON(resp->body);
    if (!doc) return core::Fail(redact(core::Error::Wrap("parse JSON", doc.error())));
    if (!doc->is_object()) {
      // This text is fixed and quotes nothing from the request, so it needs no redaction.
      return core::Fail(core::Error::Wrap("parse JSON", core::Error("expected a JSON object")));
    }
    auto result = doc->find("result");
    // The service reports refusals in the body: {"result": "error", "error-type":
    // "unsupported-code"} becomes "API error: unsupported-code". A body without a "result" text
    // passes as a success here, which is why the handlers still check the members they read.
    if (result != doc->end() && result->is_string() && result->get<std::string>() != "success") {
      std::string type;
      auto et = doc->find("error-type");
      if (et != doc->end() && et->is_string()) type = et->get<std::string>();
      return core::Fail(redact(core::Error(fmt::format("API error: {}", type))));
    }
    // Moving out of the parsed document avoids copying the whole tree.
    return std::move(*doc);
  }

  // Two passes are needed because escaping may change the key, and a search for the plain form
  // would then miss the one in the address.
  core::Error redact(const core::Error& err) const {
    // The key as written and as escaped in the address.
    return RedactError(RedactError(err, key_), PathEscape(key_));
  }

 private:
  std::string base_;
  std::string key_;
  core::Duration timeout_;
  // Mutable so that the const Get can send requests through it.
  mutable core::HttpClient http_;
};

// The key is resolved here once, so a variable changed later has no effect on tools already built.
// An empty key is the only failure, and it stops the tool from being created instead of failing at
// each call.
core::Result<std::shared_ptr<Client>> newClient(const Options& o) {
  std::string key = o.cfg.ResolvedAPIKey(o.env);
  if (key.empty()) {
    return core::Fail("exchange rate: no API key configured (set api_key or api_key_env in config)",
                      core::ErrorKind::InvalidArgument);
  }
  std::string base = o.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_shared<Client>(std::move(base), std::move(key), o.cfg.Timeout());
}

// Null when the key is absent. The pointer refers into obj, so the document must outlive it; the
// handlers keep theirs in a local until the text is formatted.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-text member gives "", so an absent update time leaves a blank in the reply and
// does not fail the call.
std::string textMember(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // of UTF-8 names can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text of nothing but white space ends with b equal to e and gives "", so the handlers' empty
// checks treat it as missing.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Currency codes become one escaped path segment each, so a code can never reach another
// endpoint of the service.
std::string seg(const std::string& code) { return PathEscape(code); }

// Puts the tool's name in front of an error from Client::Get, whose texts have already had the key
// removed.
Result failWith(std::string_view tool, const core::Error& err) {
  return Result::Fail(core::Error::Wrap(tool, err));
}

// "YYYY-MM-DD" with two-digit month and day and a date that exists.
std::optional<year_month_day> parseDate(const std::string& s) {
  // The length test comes first because the fixed positions below rely on it; "2024-1-5" has eight
  // characters and stops here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // stoi alone would accept a sign or leading blanks, as in "+1", and throws when it finds no
  // digits, so the digits are checked beforehand.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  year_month_day d{year{std::stoi(s.substr(0, 4))}, month{unsigned(std::stoi(s.substr(5, 2)))},
                   day{unsigned(std::stoi(s.substr(8, 2)))}};
  // Catches well-formed dates that do not exist: "2023-02-30" fails, while "2024-02-29" passes.
  if (!d.ok()) return std::nullopt;
  return d;
}

}  // namespace

// " usd " becomes "USD". Whether the code exists is not checked here. The upper case matters for
// historical rates, where the target is looked up as an exact key of the response.
std::string NormalizeCurrency(std::string_view code) {
  std::string out = trim(code);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The environment lookup and the clock keep their defaults from Options.
Options OptionsFromConfig(const config::ExchangeRateToolCfg& cfg) {
  Options o;
  o.baseURL = ServiceBaseURL(kBaseURLEnv, kDefaultBaseURL);
  o.cfg = cfg;
  return o;
}

core::Result<Tool> NewExchangeRateGet(const Options& options) {
  auto client = newClient(options);
  if (!client) return core::Fail(client.error());
  Def def{"exchange_rate_get",
          "Get the current exchange rate between two currencies. Returns the rate, last update "
          "time, and next update time. Use ISO 4217 currency codes (e.g. USD, EUR, GBP, JPY, "
          "MXN, COP, ARS).",
          {{"from", "string", "Source currency code (ISO 4217), e.g. USD, EUR, GBP", true},
           {"to", "string", "Target currency code (ISO 4217), e.g. EUR, MXN, JPY", true}}};
  // The handler holds its own shared pointer to the client, which therefore lives as long as the
  // tool does.
  auto exec = [c = *client](const core::Context& ctx, const Args& args) -> Result {
    const std::string from = NormalizeCurrency(GetString(args, "from"));
    const std::string to = NormalizeCurrency(GetString(args, "to"));
    if (from.empty() || to.empty()) {
      return Result::Fail("exchange_rate_get: 'from' and 'to' are required");
    }
    auto doc = c->Get(ctx, fmt::format("pair/{}/{}", seg(from), seg(to)));
    if (!doc) return failWith("exchange_rate_get", doc.error());
    const json* rate = member(*doc, "conversion_rate");
    // The type is tested before reading because get<double> throws on a value that is not a
    // number.
    if (!rate || !rate->is_number()) {
      return Result::Fail("exchange_rate_get: unexpected API response");
    }
    return Result::Ok(fmt::format(
        "💱 **{} → {}**\n\nTasa actual: **{:.6f}**\n\n_Actualizado: {}_\n_Próxima "
        "actualización: {}_",
        from, to, rate->get<double>(), textMember(*doc, "time_last_update_utc"),
        textMember(*doc, "time_next_update_utc")));
  };
  return Tool{std::move(def), std::move(exec)};
}

core::Result<Tool> NewExchangeRateConvert(const Options& options) {
  auto client = newClient(options);
  if (!client) return core::Fail(client.error());
  Def def{"exchange_rate_convert",
          "Convert a monetary amount from one currency to another using the current exchange "
          "rate. Returns the converted amount and the rate used. Use ISO 4217 currency codes "
          "(e.g. USD, EUR, GBP, JPY, MXN, COP, ARS).",
          {{"from", "string", "Source currency code (ISO 4217), e.g. USD", true},
           {"to", "string", "Target currency code (ISO 4217), e.g. EUR", true},
           {"amount", "number", "Amount to convert (e.g. 100, 1500.50)", true}}};
  auto exec = [c = *client](const core::Context& ctx, const Args& args) -> Result {
    // The amount is read as raw JSON so that its type can be tested: 100 is accepted, the text
    // "100" is refused.
    const json* amountArg = args.is_object() ? member(args, "amount") : nullptr;
    if (!amountArg || !amountArg->is_number()) {
      return Result::Fail("exchange_rate_convert: 'amount' must be a number");
    }
    const double amount = amountArg->get<double>();
    const std::string from = NormalizeCurrency(GetString(args, "from"));
    const std::string to = NormalizeCurrency(GetString(args, "to"));
    if (from.empty() || to.empty()) {
      return Result::Fail("exchange_rate_convert: 'from' and 'to' are required");
    }
    // Written as a negation so that NaN is refused too; a test for amount <= 0 would let it
    // through.
    if (!(amount > 0)) {
      return Result::Fail("exchange_rate_convert: 'amount' must be greater than 0");
    }
    // The service does the multiplication. Fixed notation with two decimals sends 1500.5 as
    // "1500.50" and keeps large amounts out of exponent form.
    auto doc = c->Get(ctx, fmt::format("pair/{}/{}/{:.2f}", seg(from), seg(to), amount));
    if (!doc) return failWith("exchange_rate_convert", doc.error());
    const json* result = member(*doc, "conversion_result");
    if (!result || !result->is_number()) {
      return Result::Fail("exchange_rate_convert: unexpected API response");
    }
    // Only the converted amount is essential; the rate is an extra line, so a missing one does not
    // fail the call and r falls back to 0.
    const json* rate = member(*doc, "conversion_rate");
    const double r = rate && rate->is_number() ? rate->get<double>() : 0;
    return Result::Ok(fmt::format(
        "💰 **Conversión de divisas**\n\n{:.2f} **{}** = **{:.2f} {}**\n\nTasa: 1 {} = {:.6f} {}",
        amount, from, result->get<double>(), to, from, r, to));
  };
  return Tool{std::move(def), std::move(exec)};
}

core::Result<Tool> NewExchangeRateList(const Options& options) {
  auto client = newClient(options);
  if (!client) return core::Fail(client.error());
  Def def{"exchange_rate_list",
          "List all currency codes supported by the exchange rate service. Returns ISO 4217 "
          "codes with their full currency names. Use this to discover valid currency codes "
          "before using other exchange rate tools.",
          {{"filter", "string",
            "Optional text filter to search currencies by code or name (case-insensitive, e.g. "
            "'peso', 'EUR', 'dollar')",
            false}}};
  auto exec = [c = *client](const core::Context& ctx, const Args& args) -> Result {
    // Filter, code and name are all lower-cased before comparing, so "PESO" finds "Mexican Peso".
    // The filtering happens here on the full list, since the request carries no filter.
    const std::string filter = lower(trim(GetString(args, "filter")));
    auto doc = c->Get(ctx, "codes");
    if (!doc) return failWith("exchange_rate_list", doc.error());
    const json* codes = member(*doc, "supported_codes");
    if (!codes || !codes->is_array()) {
      return Result::Fail("exchange_rate_list: unexpected API response");
    }
    std::string out = "🌐 **Monedas disponibles**\n\n";
    size_t count = 0;
    for (const json& item : *codes) {
      // Entries are expected as pairs like ["MXN", "Mexican Peso"]; anything shorter or of another
      // type is skipped, not treated as an error.
      if (!item.is_array() || item.size() < 2) continue;
      const std::string code = item[0].is_string() ? item[0].get<std::string>() : "";
      const std::string name = item[1].is_string() ? item[1].get<std::string>() : "";
      // An entry is dropped only when neither its code nor its name contains the filter. Dropped
      // entries do not count towards kMaxListed.
      if (!filter.empty() && lower(code).find(filter) == std::string::npos &&
          lower(name).find(filter) == std::string::npos) {
        continue;
      }
      out += fmt::format("• **{}** — {}\n", code, name);
      if (++count >= kMaxListed) {
        out += "\n_... y más. Usa 'filter' para buscar una moneda específica._";
        break;
      }
    }
    if (count == 0) {
      out += fmt::format("No se encontraron monedas que coincidan con {}.", core::Quote(filter));
    } else if (filter.empty()) {
      out += fmt::format("\n_Total: {} monedas disponibles_", count);
    }
    return Result::Ok(std::move(out));
  };
  return Tool{std::move(def), std::move(exec)};
}

core::Result<Tool> NewExchangeRateHistorical(const Options& options) {
  auto client = newClient(options);
  if (!client) return core::Fail(client.error());
  Def def{"exchange_rate_historical",
          "Get the historical exchange rate between two currencies on a specific past date. "
          "Returns the rate that was in effect on that date. Use ISO 4217 currency codes and "
          "YYYY-MM-DD date format.",
          {{"from", "string", "Source currency code (ISO 4217), e.g. USD", true},
           {"to", "string", "Target currency code (ISO 4217), e.g. EUR", true},
           {"date", "string", "Date in YYYY-MM-DD format (e.g. 2024-01-15). Must be in the past.",
            true}}};
  // The clock function is copied into the handler and called on each request, so the limit moves
  // on while the tool stays registered.
  auto exec = [c = *client, now = options.now](const core::Context& ctx,
                                               const Args& args) -> Result {
    const std::string from = NormalizeCurrency(GetString(args, "from"));
    const std::string to = NormalizeCurrency(GetString(args, "to"));
    const std::string date = trim(GetString(args, "date"));
    if (from.empty() || to.empty()) {
      return Result::Fail("exchange_rate_historical: 'from' and 'to' are required");
    }
    if (date.empty()) {
      return Result::Fail("exchange_rate_historical: 'date' is required (YYYY-MM-DD)");
    }
    auto ymd = parseDate(date);
    if (!ymd) {
      return Result::Fail(fmt::format(
          "exchange_rate_historical: invalid date format {} — use YYYY-MM-DD", core::Quote(date)));
    }
    // The date stands for its midnight in UTC: at 10:00 UTC on 2024-01-15, "2024-01-16" is refused
    // before any request is sent.
    if (sys_days(*ymd) >= now()) {
      return Result::Fail("exchange_rate_historical: date must be in the past");
    }
    // The numbers are written without leading zeros, so USD on "2024-01-05" asks for
    // "history/USD/2024/1/5". The target currency is not part of the path.
    auto doc = c->Get(ctx, fmt::format("history/{}/{}/{}/{}", seg(from), int(ymd->year()),
                                       unsigned(ymd->month()), unsigned(ymd->day())));
    if (!doc) return failWith("exchange_rate_historical", doc.error());
    const json* rates = member(*doc, "conversion_rates");
    if (!rates || !rates->is_object()) {
      return Result::Fail("exchange_rate_historical: unexpected API response");
    }
    // The response maps currency codes to rates for the source currency, so an unknown target
    // shows up here and not as a service error.
    const json* rate = member(*rates, to.c_str());
    if (!rate) {
      return Result::Fail(
          fmt::format("exchange_rate_historical: currency {} not found in historical data", to));
    }
    const double r = rate->is_number() ? rate->get<double>() : 0;
    return Result::Ok(fmt::format(
        "📅 **Tasa histórica — {}**\n\n**{} → {}**\nTasa: **{:.6f}**\n\n_Datos del {} (cierre "
        "de mercado)_",
        date, from, to, r, date));
  };
  return Tool{std::move(def), std::move(exec)};
}

void Register(Registry& reg, const config::ExchangeRateToolCfg& cfg, const core::Logger& logger) {
  if (!cfg.enabled) return;
  const Options opts = OptionsFromConfig(cfg);
  // The name is kept beside the constructor because a failed construction returns no Tool to take
  // it from.
  struct Step {
    const char* name;
    core::Result<Tool> (*make)(const Options&);
  };
  for (const Step& s : {Step{"exchange_rate_get", NewExchangeRateGet},
                        Step{"exchange_rate_convert", NewExchangeRateConvert},
                        Step{"exchange_rate_list", NewExchangeRateList},
                        Step{"exchange_rate_historical", NewExchangeRateHistorical}}) {
    auto tool = s.make(opts);
    if (!tool) {
      // The fixed wording fits because the constructors fail only through newClient, whose one
      // error is a missing key. The loop goes on, so each tool is decided separately.
      logger.Warn(fmt::format("{} disabled: API key not configured", s.name),
                  {{"err", tool.error()}});
      continue;
    }
    reg.Register(std::move(*tool));
  }
  logger.Debug("registered exchange rate tools");
}

}  // namespace tools::exchange
