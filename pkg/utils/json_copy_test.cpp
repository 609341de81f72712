/*
 * Checks the JSON conversions against tables of input, starting value and expected result. The run
 * helper copies the starting value into a fresh target, applies the conversion and compares both
 * the error flag and the target, so a row can show that a failure or a null left the target alone.
 * Cases that need special set-up, such as error texts, optional targets and field matching, are
 * asserted directly.
 */
#include "pkg/utils/json_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tunvex::utils {
namespace {

using nlohmann::json;

// One conversion: the JSON source, the target's value before, and the
// value after (the same as before for "unchanged"); fails: a type error.
template <class T>
struct Case {
  json in;
  T before;
  T after;
  bool fails = false;
};

// copy is a lambda in the tables because the conversions are overloaded by target type or take
// extra arguments.
template <class T, class F>
void run(const std::vector<Case<T>>& cases, F copy) {
  for (const auto& c : cases) {
    // The replace handler matters for the row with invalid UTF-8: the default strict handler would
    // throw while building the trace.
    SCOPED_TRACE(c.in.dump(-1, ' ', false, json::error_handler_t::replace));
    T target = c.before;
    Error err = copy(c.in, target);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    EXPECT_EQ(target, c.after);
  }
}

TEST(JsonCopyTest, IntoBool) {
  // The array row starts from true and the object row from false, so a stray write of either value
  // would show.
  run<bool>(
      {
          {"0", true, false},
          {"false", false, true},  // any text but "" and "0" is true
          {"", true, false},
          {"x", false, true},
          {0, true, false},
          {0.0, true, false},   // its JSON text is "0"
          {-0.0, false, true},  // its JSON text is "-0"
          {0.5, false, true},
          {7, false, true},
          {true, false, true},
          {nullptr, true, true},  // unchanged
          {json::array(), true, true, true},
          {json::object(), false, false, true},
      },
      [](const json& v, bool& out) { return CopyToBool(v, out); });
}

TEST(JsonCopyTest, IntoIntegers) {
  // The number 1e21 fails like the text "1e3": its JSON text "1e+21" has no point, so the digit
  // loop stops at 'e'.
  run<int64_t>(
      {
          {"8080", 0, 8080},
          {"", 5, 0},
          {"-12", 0, -12},
          {"+12", 0, 12},
          {"2.5", 0, 2},  // ties to even
          {"3.5", 0, 4},
          {"-2.5", 0, -2},
          {"2.6", 0, 3},
          {2.5, 0, 2},
          {3.5, 0, 4},
          {3, 0, 3},
          {3.0, 0, 3},
          {true, 0, 1},
          {false, 9, 0},
          {nullptr, 9, 9},
          {"4x", 9, 9, true},
          {" 1", 9, 9, true},
          {"1e3", 9, 9, true},
          {1e21, 9, 9, true},
          {"9223372036854775807", 0, INT64_MAX},
          {"-9223372036854775808", 0, INT64_MIN},
          {"9223372036854775808", 9, 9, true},
          {"9223372036854775807.0", 9, 9, true},  // rounds to 2^63
          {json::array({1}), 9, 9, true},
      },
      [](const json& v, int64_t& out) { return CopyToInt(v, out); });
  // 128 fits 8 bits only after a minus sign. -128.4 passes because it is rounded to -128 before
  // the range test.
  run<int8_t>({{127, 0, 127}, {128, 0, 0, true}, {"-128", 0, -128}, {-128.4, 0, -128}, {"-129", 0, 0, true}},
              [](const json& v, int8_t& out) { return CopyToInt(v, out); });
  // "-0" is read digit by digit, where unsigned targets refuse a minus; "-0.4" takes the float
  // path and rounds to zero.
  run<uint32_t>({{"4294967295", 0, 4294967295u}, {-1, 0, 0, true}, {"-0", 3, 3, true}, {"-0.4", 3, 0}},
                [](const json& v, uint32_t& out) { return CopyToInt(v, out); });
  // UINT64_MAX must survive both as a text and as an unsigned JSON number, which would be wrong if
  // read as signed.
  run<uint64_t>({{"18446744073709551615", 0, UINT64_MAX}, {json(UINT64_MAX), 0, UINT64_MAX}},
                [](const json& v, uint64_t& out) { return CopyToInt(v, out); });
}

TEST(JsonCopyTest, IntoFloats) {
  // An empty text overwrites the 2 with 0, whereas null keeps the 4. "1e400" is beyond a double
  // and fails in the parser.
  run<double>({{"1.5", 0, 1.5},
               {"", 2, 0},
               {"-1e3", 0, -1000},
               {2, 0, 2},
               {0.25, 0, 0.25},
               {true, 0, 1},
               {nullptr, 4, 4},
               {"x", 4, 4, true},
               {"1e400", 4, 4, true},
               {json::object(), 4, 4, true}},
              [](const json& v, double& out) { return CopyToDouble(v, out); });
  // 1e39 is a valid double but lies above the largest float, about 3.4e38, so it is refused as a
  // number and as a text.
  run<float>({{1.5, 0, 1.5f}, {"3.25", 0, 3.25f}, {1e39, 7, 7, true}, {"1e39", 7, 7, true}, {-3.4e38, 0, -3.4e38f}},
             [](const json& v, float& out) { return CopyToFloat(v, out); });
}

TEST(JsonCopyTest, IntoText) {
  // The pairs 1e20 and 1e21, and 0.000001 and 1e-7, sit on either side of the switch to exponent
  // form. The literals with \xff are split because a following 'b' would be read as another hex
  // digit.
  run<std::string>(
      {
          {"abc", "", "abc"},
          {3, "", "3"},
          {-3, "", "-3"},
          {1.5, "", "1.5"},
          {2.0, "", "2"},
          {1e21, "", "1e+21"},
          {1e20, "", "100000000000000000000"},
          {1e-7, "", "1e-7"},
          {0.000001, "", "0.000001"},
          {true, "", "1"},
          {false, "", "0"},
          {"a\xff"
           "b",
           "",
           "a\xef\xbf\xbd"
           "b"},  // not UTF-8: U+FFFD, as an encoder writes it
          {nullptr, "keep", "keep"},
          {json::array({"a"}), "keep", "keep", true},
      },
      [](const json& v, std::string& out) { return CopyToString(v, out); });
}

TEST(JsonCopyTest, IntoAnyBytesListsMapsAndReferences) {
  json any = "old";
  ASSERT_FALSE(CopyToAny(json::parse(R"({"n": 3, "l": [true, "x", null]})"), any));
  // The type is checked separately because the JSON library treats 3 and 3.0 as equal, so the
  // comparison below could not tell them apart.
  EXPECT_TRUE(any["n"].is_number_float());
  EXPECT_EQ(any, json::parse(R"({"n": 3.0, "l": [true, "x", null]})"));
  ASSERT_FALSE(CopyToAny(nullptr, any));
  EXPECT_TRUE(any.is_null());
  // Keeping integers: as written, exact beyond 2^53; floats stay floats.
  ASSERT_FALSE(CopyToAny(json::parse(R"({"big":[9007199254740993,-9223372036854775808,18446744073709551615],"f":2.0})"),
                         any, AnyNumbers::KeepIntegers));
  // Compared as text to catch a change of number type or a lost digit: 9007199254740993 is 2^53 +
  // 1, which a double cannot hold.
  EXPECT_EQ(any.dump(), R"({"big":[9007199254740993,-9223372036854775808,18446744073709551615],"f":2.0})");

  // A bad base64 text keeps the old bytes, but a bad array element does not: the list is replaced
  // and holds 0 there.
  run<std::vector<uint8_t>>(
      {
          {"aGVsbG8=", {}, {'h', 'e', 'l', 'l', 'o'}},
          {"aGk=\n", {}, {'h', 'i'}},
          {"", {1}, {}},
          {json::array({104, "105"}), {}, {'h', 'i'}},
          {nullptr, {1}, {}},
          {"aGVsbG8", {1}, {1}, true},  // no padding
          {"a!==", {1}, {1}, true},
          {json::array({256}), {}, {0}, true},  // element left at its default
          {5, {1}, {1}, true},
      },
      [](const json& v, std::vector<uint8_t>& out) { return CopyToBytes(v, out); });

  // CopyToInt is a template, so a lambda fixes its target type before it is passed as the element
  // converter.
  auto intElem = [](const json& v, int& out) { return CopyToInt(v, out); };
  // The failed "x" keeps its slot as 0, so the 2 after it stays at index 1.
  run<std::vector<int>>(
      {
          {json::array({1, "2", 3.5}), {9}, {1, 2, 4}},
          {json::array({"x", 2}), {}, {0, 2}, true},
          {"1,2", {9}, {9}, true},  // a text is not a list
          {nullptr, {9}, {}},
      },
      [&](const json& v, std::vector<int>& out) { return CopyToList(v, out, intElem); });

  using StrMap = std::map<std::string, int>;
  // Unlike a list, a map is merged: "z" survives next to the new keys. A failed value still
  // creates its key with 0.
  run<StrMap>({{json::parse(R"({"a": "1", "b": 2})"), {{"z", 0}}, {{"a", 1}, {"b", 2}, {"z", 0}}},
               {json::parse(R"({"a": "x"})"), {}, {{"a", 0}}, true},
               {nullptr, {{"z", 0}}, {}},
               {json::array(), {{"z", 0}}, {{"z", 0}}, true}},
              [&](const json& v, StrMap& out) { return CopyToMap(v, out, intElem); });
  using IntMap = std::map<int, std::string>;
  // A key that is not a decimal integer adds no entry, but the loop goes on and "3" is still
  // stored.
  run<IntMap>({{json::parse(R"({"1": "a", "-2": 3})"), {}, {{1, "a"}, {-2, "3"}}},
               {json::parse(R"({"1.5": "a", "x": "b", "3": "c"})"), {}, {{3, "c"}}, true}},
              [](const json& v, IntMap& out) {
                return CopyToMap(v, out, [](const json& e, std::string& s) { return CopyToString(e, s); });
              });

  // ref starts empty, so this also covers creating the value before the element converter fills
  // it.
  std::optional<int> ref;
  ASSERT_FALSE(CopyToOptional(json("5"), ref, intElem));
  EXPECT_EQ(ref, 5);
  ASSERT_FALSE(CopyToOptional(json(nullptr), ref, intElem));
  EXPECT_FALSE(ref.has_value());
}

TEST(JsonCopyTest, ErrorTextsAndEncoding) {
  int64_t n = 0;
  Error err = CopyToInt(json("s3cret"), n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into value of type int64");  // the text is never shown
  EXPECT_EQ(err.As<CopyTypeError>()->WithField("Port").Text(),
            "json: cannot unmarshal string into field Port of type int64");
  uint8_t b = 0;
  // A number, unlike a text, is shown in the error: 300 exceeds the uint8 maximum of 255.
  EXPECT_EQ(CopyToInt(json(300), b).Text(), "json: cannot unmarshal number 300 into value of type uint8");
  std::vector<std::string> list;
  EXPECT_EQ(CopyToList(json(1), list, [](const json& v, std::string& s) { return CopyToString(v, s); }).Text(),
            "json: cannot unmarshal number 1 into value of type []string");
  // The extra parentheses keep the comma between the map's template arguments from splitting the
  // macro's arguments.
  EXPECT_EQ((CopyTypeName<std::map<std::string, std::optional<double>>>()), "map[string]*float64");

  // The NaN sits in an array inside an object, so finding it takes two levels of recursion.
  json bad = {{"a", json::array({1, std::numeric_limits<double>::quiet_NaN()})}};
  EXPECT_EQ(CheckEncodable(bad).Text(), "json: unsupported value: NaN");
  EXPECT_EQ(CheckEncodable(json(-INFINITY)).Text(), "json: unsupported value: -Inf");
  EXPECT_FALSE(CheckEncodable(json::parse(R"({"a": [1, 2.5, "x"]})")));
}

TEST(JsonCopyTest, MatchFieldName) {
  const std::string_view names[] = {"port", "Port", "host_name"};
  EXPECT_EQ(MatchFieldName("Port", names), 1);  // an exact match first
  EXPECT_EQ(MatchFieldName("PORT", names), 0);  // else the first ignoring case
  EXPECT_EQ(MatchFieldName("HOST_NAME", names), 2);
  // Underscores count: only ASCII case is ignored, so "hostname" does not match "host_name".
  EXPECT_EQ(MatchFieldName("hostname", names), -1);
}

}  // namespace
}  // namespace tunvex::utils
