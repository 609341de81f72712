#include "pkg/metric/ntp_collector.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/text_serializer.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/logging/line_capture.h"
#include "pkg/metric/collector/collector.h"
#include "pkg/metric/ntp_client.h"
#include "pkg/utils/flag_registry.h"

namespace tunvex::metric {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Per-try limits. Where every try must fail the limit decides only how
// long the test takes. Where a try must succeed (or is refused at once) the
// limit is far beyond a loopback exchange; where both happen, as short as
// that allows.
constexpr auto kFailFast = 50ms;
constexpr auto kMixed = 500ms;
constexpr auto kPlenty = 5s;

// How the fake server treats one request.
enum class Reply {
  Answer,           // a server packet echoing the transmit timestamp
  Silent,           // nothing
  WrongOriginate,   // a server packet with another originate timestamp
  Short,            // 47 bytes
  OtherPort,        // the right answer, sent from another port of the same address
  OtherHost,        // the right answer, sent from another loopback address
  WrongThenAnswer,  // a wrong answer, then the right one
};

sockaddr_in loopback(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int boundSocket(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(ip, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind " + ip + ": " + std::strerror(errno));
  }
  return fd;
}

// An NTP server on a loopback address that answers as scripted (the last
// entry of the script serves every later request) and counts requests.
class FakeNtpServer {
 public:
  FakeNtpServer(const std::string& ip, uint16_t port, std::vector<Reply> script)
      : script_(std::move(script)),
        fd_(boundSocket(ip, port)),
        otherPort_(boundSocket(ip, 0)),
        otherHost_(boundSocket(ip == "127.0.0.9" ? "127.0.0.8" : "127.0.0.9", 0)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        thread_([this] { serve(); }) {}
  ~FakeNtpServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : {fd_, otherPort_, otherHost_, stop_}) ::close(fd);
  }

  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // How many requests came, once at least n did. The wait only guards a
  // client that sends fewer: the requests it counts were sent before.
  int requests(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return requests_ >= n; });
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      std::array<uint8_t, 48> req{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) != 48) continue;
      Reply r;
      {
        std::lock_guard lock(mu_);
        r = script_[std::min<size_t>(requests_, script_.size() - 1)];
        ++requests_;
      }
      cv_.notify_all();
      std::array<uint8_t, 48> ans{};
      ans[0] = (4 << 3) | 4;  // version 4, server
      ans[1] = 1;             // stratum
      std::memcpy(ans.data() + 24, req.data() + 40, 8);
      std::memcpy(ans.data() + 40, req.data() + 40, 8);
      std::array<uint8_t, 48> wrong = ans;
      wrong[31] ^= 0xff;
      auto send = [&](int fd, const std::array<uint8_t, 48>& pkt, size_t n = 48) {
        (void)::sendto(fd, pkt.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      switch (r) {
        case Reply::Answer:
          send(fd_, ans);
          break;
        case Reply::Silent:
          break;
        case Reply::WrongOriginate:
          send(fd_, wrong);
          break;
        case Reply::Short:
          send(fd_, ans, 47);
          break;
        case Reply::OtherPort:
          send(otherPort_, ans);
          break;
        case Reply::OtherHost:
          send(otherHost_, ans);
          break;
        case Reply::WrongThenAnswer:
          send(fd_, wrong);
          send(fd_, ans);
          break;
      }
    }
  }

  std::vector<Reply> script_;
  int fd_, otherPort_, otherHost_, stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  std::thread thread_;
};

// A ticker driven by the test.
class FakeTicker final : public Ticker {
 public:
  bool Wait() override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || ticks_ > 0; });
    if (stopped_) return false;
    --ticks_;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Delivers one tick and returns once the loop has handled it: it waits
  // for the next tick again, or it stopped the ticker.
  void TickAndSettle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ > 0 || stopped_; });
    int seen = waits_;
    ++ticks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waits_ > seen || stopped_; });
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
  int ticks_ = 0;
  bool stopped_ = false;
};

model::SysConfig ntpRow(std::string server) {
  model::SysConfig row;
  row.ConfigType = "ntp_server";
  row.ConfigKey = "server";
  row.ConfigValue = std::move(server);
  return row;
}

struct gauge {
  std::string server, status;
  double value;
  friend bool operator==(const gauge&, const gauge&) = default;
  friend std::ostream& operator<<(std::ostream& os, const gauge& g) {
    return os << g.server << "/" << g.status << "=" << g.value;
  }
};

