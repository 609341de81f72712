#include "pkg/utils/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "pkg/utils/host.h"

namespace tunvex::utils {
namespace {

TEST(IsIpaddressTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"192.0.2.10", true},
      {"node-192.0.2.10-a", true},
      {"001.002.003.004", true},
      {"1.2.3.4.5", true},  // the first four numbers form the address
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"", false},
      {"a.b.c.d", false},
      {"1.2.3.04", false},                // a two-digit number may not start with 0
      {"1.2.3.0400", false},              // the whole digit run is taken
      {"1.2.3.256 and 10.0.0.1", false},  // only the leftmost dotted run counts
      {"1.2.3.\xd9\xa4", false},          // Arabic-Indic digit: not an ASCII digit
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsIpaddress(s), want) << s;
}

TEST(CheckOverlapTest, Table) {
  struct Case {
    std::vector<PortRange> in;
    bool overlap;
    std::vector<PortRange> pair;
    std::vector<PortRange> sorted;
  };
  const Case cases[] = {
      {{}, false, {}, {}},
      {{{1, 5, 0}}, false, {}, {{1, 5, 0}}},
      {{{8000, 8010, 1}, {8010, 8020, 1}},
       true,
       {{8000, 8010, 1}, {8010, 8020, 1}},
       {{8000, 8010, 1}, {8010, 8020, 1}}},
      {{{8000, 8009, 1}, {8010, 8020, 1}}, false, {}, {{8000, 8009, 1}, {8010, 8020, 1}}},
      {{{9000, 9100, 0}, {100, 200, 0}, {150, 160, 0}},
       true,
       {{100, 200, 0}, {150, 160, 0}},
       {{100, 200, 0}, {150, 160, 0}, {9000, 9100, 0}}},
  };
  for (auto c : cases) {
    auto [overlap, pair] = CheckOverlap(c.in);
    EXPECT_EQ(overlap, c.overlap);
    EXPECT_EQ(pair, c.pair);
    EXPECT_EQ(c.in, c.sorted);  // the caller's list is left sorted
  }
}

TEST(ToIntTest, Table) {
  const std::pair<std::string, int64_t> cases[] = {
      {" 42 ", 42},
      {"4x", 0},
      {"", 0},
      {"-", 0},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"1_000", 0},
      {"1.0", 0},
      {"\t\n 8080\r\n", 8080},
      {"\xc2\xa0"
       "12\xe3\x80\x80",
       12},  // NBSP and ideographic space count as white space
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"99999999999999999999999", INT64_MAX},
      {"99999999999999999999999x", 0},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(ToInt(s), want) << s;
}

TEST(GetMillSecTest, MillisecondsOfTheSystemClock) {
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int64_t now = GetMillSec();
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(HostIdentityTest, FirstNonLoopbackIpv4AndHostName) {
  Init();
  if (!Instance.empty()) {
    EXPECT_TRUE(IsIpaddress(Instance)) << Instance;
    EXPECT_NE(Instance.rfind("127.", 0), 0u) << Instance;
  }
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(HostName, name);
}

}  // namespace
}  // namespace tunvex::utils
