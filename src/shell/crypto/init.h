// Setting up end-to-end encryption on an agent's Matrix client: the crypto store, the
// engine, its installation as the client's crypto hook and sync-position store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/crypto/engine.h"
#include "shell/matrix/client.h"

namespace shell::crypto {

// Authenticated JSON requests to the homeserver with the client's URL and token; a non-2xx
// answer is an error naming the Matrix errcode (404 of kind NotFound), never the request.
ApiCaller HomeserverCaller(const std::string& baseUrl, const std::string& token);

// Makes the engine for a store file and store key (the seam tests replace).
using EngineFactory = std::function<core::Result<std::shared_ptr<Engine>>(
    const std::string& storeKey, const std::string& storeFile, const EngineOptions& opts)>;

// whoami (its device id replaces the client's), store key (pickleKeyHex decoded, else the
// SHA-256 of the access token), store directory (0700), engine labelled with agentID and
// initialised - moving the store aside (MoveStoreAside) and making it anew once when the
// homeserver holds other keys for this device ("not marked as shared"); a store that names
// another user or device is refused, never replaced - installed on the client, diagnostics
// logged. The engine is the closer. storeFile is the path of crypto.db.
// Renames storeFile and its journal files to "<storeFile>.stale-<UTC time>[-n]" (plus the
// journal suffixes) and returns that name.
core::Result<std::string> MoveStoreAside(const std::string& storeFile,
                                         std::chrono::system_clock::time_point now);

core::Result<std::shared_ptr<Engine>> InitCrypto(const core::Context& ctx, matrix::Client& client,
                                                 const std::string& storeFile,
                                                 const std::string& pickleKeyHex,
                                                 const std::string& agentID,
                                                 EngineFactory factory = nullptr);

}  // namespace shell::crypto
