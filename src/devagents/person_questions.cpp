// An MCP server's question (elicitation) put to the person whose message led to the tool
// call: posted in their room, answered by their next message there.
#include <fmt/format.h>

#include "core/format.h"
#include "devagents/agent.h"
#include "pkg/mcp/elicitation_form.h"

namespace devagents {

namespace {

constexpr char kFixTheReply[] = "Corrige la respuesta, o responde `rechazar` o `cancelar`.";

}  // namespace

core::Result<std::string> Agent::askPerson(const core::Context& ctx, const shell::mcp::Asker& person,
                                           const std::string& server, const std::string& params,
                                           core::Duration limit) {
  auto form = pkg::mcp::ParseElicitationForm(params);
  if (!form) return core::Fail(form.error());
  // Cut to whole seconds so that the limit shown to the person is the one enforced: 90.7 s becomes
  // 90 s, and anything under one second becomes zero and is refused below.
  limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
  if (limit <= core::Duration::zero()) return core::Fail("no time left to ask", core::ErrorKind::DeadlineExceeded);
  // Open before the question is posted: a quick reply must find it.
  auto question = questions_.Open(person.room, person.thread, person.sender);
  auto [qctx, cancel] = core::WithTimeout(ctx, limit);
  // Releases the timed context on every way out, including the early returns.
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  const std::string text = pkg::mcp::FormQuestion(*form, server, core::FormatDuration(limit));
  // If posting fails, returning destroys the question, which closes it, so no later message is
  // swallowed as its answer.
  if (auto st = sendReply(qctx, person.room, person.event, person.thread, text); !st) {
    return core::Wrap("post the question", st.error());
  }
  // Who was asked and how it ended are logged; the values may be secret and never are.
  logger_.Info("mcp question posted",
               {{"server", server}, {"room", person.room}, {"sender", person.sender}, {"fields", form->fields.size()}});
  // An invalid reply leads to another round, but qctx is not renewed: all attempts share the one
  // limit. The loop ends without a result once qctx is done.
  while (auto reply = question->NextReply(qctx)) {
    pkg::mcp::FormReply r = pkg::mcp::ReadFormReply(*form, *reply);
    if (r.kind != pkg::mcp::FormReply::Kind::Invalid) {
      // Declining and cancelling are answers too and return a result; only a withdrawn or expired
      // question becomes an error here.
      const char* action = r.kind == pkg::mcp::FormReply::Kind::Accept    ? "accept"
                           : r.kind == pkg::mcp::FormReply::Kind::Decline ? "decline"
                                                                          : "cancel";
      logger_.Info("mcp question answered", {{"server", server}, {"room", person.room}, {"action", action}});
      return r.result;
    }
    logger_.Info("mcp question reply refused", {{"server", server}, {"room", person.room}});
    (void)sendReply(qctx, person.room, person.event, person.thread, r.problem + "\n\n" + kFixTheReply);
  }
  // qctx ends in both cases, so the outer context tells them apart: if that is done the caller
  // gave up, otherwise the limit ran out.
  if (ctx.IsDone()) return core::Fail("the question was withdrawn", core::ErrorKind::Cancelled);
  logger_.Info("mcp question timed out", {{"server", server}, {"room", person.room}});
  // qctx has expired by now and could not carry the notice, so it gets ten seconds of its own.
  auto [nctx, ncancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  (void)sendReply(nctx, person.room, person.event, person.thread,
                  fmt::format("⏱️ Sin respuesta a tiempo: `{}` sigue con sus valores por defecto, si los tiene.",
                              server));
  ncancel();
  return core::Fail(fmt::format("no reply within {}", core::FormatDuration(limit)),
                    core::ErrorKind::DeadlineExceeded);
}

bool Agent::takeReply(const pkg::decision::MessageContext& msg) {
  // With no command prefix configured, ordinary words may parse as commands, so there a reply such
  // as "help" still counts as an answer.
  const bool isCommand = !msg.Command.empty() && !cfg_->matrix.filters.command_prefix.empty();
  if (!questions_.Take(msg, isCommand)) return false;
  logger_.Info("mcp question reply taken", {{"room", msg.RoomID}, {"sender", msg.SenderID}});
  return true;
}

}  // namespace devagents
