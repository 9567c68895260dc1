# Imported targets for the Debian packages the project builds on.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(OLM REQUIRED IMPORTED_TARGET olm)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
find_library(CMARK_EXT_LIB cmark-gfm-extensions REQUIRED)
find_package(benchmark QUIET)
# Time zones of cron expressions (CRON_TZ=, TZ=): libdate-tz over the system tz database.
find_package(date REQUIRED)
# Debian builds cpp-httplib as a shared library; its compile flags must match the header.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The agent bus across launchers: the NATS C client (JetStream and key-value buckets).
pkg_check_modules(LIBNATS REQUIRED IMPORTED_TARGET libnats)
