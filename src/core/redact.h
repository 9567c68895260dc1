// Keeps a client's own secrets out of texts built from what a server answered: some
// servers repeat the token or key they were sent (or refused) in their error text.
//
// As a last line of defence the log handlers also pass every line through
// RedactKnownSecrets: the secrets this process has read (registered where they are read)
// and any text shaped like a Matrix access token never reach a log file, whatever field
// they were put in by mistake.
#pragma once

#include <string>
#include <string_view>

namespace core {

// text with every occurrence of secret replaced by "[REDACTED]". Secrets shorter than four
// bytes are left alone: replacing them would mangle ordinary words and hide nothing.
std::string RedactSecret(std::string text, std::string_view secret);

// Remembers secret for RedactKnownSecrets, for the life of the process. Secrets shorter
// than eight bytes are ignored (they would hit ordinary words). Safe from any thread;
// registering a known secret again costs a lookup.
void RegisterSecret(std::string_view secret);

// Replaces, in place, every registered secret and every Matrix access token shape (one of
// the prefixes syt_, syr_, mat_, mar_, mct_, mcr_ at the start of a word, followed by at
// least 16 token characters [A-Za-z0-9_-]) by "[REDACTED]". True when something was
// replaced. One pass over the text; without a hit it allocates nothing.
bool RedactKnownSecrets(std::string& text);

}  // namespace core
