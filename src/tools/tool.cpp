/*
 * Reads typed values out of a call's JSON arguments, falling back to an empty string or zero
 * instead of failing.
 */
#include "tools/tool.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tools {

namespace {

// The pointer leads into args and is valid only as long as args is; null covers both a non-object
// and a missing key.
const nlohmann::json* member(const Args& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string GetString(const Args& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

int64_t GetInt(const Args& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (v == nullptr) return 0;
  // is_number_integer() is also true for unsigned values; they are kept out so that large ones
  // reach the clamp below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // NaN would pass both range tests below and reach the cast.
    if (std::isnan(d)) return 0;
    // Converting an out-of-range double is undefined; the model can send 1e300.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace tools
