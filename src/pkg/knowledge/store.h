// What the knowledge tools need of a knowledge base.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pkg/knowledge/document.h"

namespace pkg::knowledge {

// Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // Full-text search; limit <= 0 means 5. Best hits first.
  virtual core::Result<std::vector<SearchResult>> Search(const core::Context& ctx,
                                                         const std::string& query, int limit) = 0;
  // Content holds at most kMaxDocumentBytes + 1 bytes: of a longer file (one not written
  // through Put) no more is read, and the extra byte tells that it was cut.
  virtual core::Result<Document> Get(const core::Context& ctx, const std::string& slug) = 0;
  // Creates or replaces the document; only Slug and Content are used.
  virtual core::Status Put(const core::Context& ctx, const Document& doc) = 0;
  // Every document in slug order, without content.
  virtual core::Result<std::vector<Document>> List(const core::Context& ctx) = 0;
};

}  // namespace pkg::knowledge
