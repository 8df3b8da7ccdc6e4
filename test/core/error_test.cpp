// test/core/error_test.cpp: wrapping text and cause retrieval.
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace vrek::core {
namespace {

// Pins how a wrapped Error is read back. text() joins the messages from the outermost inward with
// a colon and a space, message() gives the outer one alone, and cause() and root() step down the
// chain. A wrap without a code of its own reports its cause's code.
TEST(Error, WrapRendersContextColonCauseAndKeepsCause) {
  Error inner(ErrorCode::kNotFound, "open /x: no such file or directory");
  Error outer = Error::wrap("failed to read GitHub token", inner).wrap("outer");
  EXPECT_EQ(outer.text(), "outer: failed to read GitHub token: open /x: no such file or directory");
  EXPECT_EQ(outer.message(), "outer");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "failed to read GitHub token: open /x: no such file or directory");
  EXPECT_EQ(outer.root().message(), "open /x: no such file or directory");
  EXPECT_EQ(outer.code(), ErrorCode::kNotFound);
  EXPECT_TRUE(outer.is(ErrorCode::kNotFound));
  EXPECT_FALSE(outer.is(ErrorCode::kCancelled));
}

TEST(Error, WrapWithOwnCodeStillFindsCauseCode) {
  Error e = Error::wrap(ErrorCode::kUnavailable, "a", Error(ErrorCode::kCancelled, "context canceled"));
  EXPECT_EQ(e.code(), ErrorCode::kUnavailable);
  // is() also matches codes further down the chain, so it succeeds here although code() is
  // kUnavailable.
  EXPECT_TRUE(e.is(ErrorCode::kCancelled));
  EXPECT_EQ(e.text(), "a: context canceled");
}

}  // namespace
}  // namespace vrek::core
