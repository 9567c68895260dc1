// Expansion of $NAME / ${NAME} references in a text, with the shell-like rules of Go's
// os.Expand, applied to configuration files before they are parsed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace core {

// Returns the value of one variable; an unset variable reads as empty.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment (getenv); names that cannot be variable names read as empty.
std::string GetEnv(std::string_view name);

// True for a name a configuration can refer to: an ASCII letter or '_' followed by
// letters, digits and '_'. A secret pasted where its variable's name belongs usually is not.
bool IsEnvName(std::string_view name);

// Replaces every reference in text:
//  - ${NAME} and $NAME (NAME = longest run of ASCII letters, digits and '_') by lookup(NAME);
//  - $ followed by one of * # $ @ ! ? - or a single digit by the variable of that one-character
//    name; ${c} with such a character likewise;
//  - "${}" and an unterminated "${" are dropped;
//  - a '$' at the end of the text or before any other character stays as it is.
std::string ExpandEnv(std::string_view text, const EnvLookup& lookup = GetEnv);

}  // namespace core
