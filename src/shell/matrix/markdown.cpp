#include "shell/matrix/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace shell::matrix {

// Extension handles resolved once; cmark-gfm's registry is a global list that must not be
// filled from two threads at once, hence the function-local static in Shared().
struct MarkdownRenderer::Extensions {
  std::array<cmark_syntax_extension*, 4> list{};
  mutable std::mutex mu;
};

namespace {

constexpr int kOptions = CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES;

}  // namespace

MarkdownRenderer::MarkdownRenderer() {
  cmark_gfm_core_extensions_ensure_registered();
  static Extensions ext;
  const char* names[] = {"table", "strikethrough", "autolink", "tasklist"};
  for (size_t i = 0; i < ext.list.size(); ++i) ext.list[i] = cmark_find_syntax_extension(names[i]);
  ext_ = &ext;
}

const MarkdownRenderer& MarkdownRenderer::Shared() {
  static const MarkdownRenderer renderer;
  return renderer;
}

std::optional<std::string> MarkdownRenderer::Render(std::string_view markdown) const {
  // cmark-gfm keeps the table of special inline characters in process-wide state that
  // attaching extensions to a parser modifies; concurrent renders produced wrong output
  // (strikethrough missed) in tests. One render at a time; a chat answer takes microseconds.
  std::lock_guard lock(ext_->mu);
  cmark_parser* parser = cmark_parser_new(kOptions);
  if (parser == nullptr) return std::nullopt;
  for (cmark_syntax_extension* e : ext_->list) {
    if (e != nullptr) cmark_parser_attach_syntax_extension(parser, e);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::optional<std::string> out;
  if (doc != nullptr) {
    char* html = cmark_render_html(doc, kOptions, cmark_parser_get_syntax_extensions(parser));
    if (html != nullptr) {
      out = std::string(html);
      cmark_get_default_mem_allocator()->free(html);
    }
    cmark_node_free(doc);
  }
  cmark_parser_free(parser);
  return out;
}

std::string MarkdownToHTML(std::string_view markdown) {
  if (auto html = MarkdownRenderer::Shared().Render(markdown)) return std::move(*html);
  return std::string(markdown);
}

}  // namespace shell::matrix
