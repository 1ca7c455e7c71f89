// The "did you mean" choice: close words are offered, far ones and exact matches are not.
#include <gtest/gtest.h>

#include "base/suggest.hpp"

namespace ulvane {
namespace {

TEST(ClosestWord, OffersOnlyWhatIsClose) {
  const std::vector<std::string> commands = {"create", "delete", "list", "show"};
  struct Case {
    std::string word;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"lsit", "list"},        // two neighbours swapped: one edit
      {"delte", "delete"},     // one letter missing
      {"creat", "create"},     // at the end
      {"shwo", "show"},        //
      {"list", std::nullopt},  // an exact match needs no suggestion
      {"xyz", std::nullopt},   // nothing close
      {"ls", std::nullopt},    // two edits would be the whole word
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosestWord(c.word, commands), c.want) << c.word;

  // Longer words allow a third of their length; ties go to the first candidate.
  EXPECT_EQ(ClosestWord("deploymentStrtgy", {"deploymentStrategy", "infraTemplate"}), "deploymentStrategy");
  EXPECT_EQ(ClosestWord("ab1", {"ab2", "ab3"}), "ab2");
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("ab", "ba"), 1u);
}

}  // namespace
}  // namespace ulvane
