// Markdown to HTML for chat answers: one shared renderer (CommonMark + GFM tables,
// strikethrough, autolinks, task lists; smart punctuation and footnotes). Raw HTML in the
// source is never passed through: it becomes a "raw HTML omitted" comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::matrix {

class MarkdownRenderer {
 public:
  // The process-wide renderer; safe for concurrent use.
  static const MarkdownRenderer& Shared();

  // The HTML form, or nullopt when the renderer failed.
  std::optional<std::string> Render(std::string_view markdown) const;

 private:
  MarkdownRenderer();
  struct Extensions;
  const Extensions* ext_;
};

// The HTML form of a chat answer; the Markdown itself when rendering fails.
std::string MarkdownToHTML(std::string_view markdown);

}  // namespace shell::matrix
