// What the agent runtime sends through: the narrow face of the Matrix client, so the
// pipeline, the action runner and the progress reporter can be tested with a tiny fake.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace shell::matrix {

class MatrixSender {
 public:
  virtual ~MatrixSender() = default;

  virtual core::Status SendText(const core::Context& ctx, const std::string& room,
                                const std::string& text) = 0;
  virtual core::Status SendMarkdown(const core::Context& ctx, const std::string& room,
                                    const std::string& markdown) = 0;
  // Returns the id of the sent event (the progress reporter edits it later).
  virtual core::Result<std::string> SendMarkdownGetID(const core::Context& ctx,
                                                      const std::string& room,
                                                      const std::string& markdown) = 0;
  virtual core::Status SendReplyMarkdown(const core::Context& ctx, const std::string& room,
                                         const std::string& inReplyTo,
                                         const std::string& markdown) = 0;
  // inReplyTo may be empty: the reply fallback then points at the thread root.
  virtual core::Status SendThreadMarkdown(const core::Context& ctx, const std::string& room,
                                          const std::string& threadRootID,
                                          const std::string& inReplyTo,
                                          const std::string& markdown) = 0;
  // A message whose plain body and HTML body are given as they are (no Markdown), as a
  // reply to inReplyTo or, with a threadRootID, inside that thread. A sender without HTML
  // support sends the plain body.
  virtual core::Status SendReplyHTML(const core::Context& ctx, const std::string& room,
                                     const std::string& threadRootID,
                                     const std::string& inReplyTo, const std::string& plain,
                                     const std::string& html) {
    (void)html;
    if (!threadRootID.empty()) return SendThreadMarkdown(ctx, room, threadRootID, inReplyTo, plain);
    return SendReplyMarkdown(ctx, room, inReplyTo, plain);
  }
  virtual core::Status EditMessage(const core::Context& ctx, const std::string& room,
                                   const std::string& originalEventID,
                                   const std::string& markdown) = 0;
  virtual core::Status SendTyping(const core::Context& ctx, const std::string& room,
                                  bool typing) = 0;
};

}  // namespace shell::matrix
