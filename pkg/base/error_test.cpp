/*
 * Checks that an empty Error means success, that equality goes by object rather than text, and
 * that Is looks through a wrapper.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace tunvex {
namespace {

// Overrides Unwrap, without which Is could not reach the inner error.
class Wrapper final : public ErrorObject {
 public:
  explicit Wrapper(Error inner) : inner_(std::move(inner)) {}
  std::string Text() const override { return "outer: " + inner_.Text(); }
  Error Unwrap() const override { return inner_; }

 private:
  Error inner_;
};

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  Result<int> bad = NewError("x");
  EXPECT_FALSE(bad.ok());
}

TEST(Error, IdentityAndWrapping) {
  static const Error kFixed = NewError("fixed");
  Error same = kFixed;
  // Same text but a second object, so neither kFixed nor the wrapper around it may match.
  Error other = NewError("fixed");
  EXPECT_TRUE(same == kFixed);
  EXPECT_FALSE(other == kFixed);
  Error wrapped(std::make_shared<Wrapper>(kFixed));
  EXPECT_TRUE(wrapped.Is(kFixed));
  EXPECT_FALSE(wrapped.Is(other));
  EXPECT_EQ(wrapped.Text(), "outer: fixed");
  EXPECT_NE(wrapped.As<Wrapper>(), nullptr);
  EXPECT_EQ(kFixed.As<Wrapper>(), nullptr);
}

}  // namespace
}  // namespace tunvex
