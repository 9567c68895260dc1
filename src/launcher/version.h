// The program's version and what it was built from (generated at build time).
#pragma once

#include <string_view>

namespace launcher {

// The release number, such as "0.1.0".
std::string_view Version();
// The commit (with "-dirty" for a modified tree), the build type and the compiler.
std::string_view BuildInfo();

}  // namespace launcher
