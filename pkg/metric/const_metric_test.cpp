/*
 * Checks which inputs NewConstMetric refuses, with the exact error texts, and how ToFamilies
 * groups the metrics it accepted.
 */
#include "pkg/metric/const_metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tunvex::metric {
namespace {

using prometheus::MetricType;

TEST(ConstMetricTest, ChecksTypeLabelCountAndUtf8) {
  auto desc = std::make_shared<const Desc>(Desc{"x_status", "x", {"a", "b"}, {}});
  // Each failing row breaks one rule only, so the expected text does not depend on the order of
  // the checks. An empty err stands for success.
  struct Case {
    MetricType type;
    // The byte 0xc3 opens a two-byte UTF-8 sequence, so alone at the end of a string it is
    // incomplete.
    std::vector<std::string> labels;
    const char* err;
  } cases[] = {
      {MetricType::Gauge, {"1", "ü"}, ""},
      {MetricType::Counter, {"", ""}, ""},
      {MetricType::Untyped, {"1", "2"}, ""},
      {MetricType::Histogram, {"1", "2"}, "x_status: a constant metric is a counter, a gauge or untyped"},
      {MetricType::Gauge, {"1"}, "inconsistent label cardinality: expected 2 label values but got 1 for x_status"},
      {MetricType::Gauge, {"1", "\xc3"}, "label value \"\\xc3\" is not valid UTF-8"},
      {MetricType::Gauge, {"1", "\xc0\xaf"}, "label value \"\\xc0\\xaf\" is not valid UTF-8"},           // overlong
      {MetricType::Gauge, {"1", "\xed\xa0\x80"}, "label value \"\\xed\\xa0\\x80\" is not valid UTF-8"},  // surrogate
  };
  for (const Case& c : cases) {
    Result<ConstMetric> m = NewConstMetric(desc, c.type, 2, c.labels);
    EXPECT_EQ(m.err.Text(), c.err);
  }
}

TEST(ConstMetricTest, FamiliesGroupByDescriptorInFirstSeenOrder) {
  auto a = std::make_shared<const Desc>(Desc{"a", "ha", {"l"}, {}});
  auto b = std::make_shared<const Desc>(Desc{"b", "hb", {}, {}});
  // b comes first and again after a, which shows both rules at once: the second b joins family 0,
  // and a, though first by name, becomes family 1.
  std::vector<ConstMetric> ms = {
      NewConstMetric(b, MetricType::Counter, 3, {}).value,
      NewConstMetric(a, MetricType::Gauge, 1, {"x"}).value,
      NewConstMetric(b, MetricType::Counter, 4, {}).value,
  };
  std::vector<prometheus::MetricFamily> fams = ToFamilies(ms);
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "b");
  EXPECT_EQ(fams[0].type, MetricType::Counter);
  ASSERT_EQ(fams[0].metric.size(), 2u);
  // The second b, value 4, sits after the 3 it followed in the input.
  EXPECT_EQ(fams[0].metric[1].counter.value, 4);
  EXPECT_EQ(fams[1].name, "a");
  EXPECT_EQ(fams[1].help, "ha");
  ASSERT_EQ(fams[1].metric.size(), 1u);
  EXPECT_EQ(fams[1].metric[0].gauge.value, 1);
  ASSERT_EQ(fams[1].metric[0].label.size(), 1u);
  EXPECT_EQ(fams[1].metric[0].label[0].name, "l");
  EXPECT_EQ(fams[1].metric[0].label[0].value, "x");
}

}  // namespace
}  // namespace tunvex::metric
