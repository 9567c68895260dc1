// Escaping of query values and path segments for the information-service tools, with the
// same output the web services' own examples use ("New+York", "Albert%20Einstein").
#pragma once

#include <string>
#include <string_view>

namespace tools {

// A query value: letters, digits and -_.~ stay, a blank becomes '+', the rest %XX.
std::string QueryEscape(std::string_view s);
// One path segment: letters, digits, -_.~ and $&+:=@ stay, the rest (also '/') %XX.
std::string PathEscape(std::string_view s);

}  // namespace tools
