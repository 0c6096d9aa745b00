// The id rules: what each host's module accepts as a session id before anything is stored.
#include <gtest/gtest.h>

#include <string>

#include "service/session_id.h"

namespace tallowcask::testing {
namespace {

bool php_valid(const std::string& id) {
  return valid_id(IdRules::kPhp, id.c_str(), id.size());
}

TEST(IdRules, PhpAcceptsItsOwnAlphabetUpTo256Characters) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,-", true},
      {"a", true},
      {std::string(256, 'z'), true},
      {std::string(257, 'z'), false},
      {std::string(70000, 'a'), false},
      {"", false},
      {std::string("abc\0def", 7), false},  // would alias "abc" in a store keyed up to the NUL
      {"abc def", false},
      {"abc_def", false},
      {"abc.def", false},
      {"../../etc", false},
      {"caf\xc3\xa9", false},
      {"abc\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(php_valid(c.id), c.valid) << c.id.size() << " bytes: " << c.id.substr(0, 20);
}

TEST(IdRules, AnyKeyAcceptsWhateverTheHostPasses) {
  for (const std::string& id : {std::string(), std::string(500, '.'), std::string("\xff x_y")})
    EXPECT_TRUE(valid_id(IdRules::kAnyKey, id.c_str(), id.size()));
}

}  // namespace
}  // namespace tallowcask::testing
