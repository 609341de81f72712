/*
 * Tests the collector registry, and the default check of the flag registry under it. The collector
 * tests share process-wide state that nothing here clears, so each uses names of its own and can
 * register them only once per process.
 */
#include "pkg/metric/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/utils/flag_registry.h"

namespace tunvex::collector {
namespace {

using ::testing::ElementsAre;

class nullCollector final : public Collector {
 public:
  Error Update(const MetricChannel&) override { return {}; }
};

// Ignores the logger, which lets the test call the factory with nullptr.
Result<std::shared_ptr<Collector>> makeNull(logging::LoggerPtr) {
  return std::shared_ptr<Collector>(new nullCollector);
}

TEST(CollectorRegistryTest, RegistersSwitchWithHelpDefaultAndForcingAction) {
  struct Case {
    const char* name;
    bool enabled;
    const char* flag;
    const char* help;
    const char* defaultText;
  } cases[] = {
      {"alpha", true, "collector.alpha", "Enable the alpha collector (default: enabled).", "true"},
      {"beta", false, "collector.beta", "Enable the beta collector (default: disabled).", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterCollector(c.name, c.enabled, makeNull);
    const utils::BoolFlag* flag = utils::CommandLine().Lookup(c.flag);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->name, c.flag);
    EXPECT_EQ(flag->help, c.help);
    EXPECT_EQ(flag->defaultText, c.defaultText);
    EXPECT_EQ(flag->value, c.enabled);

    std::optional<Registered> r = Lookup(c.name);
    ASSERT_TRUE(r.has_value());
    // Compares addresses: Lookup gives the switch's own value, so a later change to it is seen
    // without another lookup.
    EXPECT_EQ(r->enabled, &flag->value);
    EXPECT_FALSE(r->forced);
    ASSERT_TRUE(r->factory);
    EXPECT_TRUE(r->factory(nullptr).ok());

    EXPECT_FALSE(flag->action());  // as a command line giving the flag would
    EXPECT_TRUE(Lookup(c.name)->forced);
    EXPECT_EQ(flag->value, c.enabled);  // the action does not parse the value
  }
  EXPECT_FALSE(Lookup("gamma").has_value());
  EXPECT_EQ(utils::CommandLine().Lookup("collector.gamma"), nullptr);
}

TEST(CollectorRegistryTest, SecondRegistrationOfANameIsAFault) {
  RegisterCollector("delta", true, makeNull);
  EXPECT_THROW(RegisterCollector("delta", false, makeNull), Fault);
  // Still true: the second call asked for false but threw before storing anything.
  EXPECT_EQ(*Lookup("delta")->enabled, true);
}

TEST(CollectorRegistryTest, InitBuildsScrapeDescriptorsAndStartTime) {
  // Init's time is bracketed by two readings of the same clock, so no exact value is needed.
  auto before = std::chrono::system_clock::now();
  Init();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(SilenceLastTime(), before);
  EXPECT_LE(SilenceLastTime(), after);

  const metric::Desc& d = ScrapeDurationDesc();
  EXPECT_EQ(d.fqName, "kzm_scrape_collector_duration_seconds");
  EXPECT_EQ(d.help, "node_exporter: Duration of a collector scrape.");
  EXPECT_THAT(d.labelNames, ElementsAre("collector"));
  const metric::Desc& s = ScrapeSuccessDesc();
  EXPECT_EQ(s.fqName, "kzm_scrape_collector_success");
  EXPECT_EQ(s.help, "node_exporter: Whether a collector succeeded.");
  EXPECT_THAT(s.labelNames, ElementsAre("collector"));
}

TEST(FlagRegistryTest, RefusesADefaultThatIsNotABoolean) {
  // A registry of its own, so the short name x cannot clash with the process-wide switches.
  utils::FlagRegistry reg;
  EXPECT_THROW(reg.Bool("x", "h", "yes", {}), Fault);
  EXPECT_EQ(reg.Lookup("x"), nullptr);
  // The name is still free after the refused default, so registering it again with a valid text
  // succeeds.
  EXPECT_FALSE(reg.Bool("x", "h", "false", {}).value);
}

}  // namespace
}  // namespace tunvex::collector
