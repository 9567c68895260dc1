/*
 * Builds one closure that owns both completion functions and runs them in sequence when needed.
 * Both get the same context, so a cancellation during the first call is also seen by the second.
 */
#include "shell/llm/with_fallback.h"

#include <utility>

namespace shell::llm {

pkg::llm::CompleteFunc WithFallback(pkg::llm::CompleteFunc primary,
                                    pkg::llm::CompleteFunc fallback,
                                    const config::LLMProviderCfg& fallbackCfg, core::Logger log) {
  if (!fallback) return primary;
  // Model and token limit are copied out, so the closure does not refer to fallbackCfg after this
  // function returns.
  return [primary = std::move(primary), fallback = std::move(fallback),
          model = fallbackCfg.model, maxTokens = fallbackCfg.max_tokens,
          log = std::move(log)](const core::Context& ctx, const pkg::llm::CompletionRequest& req)
             -> core::Result<pkg::llm::CompletionResponse> {
    auto first = primary(ctx, req);
    if (first) return first;
    log.Warn("llm_fallback_triggered", {{"primary_err", first.error()}});
    pkg::llm::CompletionRequest second = req;
    if (!model.empty()) second.Model = model;
    if (maxTokens > 0) second.MaxTokens = maxTokens;
    return fallback(ctx, second);
  };
}

}  // namespace shell::llm
