/*
 * Checks the text, range and clock helpers, the compiled patterns of obj and the choice of the
 * host's address. Table tests loop over rows of input and wanted result, and those with text
 * inputs print the input when a row fails. The address tests link hand-made interface entries into
 * a list, so their outcome does not depend on the machine's network. The patterns of obj are
 * shared pointers into global state, and Init has to succeed before a test follows them.
 */
#include "pkg/utils/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "pkg/utils/host.h"
#include "pkg/utils/obj.h"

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
  // Both ends belong to a range: 8000-8010 and 8010-8020 share port 8010 and overlap, while
  // 8000-8009 and 8010-8020 share none. In the last row the overlapping ranges come after
  // 9000-9100; sorting by Start puts 100-200 next to 150-160, and 150 lies within 100-200.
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
  // Each case is copied because CheckOverlap sorts its argument in place and the table is const.
  for (auto c : cases) {
    auto [overlap, pair] = CheckOverlap(c.in);
    EXPECT_EQ(overlap, c.overlap);
    EXPECT_EQ(pair, c.pair);
    EXPECT_EQ(c.in, c.sorted);  // the caller's list is left sorted
  }
}

TEST(PortRangeTest, JsonKeys) {
  const PortRange r{8000, 8010, 2};
  // The default nlohmann object keeps its keys in alphabetical order, so "end" comes first
  // although Start is the first field.
  EXPECT_EQ(r.MarshalJSON().dump(), R"({"end":8010,"port_interval":2,"start":8000})");
  PortRange back;
  ASSERT_FALSE(back.UnmarshalJSON(r.MarshalJSON()));
  EXPECT_EQ(back, r);

  // Read leniently: keys in any case, numbers as texts, other keys ignored.
  PortRange loose;
  ASSERT_FALSE(loose.UnmarshalJSON(nlohmann::json::parse(R"({"Start":"20160","END":20170,"port_interval":1,"x":1})")));
  EXPECT_EQ(loose, (PortRange{20160, 20170, 1}));
  // Decoding goes on after a bad field: "x" leaves Start at 1, End still becomes 9, and
  // PortInterval keeps 3 because its key is absent. The error returned names the field that
  // failed.
  PortRange bad{1, 2, 3};
  EXPECT_EQ(bad.UnmarshalJSON(nlohmann::json::parse(R"({"start":"x","end":9})")).Text(),
            "json: cannot unmarshal string into field PortRange.start of type int64");
  EXPECT_EQ(bad, (PortRange{1, 9, 3}));
  EXPECT_EQ(bad.UnmarshalJSON(nlohmann::json::array()).Text(),
            "json: cannot unmarshal array into value of type utils.PortRange");
  // nullptr turns into a JSON null here, which is accepted without an error, unlike the array
  // above.
  EXPECT_FALSE(bad.UnmarshalJSON(nullptr));
}

