/*
 * Waits on the clock for the earliest due entry and starts its action in a separate task. Start
 * keeps the usable entries with their parsed expression and next time, sleeps until the smallest
 * of those times, then moves the due entries forward and launches them. The actions resolve their
 * text, ask the model if needed and hand the result to the send function; the failures these calls
 * return end in the log and do not reach the timer. The tasks read the scheduler's members, so it
 * has to outlive Start.
 */
#include "shell/cron/scheduler.h"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "core/format.h"
#include "core/task_group.h"
#include "shell/cron/expression.h"

namespace shell::cron {
namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

core::Result<std::string> ResolveContent(const std::string& inlineText,
                                          const std::string& templatePath) {
  // Inline text is returned as written; only template text is trimmed.
  if (!inlineText.empty()) return inlineText;
  if (templatePath.empty()) return std::string();
  std::ifstream in(templatePath, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  // An empty file sets the fail bit on buf, not on in, so it gives an empty string rather than an
  // error.
  if (!in || in.bad()) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return core::Wrap(fmt::format("reading template {}", core::Quote(templatePath)),
                      core::Error(fmt::format("open {}: {}", templatePath, ec.message())));
  }
  return trimSpace(buf.str());
}

Scheduler::Scheduler(std::vector<config::ScheduleCfg> schedules, SendMarkdownFunc matrix,
                     pkg::llm::CompleteFunc llm, std::string model, core::Logger logger,
                     std::shared_ptr<const Clock> clock)
    : cfg_(std::move(schedules)),
      matrix_(std::move(matrix)),
      llm_(std::move(llm)),
      model_(std::move(model)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

// Null for an unknown kind, which Start and Fire both test before calling. Kinds match exactly,
// including case.
Scheduler::Handler Scheduler::handlerFor(const std::string& kind) const {
  if (kind == "send_message") return &Scheduler::sendMessage;
  if (kind == "llm_prompt") return &Scheduler::llmPrompt;
  return nullptr;
}

void Scheduler::Start(const core::Context& ctx) {
  struct Entry {
    // Points into cfg_, which nothing here changes after construction; the firings use the same
    // pointer.
    const config::ScheduleCfg* cfg;
    Handler handler;
    Expression expr;
    std::optional<TimePoint> next;
  };
  std::vector<Entry> entries;
  for (const auto& s : cfg_) {
    if (s.cron.empty() || s.action.kind.empty()) {
      logger_.Warn("skipping invalid schedule",
                   {{"name", s.name}, {"cron", s.cron}, {"kind", s.action.kind}});
      continue;
    }
    if (s.output_room.empty()) {
      logger_.Warn("schedule has no output_room, skipping", {{"name", s.name}});
      continue;
    }
    Handler h = handlerFor(s.action.kind);
    if (!h) {
      logger_.Warn("unsupported action kind, skipping", {{"name", s.name}, {"kind", s.action.kind}});
      continue;
    }
    // With no zone passed, an expression without a TZ prefix runs in the local zone.
    auto expr = Expression::Parse(s.cron);
    if (!expr) {
      logger_.Error("failed to register schedule",
                    {{"name", s.name}, {"cron", s.cron}, {"err", expr.error()}});
      continue;
    }
    logger_.Info("schedule registered", {{"name", s.name},
                                         {"cron", s.cron},
                                         {"kind", s.action.kind},
                                         {"room", s.output_room}});
    entries.push_back(Entry{&s, h, std::move(*expr), std::nullopt});
  }

  core::TaskGroup firings;
  const TimePoint start = clock_->Now();
  for (auto& e : entries) {
    e.next = e.expr.Next(start);
    // Registered but without a date to fire on (the 30th of February): say so, or the entry
    // would vanish without a word.
    if (!e.next) {
      logger_.Warn("schedule never fires", {{"name", e.cfg->name}, {"cron", e.cfg->cron}});
    }
  }
  // Counts the configured entries, including those skipped above.
  logger_.Info("cron scheduler started", {{"schedules", cfg_.size()}});

  for (;;) {
    std::optional<TimePoint> earliest;
    for (const auto& e : entries) {
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    // Nothing left to fire, but Start still has to block until ctx ends.
    if (!earliest) {
      ctx.Done().Wait();
      break;
    }
    if (!clock_->SleepUntil(ctx, *earliest)) break;
    // Read anew because the wait may end late; entries due by now go out in the same pass.
    const TimePoint now = clock_->Now();
    for (auto& e : entries) {
      if (!e.next || *e.next > now) continue;
      // Missed activations (a clock set forward) are skipped, not caught up.
      e.next = e.expr.Next(now);
      // An every-minute entry due at 10:01 but reached at 10:05:20 fires once and is next due at
      // 10:06. Nothing waits for its earlier firing, so a slow action can overlap with the next.
      // ctx is captured by copy, the entry by pointer.
      firings.Go([this, ctx, cfg = e.cfg, h = e.handler] { (this->*h)(ctx, *cfg); });
    }
  }

  logger_.Info("cron scheduler stopping");
  // The tasks hold this and pointers into cfg_, so they must finish before Start returns.
  firings.Wait();
  logger_.Info("cron scheduler stopped");
}

// Looks at neither the cron text nor the clock, so it also works for an entry without a timetable.
void Scheduler::Fire(const core::Context& ctx, const config::ScheduleCfg& entry) {
  if (entry.output_room.empty()) {
    logger_.Warn("Fire: schedule has no output_room, skipping", {{"name", entry.name}});
    return;
  }
  Handler h = handlerFor(entry.action.kind);
  if (!h) {
    logger_.Warn("Fire: unsupported action kind", {{"name", entry.name}, {"kind", entry.action.kind}});
    return;
  }
  (this->*h)(ctx, entry);
}

void Scheduler::sendMessage(const core::Context& ctx, const config::ScheduleCfg& entry) {
  auto content = ResolveContent(entry.action.message, entry.action.template_);
  if (!content) {
    logger_.Error("send_message: failed to resolve content",
                  {{"name", entry.name}, {"err", content.error()}});
    return;
  }
  // Reached when message and template are both unset, or the template holds just whitespace.
  if (content->empty()) {
    logger_.Warn("send_message: empty content, skipping", {{"name", entry.name}});
    return;
  }
  logger_.Info("cron_fire",
               {{"name", entry.name}, {"kind", "send_message"}, {"room", entry.output_room}});
  // A failed send is logged and not retried here.
  if (auto st = matrix_(ctx, entry.output_room, *content); !st) {
    logger_.Error("send_message: matrix send failed",
                  {{"name", entry.name}, {"room", entry.output_room}, {"err", st.error()}});
  }
}

void Scheduler::llmPrompt(const core::Context& ctx, const config::ScheduleCfg& entry) {
  // Tested first, so a missing model costs no template read.
  if (!llm_) {
    logger_.Warn("llm_prompt: no LLM configured, skipping", {{"name", entry.name}});
    return;
  }
  auto prompt = ResolveContent(entry.action.prompt, entry.action.template_);
  if (!prompt) {
    logger_.Error("llm_prompt: failed to resolve prompt",
                  {{"name", entry.name}, {"err", prompt.error()}});
    return;
  }
  if (prompt->empty()) {
    logger_.Warn("llm_prompt: empty prompt, skipping", {{"name", entry.name}});
    return;
  }
  logger_.Info("cron_fire",
               {{"name", entry.name}, {"kind", "llm_prompt"}, {"room", entry.output_room}});
  pkg::llm::CompletionRequest req;
  req.Model = model_;
  // The prompt goes alone as one user message, with nothing kept from earlier firings.
  req.Messages.push_back(pkg::llm::Message{pkg::llm::RoleUser, *prompt, "", {}});
  auto resp = llm_(ctx, req);
  if (!resp) {
    logger_.Error("llm_prompt: LLM call failed", {{"name", entry.name}, {"err", resp.error()}});
    return;
  }
  // Trimmed before the test, so an answer of blanks is not posted.
  std::string answer = trimSpace(resp->Content);
  if (answer.empty()) {
    logger_.Warn("llm_prompt: LLM returned empty response", {{"name", entry.name}});
    return;
  }
  if (auto st = matrix_(ctx, entry.output_room, answer); !st) {
    logger_.Error("llm_prompt: matrix send failed",
                  {{"name", entry.name}, {"room", entry.output_room}, {"err", st.error()}});
  }
}

}  // namespace shell::cron
