/*
 * Pins the exact texts and counts of both aggregates, above all how absent errors are treated:
 * Append and Appends drop them, while Add on the locked list keeps them and they count in Len.
 */
#include "pkg/utils/multi_errors.h"

#include <gtest/gtest.h>

namespace tunvex::utils {
namespace {

TEST(MultiErrors, JoinsAndCounts) {
  MultiErrors none;
  EXPECT_FALSE(none.IsErr());
  EXPECT_EQ(none.Text(), "");

  MultiErrors m;
  m.Append(NewError("a")).Append(Error()).Append(NewError("b"));
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Text(), "a; b");
  m.Add(Error());
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.Text(), "a; b; <nil>");

  MultiErrors one;
  EXPECT_EQ(one.Appends({Error(), NewError("x"), Error(), NewError("y")}), 2);
  EXPECT_EQ(one.Text(), "x; y");
  EXPECT_TRUE(one.IsErr());
}

TEST(MultiWrapErrors, LinesWithData) {
  MultiWrapErrors w;
  EXPECT_EQ(w.Text(), "\n");
  // The absent error takes no number although it comes with a datum, so e2 is printed as err2.
  w.Append(NewError("e1"), 5).Append(Error(), 1).Append(NewError("e2"));
  w.Add(NewError("e3"), std::string("s"), 99);  // further data ignored
  EXPECT_TRUE(w.IsErr());
  EXPECT_EQ(w.Text(), "err1: err:e1 data:5\nerr2: e2\nerr3: err:e3 data:s\n\n");
  auto copies = w.Datas();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[1].Text(), "e2");

  WrappedError data_only(Error(), fmt::Value(3));
  EXPECT_EQ(data_only.Text(), "");
  Error inner = NewError("inner");
  // The match with inner rests on WrappedError::Unwrap, since the wrapper is a different error
  // object.
  Error wrapped(std::make_shared<WrappedError>(inner, fmt::Value()));
  EXPECT_TRUE(wrapped.Is(inner));
}

}  // namespace
}  // namespace tunvex::utils
