/*
 * Checks that errors are compared by identity rather than by text, and that Result carries either
 * a value or such an error. Wrapping puts a new text in front and keeps the old error as its
 * cause, and is() walks those causes inwards until it meets the wanted one. Copies keep the
 * identity of their source, which lets a shared constant serve as a recognisable error.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include "util/result.hpp"

namespace mervik {
namespace {

const Error errSample("sample failure");

TEST(Error, WrapBuildsTheTextAndKeepsTheCause) {
  Error wrapped = Error::wrap("load profile", errSample);
  EXPECT_EQ(wrapped.text(), "load profile: sample failure");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->sameAs(errSample));
  EXPECT_EQ(errSample.cause(), nullptr);

  Error own("Не удалось войти", errSample);
  EXPECT_EQ(own.text(), "Не удалось войти");
  EXPECT_TRUE(own.is(errSample));
}

TEST(Error, IsFollowsIdentityThroughTheChain) {
  Error once = Error::wrap("a", errSample);
  // Builds the chain "b: replaced text", then "replaced text", then once, then errSample.
  // Replacing the text hides the inner wording but not the identity.
  Error twice = Error::wrap("b", Error("replaced text", once));
  Error copy = errSample;
  EXPECT_TRUE(is(errSample, errSample));
  EXPECT_TRUE(is(copy, errSample));
  EXPECT_TRUE(copy.sameAs(errSample));
  EXPECT_TRUE(is(once, errSample));
  EXPECT_TRUE(is(twice, errSample));
  EXPECT_TRUE(is(twice, once));
  EXPECT_EQ(twice.text(), "b: replaced text");

  // Same text, different value.
  Error lookalike("sample failure");
  EXPECT_FALSE(is(lookalike, errSample));
  EXPECT_FALSE(is(Error::wrap("a", lookalike), errSample));
  EXPECT_FALSE(lookalike.sameAs(errSample));
  // The chain runs from the outer error inwards only.
  EXPECT_FALSE(is(errSample, once));
  EXPECT_FALSE(once.sameAs(errSample));
  EXPECT_FALSE(is(once, errCanceled));
}

TEST(Error, SharedContextErrorsAreDistinct) {
  EXPECT_FALSE(is(errCanceled, errDeadlineExceeded));
  EXPECT_FALSE(is(errDeadlineExceeded, errCanceled));
  EXPECT_TRUE(is(Error::wrap("fetch", errDeadlineExceeded), errDeadlineExceeded));
}

TEST(Error, LongChainsStillMatch) {
  Error e = errSample;
  // Each round wraps the previous error, so the match lies 500 causes deep.
  for (int i = 0; i < 500; ++i) e = Error::wrap("layer", e);
  EXPECT_TRUE(is(e, errSample));
  EXPECT_FALSE(is(e, errCanceled));
}

Result<int> half(int v) {
  // An odd input fails with a wrapped error, so the caller can still recognise errSample: half(3)
  // fails while half(8) gives 4.
  if (v % 2 != 0) return fail(Error::wrap("half", errSample));
  return v / 2;
}

Result<void> check(bool ok) {
  if (!ok) return fail("check failed");
  // The empty braces make the success value of a Result without a payload.
  return {};
}

TEST(Result, CarriesValuesAndErrors) {
  auto good = half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), errSample));
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(check(true).has_value());
  auto failed = check(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "check failed");
}

}  // namespace
}  // namespace mervik