TEST(ObjPatternsTest, CompiledOnceAtStart) {
  ASSERT_FALSE(obj::Init());
  const RE2* first = obj::camel;
  ASSERT_FALSE(obj::Init());
  // Comparing pointers, not patterns, shows that the second Init kept the object of the first;
  // callers may hold on to the pointer across repeated calls.
  EXPECT_EQ(obj::camel, first);
  struct Case {
    const char* text;
    bool dns;
  } cases[] = {
      {"a", true},  {"a-b.c0", true}, {"0.9", true},  {"-a", false}, {"a-", false},
      {"A", false}, {"a..b", false},  {"a_b", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RE2::FullMatch(c.text, *obj::dns1123SubdomainRegexp), c.dns) << c.text;
  std::string head, part;
  // PartialMatch takes the leftmost match and need not use the whole text: "hostDataDir" gives
  // "host" and "Data", and "Dir" is left over for a later step.
  EXPECT_TRUE(RE2::PartialMatch("hostDataDir", *obj::camel, &head, &part));
  EXPECT_EQ(head, "host");
  EXPECT_EQ(part, "Data");
}

TEST(ToIntTest, Table) {
  // The whole text must be a number before the range matters: the long run of nines gives
  // INT64_MAX, but the same run with an x gives 0. The no-break space literal is split before "12"
  // because a hex escape takes in all hex digits that follow it.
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
  // All three readings are cut to whole milliseconds, so they may be equal; the order holds as
  // long as the system clock is not set back in between.
  int64_t now = GetMillSec();
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// One interface address of a hand-made list.
struct FakeAddr {
  // Large enough and aligned for both IPv4 and IPv6 addresses. The entry's ifa_addr points into
  // this member, so a FakeAddr must stay where it was built; the helpers therefore pass it by
  // unique_ptr.
  sockaddr_storage storage{};
  ifaddrs entry{};
};

std::unique_ptr<FakeAddr> v4(const char* text) {
  auto a = std::make_unique<FakeAddr>();
  auto* sa = reinterpret_cast<sockaddr_in*>(&a->storage);
  sa->sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text, &sa->sin_addr), 1) << text;
  a->entry.ifa_addr = reinterpret_cast<sockaddr*>(sa);
  return a;
}
std::unique_ptr<FakeAddr> v6(const char* text) {
  auto a = std::make_unique<FakeAddr>();
  auto* sa = reinterpret_cast<sockaddr_in6*>(&a->storage);
  sa->sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &sa->sin6_addr), 1) << text;
  a->entry.ifa_addr = reinterpret_cast<sockaddr*>(sa);
  return a;
}
// The zeroed entry keeps a null ifa_addr, as getifaddrs may report for an interface without an
// address.
std::unique_ptr<FakeAddr> noAddr() { return std::make_unique<FakeAddr>(); }
std::unique_ptr<FakeAddr> other() {  // a link-layer entry
  auto a = std::make_unique<FakeAddr>();
  a->storage.ss_family = AF_PACKET;
  a->entry.ifa_addr = reinterpret_cast<sockaddr*>(&a->storage);
  return a;
}

TEST(HostIdentityTest, FirstNonLoopbackIpv4InListOrder) {
  struct Case {
    const char* name;
    // A function builds each list, since unique_ptr elements cannot be copied out of an
    // initializer list; lambdas without captures convert to this pointer type.
    std::vector<std::unique_ptr<FakeAddr>> (*list)();
    const char* want;
  } cases[] = {
      {"loopback and non-IPv4 entries are passed over",
       [] {
         std::vector<std::unique_ptr<FakeAddr>> l;
         l.push_back(v4("127.0.0.1"));
         l.push_back(noAddr());
         l.push_back(other());
         l.push_back(v6("::1"));
         l.push_back(v6("fe80::1"));
         l.push_back(v4("10.0.0.5"));
         l.push_back(v4("192.0.2.7"));
         return l;
       },
       "10.0.0.5"},
      {"all of 127.0.0.0/8 is loopback",
       [] {
         std::vector<std::unique_ptr<FakeAddr>> l;
         l.push_back(v4("127.8.9.10"));
         l.push_back(v4("128.0.0.1"));
         return l;
       },
       "128.0.0.1"},
      {"an IPv4-mapped IPv6 address counts, in dotted form",
       [] {
         std::vector<std::unique_ptr<FakeAddr>> l;
         l.push_back(v6("::ffff:127.0.0.1"));
         l.push_back(v6("::ffff:198.51.100.3"));
         l.push_back(v4("10.0.0.5"));
         return l;
       },
       "198.51.100.3"},
      {"none",
       [] {
         std::vector<std::unique_ptr<FakeAddr>> l;
         l.push_back(v4("127.0.0.1"));
         l.push_back(v6("2001:db8::1"));
         return l;
       },
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<FakeAddr>> list = c.list();
    // Links the entries in vector order; the last one keeps its null ifa_next, which ends the
    // list. The vector owns the entries and has to outlive the call below.
    for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->entry.ifa_next = &list[i + 1]->entry;
    EXPECT_EQ(FirstNonLoopbackIPv4(&list.front()->entry), c.want) << c.name;
  }
  EXPECT_EQ(FirstNonLoopbackIPv4(nullptr), "");
}

}  // namespace
}  // namespace tunvex::utils