std::vector<ConstMetric> collect(collector::Collector& c) {
  std::vector<ConstMetric> out;
  EXPECT_FALSE(c.Update([&](ConstMetric m) { out.push_back(std::move(m)); }));
  return out;
}

std::vector<gauge> gauges(collector::Collector& c) {
  std::vector<gauge> out;
  for (const ConstMetric& m : collect(c)) {
    EXPECT_EQ(m.desc->fqName, "kzm_manager_sys_ntp_server_status");
    EXPECT_EQ(m.type, prometheus::MetricType::Gauge);
    out.push_back({m.labelValues.at(0), m.labelValues.at(1), m.value});
  }
  return out;
}

class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(logging::ReplaceLogger(capture)); }
  void TearDown() override { (void)logging::ReplaceLogger(logging::Disabled()); }

  std::shared_ptr<logging::testing::LineCapture> capture = std::make_shared<logging::testing::LineCapture>();
};

TEST_F(NtpTest, QueryCountsOnlyAnEchoingAnswerFromTheQueriedAddress) {
  struct Case {
    Reply reply;
    bool ok;
  } cases[] = {
      {Reply::Answer, true}, {Reply::WrongThenAnswer, true}, {Reply::Silent, false},    {Reply::WrongOriginate, false},
      {Reply::Short, false}, {Reply::OtherPort, false},      {Reply::OtherHost, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    FakeNtpServer server("127.0.0.1", 0, {c.reply});
    Error err = QueryNtp("127.0.0.1", server.port(), c.ok ? kPlenty : kFailFast);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(server.requests(1), 1);
  }
}

TEST_F(NtpTest, QueryFailsWhenNothingListens) {
  uint16_t port;
  { port = FakeNtpServer("127.0.0.1", 0, {Reply::Silent}).port(); }
  EXPECT_TRUE(QueryNtp("127.0.0.1", port, kPlenty));  // refused, not waited for
}

TEST_F(NtpTest, ThreeTriesOneAfterTheOtherEachFailureLogged) {
  struct Case {
    std::vector<Reply> script;
    std::chrono::nanoseconds timeout;
    bool ok;
    size_t errorLines;
  } cases[] = {
      {{Reply::Answer}, kPlenty, true, 0},
      {{Reply::Silent, Reply::Silent, Reply::Answer}, kMixed, true, 2},
      {{Reply::Silent}, kFailFast, false, 3},
      {{Reply::WrongOriginate}, kFailFast, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorLines);
    capture->clear();
    FakeNtpServer server("127.0.0.1", 0, c.script);
    Error err = queryNtpServer("127.0.0.1", c.timeout, server.port());
    EXPECT_EQ(!err, c.ok);
    const int tries = c.ok ? static_cast<int>(c.errorLines) + 1 : 3;
    EXPECT_EQ(server.requests(tries), tries);
    std::vector<std::string> lines = capture->with("error check ntp server 127.0.0.1 failure: ");
    ASSERT_EQ(lines.size(), c.errorLines);
    EXPECT_EQ(capture->lines().size(), c.errorLines);
    if (!c.ok) {
      EXPECT_EQ(lines.back(), "error check ntp server 127.0.0.1 failure: " + err.Text());
    }
  }
}

// The check loop: nothing before the first tick, one gauge per server (a
// server given twice once) in the order of the rows, gone when no longer
// configured; a failed read ends the loop and keeps the last gauges.
// 127.0.0.2 has no server: its tries are refused.
TEST_F(NtpTest, CheckLoopReportsEachServerAndStopsAfterAFailedRead) {
  FakeNtpServer up("127.0.0.1", 0, {Reply::Answer});

  std::mutex mu;
  std::vector<std::vector<model::SysConfig>> reads = {
      {ntpRow("127.0.0.1"), ntpRow("127.0.0.2"), ntpRow("127.0.0.1")},
      {ntpRow("127.0.0.1")},
  };
  std::vector<std::string> asked;
  auto ticker = std::make_shared<FakeTicker>();
  NtpCheckOptions opts;
  opts.ticker = ticker;
  opts.timeout = kPlenty;
  opts.port = up.port();
  opts.querySysConfig = [&](const std::string& type) -> Result<std::vector<model::SysConfig>> {
    std::lock_guard lock(mu);
    asked.push_back(type);
    if (reads.empty()) return NewError("database gone");
    auto rows = reads.front();
    reads.erase(reads.begin());
    return rows;
  };
  auto c = newExternalNtpStatusCollector(opts);
  EXPECT_THAT(gauges(*c), IsEmpty());

  ticker->TickAndSettle();
  EXPECT_THAT(gauges(*c), ElementsAre(gauge{"127.0.0.1", "normal", 0}, gauge{"127.0.0.2", "abnormal", 1}));
  EXPECT_EQ(up.requests(1), 1);  // asked once although configured twice
  EXPECT_EQ(capture->with("error check ntp server 127.0.0.2 failure: ").size(), 3u);

  ticker->TickAndSettle();
  EXPECT_THAT(gauges(*c), ElementsAre(gauge{"127.0.0.1", "normal", 0}));

  capture->clear();
  ticker->TickAndSettle();
  EXPECT_TRUE(ticker->stopped());
  EXPECT_THAT(capture->lines(), ElementsAre("error check ntp server failure [database gone]"));
  EXPECT_THAT(gauges(*c), ElementsAre(gauge{"127.0.0.1", "normal", 0}));
  c->Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(asked, ElementsAre("ntp_server", "ntp_server", "ntp_server"));
}

TEST_F(NtpTest, GaugesInTheTextExposition) {
  FakeNtpServer up("127.0.0.1", 0, {Reply::Answer});  // and none on 127.0.0.2
  NtpCheckOptions opts;
  opts.ticker = std::make_shared<FakeTicker>();
  opts.timeout = kPlenty;
  opts.port = up.port();
  opts.querySysConfig = [](const std::string&) -> Result<std::vector<model::SysConfig>> {
    return std::vector<model::SysConfig>{ntpRow("127.0.0.1"), ntpRow("127.0.0.2")};
  };
  externalNtpStatusCollector c(opts);
  ASSERT_FALSE(c.genNtpMetric());
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, ToFamilies(collect(c)));
  EXPECT_EQ(text.str(),
            "# HELP kzm_manager_sys_ntp_server_status ntp server status\n"
            "# TYPE kzm_manager_sys_ntp_server_status gauge\n"
            "kzm_manager_sys_ntp_server_status{ntp_server=\"127.0.0.1\",status=\"normal\"} 0\n"
            "kzm_manager_sys_ntp_server_status{ntp_server=\"127.0.0.2\",status=\"abnormal\"} 1\n");
}

