#include "spelling.hpp"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

TEST(SpellingLanguages, TheUsersLanguagesInOrderWithoutEncodingOrModifier) {
  using V = std::vector<std::string>;
  const struct {
    V names;
    V languages;
  } cases[] = {
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de_DE", "de"}},
      {{"fr_FR@euro", "fr_FR", "fr", "en_GB", "en", "C"}, {"fr_FR", "fr", "en_GB", "en"}},
      {{"C.UTF-8", "C"}, {"en_US"}},
      {{"POSIX"}, {"en_US"}},
      {{}, {"en_US"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spelling_languages(c.names), c.languages) << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace shell::gtk
