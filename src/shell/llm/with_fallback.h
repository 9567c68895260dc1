// Wrapping a primary and a fallback completion function into one.
#pragma once

#include "config/llm_config.h"
#include "core/log.h"
#include "pkg/llm/completion.h"

namespace shell::llm {

// Every call tries primary first; when it fails, logs "llm_fallback_triggered" (warn) and
// returns what fallback answers to the same request with Model and MaxTokens taken from
// fallbackCfg when set there (model non-empty, max_tokens above 0). No retries beyond that
// one switch and no memory of earlier failures. An empty fallback gives primary unchanged.
pkg::llm::CompleteFunc WithFallback(pkg::llm::CompleteFunc primary,
                                    pkg::llm::CompleteFunc fallback,
                                    const config::LLMProviderCfg& fallbackCfg, core::Logger log);

}  // namespace shell::llm