TEST_F(NtpTest, NoRowsGiveAnEmptyListAndAServerTextThatIsNoLabelIsLeftOut) {
  std::vector<model::SysConfig> rows = {ntpRow("bad\xff")};
  NtpCheckOptions opts;
  opts.ticker = std::make_shared<FakeTicker>();
  opts.querySysConfig = [&](const std::string&) -> Result<std::vector<model::SysConfig>> { return rows; };
  externalNtpStatusCollector c(opts);
  ASSERT_FALSE(c.genNtpMetric());
  EXPECT_THAT(gauges(c), IsEmpty());
  EXPECT_THAT(capture->lines(),
              ElementsAre("error ntp server \"bad\\xff\" left out: label value \"bad\\xff\" is not valid UTF-8"));

  rows.clear();
  capture->clear();
  ASSERT_FALSE(c.genNtpMetric());
  EXPECT_THAT(gauges(c), IsEmpty());
  EXPECT_THAT(capture->lines(), IsEmpty());
}

// Start-up registers "ntp" enabled by default; its factory makes a collector
// with the product's 300 s ticker, which sends nothing before the first
// tick and whose thread stops and joins on destruction.
TEST_F(NtpTest, RegisteredAsNtpCollectorWithItsSwitch) {
  collector::Init();
  InitCollectors();
  const utils::BoolFlag* flag = utils::CommandLine().Lookup("collector.ntp");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->help, "Enable the ntp collector (default: enabled).");
  EXPECT_EQ(flag->defaultText, "true");
  std::optional<collector::Registered> r = collector::Lookup("ntp");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r->enabled);
  EXPECT_FALSE(r->forced);

  Result<std::shared_ptr<collector::Collector>> made = r->factory(logging::Disabled());
  ASSERT_TRUE(made.ok());
  ASSERT_NE(made.value, nullptr);
  EXPECT_THAT(collect(*made.value), IsEmpty());
  made.value.reset();
  EXPECT_THAT(capture->lines(), IsEmpty());
}

TEST(TickerTest, StopEndsTheWaitAndNonPositivePeriodIsAFault) {
  std::unique_ptr<Ticker> t = NewTicker(std::chrono::hours(1));
  std::thread waiter([&] { EXPECT_FALSE(t->Wait()); });
  t->Stop();
  waiter.join();
  EXPECT_FALSE(t->Wait());
  EXPECT_THROW(NewTicker(std::chrono::nanoseconds(0)), Fault);
}

}  // namespace
}  // namespace tunvex::metric
