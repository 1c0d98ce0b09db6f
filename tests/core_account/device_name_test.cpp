/*
 * Checks percent-encoding by UTF-8 bytes, where parentheses are escaped but characters such as $
 * and @ stay, and the form of this computer's name.
 */
#include "core/account/device_name.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

TEST(DeviceName, EscapedAsPathSegment) {
  EXPECT_EQ(escapePathSegment("my-pc (linux)"), "my-pc%20%28linux%29");
  EXPECT_EQ(escapePathSegment("a_b.c~$&+:=@"), "a_b.c~$&+:=@");
  EXPECT_EQ(escapePathSegment("ПК/1?#%"), "%D0%9F%D0%9A%2F1%3F%23%25");
  EXPECT_EQ(escapePathSegment(""), "");
}

TEST(DeviceName, NamesThisComputer) {
  const std::string& name = deviceName();
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(name == "linux" || name.ends_with(" (linux)")) << name;
  // Equal addresses show that both calls return one kept string.
  EXPECT_EQ(&name, &deviceName());
}

}  // namespace
}  // namespace mervik
