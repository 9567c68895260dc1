/*
 * Pins down two pure functions on document slugs and titles with tables of inputs. ValidSlug
 * decides whether a string may serve as a slug, and ExtractTitle takes the title from a top-level
 * heading near the start of the content or else derives it from the slug.
 */
#include "pkg/knowledge/document.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::knowledge {
namespace {

TEST(ValidSlug, Table) {
  struct Case {
    std::string slug;
    bool want;
  };
  // Lengths 2 to 64 are accepted. The case with a zero byte passes its length explicitly, because
  // otherwise the string would end at "ab", which is valid.
  const Case cases[] = {
      {"ab", true},
      {"matrix-tips", true},
      {"release-2-notes", true},
      {"a1", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a", false},
      {"", false},
      {"-ab", false},
      {"ab-", false},
      {"Notes", false},
      {"a_b", false},
      {"a.b", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {std::string("ab\0cd", 5), false},
      {"ab\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSlug(c.slug), c.want) << c.slug;
  }
}

TEST(ExtractTitle, Table) {
  // The content is cut into at most 20 pieces, so after these 19 lines the last piece holds
  // everything left. "# Late\nmore" therefore gives a title of two lines, while in "x\n# Too late"
  // the piece starts with x and the slug is used.
  std::string nineteenBlank;
  for (int i = 0; i < 19; ++i) nineteenBlank += "text\n";
  struct Case {
    const char* name;
    std::string content;
    std::string slug;
    std::string want;
  };
  const Case cases[] = {
      {"first line", "# Deploy guide\nbody", "x-y", "Deploy guide"},
      {"third line after blanks", "\n  \n   # Deploy guide  \nbody", "x-y", "Deploy guide"},
      {"no heading", "just text\n## Sub\n", "release-notes", "Release notes"},
      {"second-level heading is not a title", "## Sub\n", "ab", "Ab"},
      {"hash without blank", "#Title\n", "my-doc", "My doc"},
      {"bare hash", "#\n", "my-doc", "My doc"},
      {"the 20th piece holds the rest", nineteenBlank + "# Late\nmore", "ab", "Late\nmore"},
      {"heading after the 20th piece", nineteenBlank + "x\n# Too late", "ab", "Ab"},
      {"empty content", "", "a-b-c", "A b c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractTitle(c.content, c.slug), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pkg::knowledge
