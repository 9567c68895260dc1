/*
 * Builds the four knowledge base tools twice over, from one set of builders and two tables of
 * texts. Each builder takes a Texts table and a store, derives the tool's name from the prefix and
 * returns a Tool whose callable checks its arguments, calls the store and formats the outcome.
 * Store errors come back with the tool's name in front, while an empty result is a success with a
 * fixed sentence. The callables share ownership of the store, so it lives as long as any of them.
 * The builders do not test the store for null; the two Register functions do that before calling
 * them.
 */
#include "tools/knowledgetools/knowledge_tools.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "tools/read_cap.h"

namespace tools::knowledgetools {

// The store reads one byte over its document limit; that must reach past the output cap.
static_assert(pkg::knowledge::kMaxDocumentBytes >= kMaxReadBytes);

namespace {

// What differs between the private and the shared set.
struct Texts {
  std::string prefix;  // "" or "shared_"
  const char* searchDesc;
  const char* readDesc;
  const char* writeDesc;
  const char* listDesc;
  const char* noHits;
  // Must hold two placeholders, the slug first and the byte count second, since write fills them
  // in that order.
  const char* saved;  // format with slug and size
  const char* empty;
};

// The values are matched to the fields of Texts by position. Nearly all of them are plain strings,
// so two swapped entries would still compile and show up only as wrong texts.
const Texts kPrivate{
    "",
    "Search your knowledge base for relevant documents. Returns matching snippets ranked by "
    "relevance.",
    "Read the full content of a knowledge document by its slug.",
    "Create or update a knowledge document. Use this to save new knowledge or improve existing "
    "documents.",
    "List all documents in your knowledge base with their titles.",
    "no documents found matching your query",
    "document saved: {} ({} bytes)",
    "knowledge base is empty"};

const Texts kShared{
    "shared_",
    "Search the shared knowledge base accessible by all agents. Use this to find information "
    "other agents have recorded.",
    "Read the full content of a shared knowledge document by its slug. This document is "
    "accessible by all agents.",
    "Create or update a shared knowledge document accessible by all agents. Use this to share "
    "knowledge with other agents.",
    "List all documents in the shared knowledge base accessible by all agents.",
    "no documents found in shared knowledge base matching your query",
    "shared document saved: {} ({} bytes)",
    "shared knowledge base is empty"};

// Puts the tool's name in front of a store error, so the model and the logs can tell which of the
// eight tools failed.
Result wrapped(const std::string& tool, const core::Error& err) {
  return Result::Fail(core::Error::Wrap(tool, err));
}

Tool search(const Texts& t, std::shared_ptr<KnowledgeStore> store) {
  const std::string name = t.prefix + "knowledge_search";
  Def def{name, t.searchDesc,
          {{"query", "string", "Search terms or phrase", true},
           {"limit", "integer", "Max results (default 5)", false}}};
  // The text is copied into the callable as a std::string, so the callable keeps no reference to
  // the Texts table.
  auto exec = [store, name, noHits = std::string(t.noHits)](const core::Context& ctx,
                                                            const Args& args) -> Result {
    const std::string query = GetString(args, "query");
    if (query.empty()) return Result::Fail(name + ": query is required");
    // Zero and negative limits become 5. The upper clamp has to come before the cast to int:
    // 3000000000 becomes 2147483647, while a bare cast to a 32-bit int would give -1294967296.
    int64_t limit = GetInt(args, "limit");
    if (limit <= 0) limit = 5;
    if (limit > INT32_MAX) limit = INT32_MAX;
    auto hits = store->Search(ctx, query, static_cast<int>(limit));
    if (!hits) return wrapped(name, hits.error());
    if (hits->empty()) return Result::Ok(noHits);
    std::string out;
    int i = 0;
    for (const auto& h : *hits) {
      // The counter is raised before it is printed, so the list starts at 1. The snippet goes on
      // an indented line of its own below the title and slug.
      out += fmt::format("{}. **{}** (`{}`)\n   {}\n", ++i, h.Title, h.Slug, h.Snippet);
    }
    return Result::Ok(std::move(out));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool read(const Texts& t, std::shared_ptr<KnowledgeStore> store) {
  const std::string name = t.prefix + "knowledge_read";
  Def def{name, t.readDesc, {{"slug", "string", "Document slug (e.g. \"deploy-guide\")", true}}};
  auto exec = [store, name](const core::Context& ctx, const Args& args) -> Result {
    const std::string slug = GetString(args, "slug");
    if (slug.empty()) return Result::Fail(name + ": slug is required");
    auto doc = store->Get(ctx, slug);
    if (!doc) return wrapped(name, doc.error());
    // doc is local and not used again, so its content is moved into the capping step instead of
    // being copied.
    return Result::Ok(CapReadOutput(std::move(doc->Content)));
  };
  return Tool{std::move(def), std::move(exec)};
}

Tool write(const Texts& t, std::shared_ptr<KnowledgeStore> store) {
  const std::string name = t.prefix + "knowledge_write";
  Def def{name, t.writeDesc,
          {{"slug", "string", "Document slug (lowercase, hyphens, e.g. \"matrix-tips\")", true},
           {"content", "string", "Full markdown content of the document", true}}};
  auto exec = [store, name, saved = std::string(t.saved)](const core::Context& ctx,
                                                          const Args& args) -> Result {
    const std::string slug = GetString(args, "slug");
    std::string content = GetString(args, "content");
    if (slug.empty() || content.empty()) {
      return Result::Fail(name + ": slug and content are required");
    }
    // Taken before content is moved away below, after which its length is unspecified. It counts
    // bytes, not characters: "é" in UTF-8 adds 2.
    const size_t size = content.size();
    // Only the slug and the content are filled in; the other fields keep their default values when
    // the document reaches Put.
    pkg::knowledge::Document doc;
    doc.Slug = slug;
    doc.Content = std::move(content);
    if (auto st = store->Put(ctx, doc); !st) return wrapped(name, st.error());
    // The pattern is chosen at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime. A pattern that does not fit the arguments would throw here, after the document
    // has been stored.
    return Result::Ok(fmt::format(fmt::runtime(saved), slug, size));
  };
  return Tool{std::move(def), std::move(exec)};
}

std::string day(std::chrono::system_clock::time_point t) {
  // The zero time (a date that could not be read) prints as the first day of year 1.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01";
  // floor rounds towards the past, which matters before 1970: 1969-12-31 23:00 stays on
  // 1969-12-31, where a truncating cast would give 1970-01-01. The date is in UTC.
  const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

Tool list(const Texts& t, std::shared_ptr<KnowledgeStore> store) {
  const std::string name = t.prefix + "knowledge_list";
  Def def{name, t.listDesc, {}};
  // The arguments are left unnamed because this tool declares no parameters and ignores whatever
  // is passed.
  auto exec = [store, name, empty = std::string(t.empty)](const core::Context& ctx,
                                                          const Args&) -> Result {
    auto docs = store->List(ctx);
    if (!docs) return wrapped(name, docs.error());
    if (docs->empty()) return Result::Ok(empty);
    std::string out;
    for (const auto& d : *docs) {
      out += fmt::format("- `{}`: {} (updated {})\n", d.Slug, d.Title, day(d.UpdatedAt));
    }
    return Result::Ok(std::move(out));
  };
  return Tool{std::move(def), std::move(exec)};
}

}  // namespace

Tool NewKnowledgeSearch(std::shared_ptr<KnowledgeStore> store) { return search(kPrivate, std::move(store)); }
Tool NewKnowledgeRead(std::shared_ptr<KnowledgeStore> store) { return read(kPrivate, std::move(store)); }
Tool NewKnowledgeWrite(std::shared_ptr<KnowledgeStore> store) { return write(kPrivate, std::move(store)); }
Tool NewKnowledgeList(std::shared_ptr<KnowledgeStore> store) { return list(kPrivate, std::move(store)); }

std::vector<Tool> NewSharedKnowledgeTools(std::shared_ptr<KnowledgeStore> store) {
  // The store is copied into each call, not moved, because a move would leave the later tools with
  // a null pointer. The order here is also the order of registration in RegisterShared.
  return {search(kShared, store), read(kShared, store), write(kShared, store),
          list(kShared, store)};
}

void RegisterPrivate(Registry& reg, const config::AgentConfig& cfg,
                     std::shared_ptr<KnowledgeStore> store, const core::Logger& logger) {
  // The null test is needed even when the tools are enabled: a tool built on a null store would
  // dereference it at its first valid call.
  if (!cfg.tools.knowledge.enabled || !store) return;
  reg.Register(NewKnowledgeSearch(store));
  reg.Register(NewKnowledgeRead(store));
  reg.Register(NewKnowledgeWrite(store));
  reg.Register(NewKnowledgeList(store));
  logger.Debug("registered knowledge tools");
}

void RegisterShared(Registry& reg, const config::AgentConfig& cfg,
                    std::shared_ptr<KnowledgeStore> store, const core::Logger& logger) {
  if (!cfg.tools.shared_knowledge.enabled || !store) return;
  auto tools = NewSharedKnowledgeTools(std::move(store));
  const int64_t count = static_cast<int64_t>(tools.size());
  // Each Tool is moved out of the vector, so its entries must not be used after this loop.
  for (Tool& t : tools) reg.Register(std::move(t));
  logger.Debug("registered shared knowledge tools", {{"count", count}});
}

}  // namespace tools::knowledgetools
