#include "cmd/conf/commands/execute.h"

#include <cstdio>
#include <iostream>

#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update.h"
#include "cmd/conf/process.h"
#include "pkg/common/oem/oem.h"
#include "pkg/config/config.h"
#include "pkg/dao/cluster/cert_source.h"
#include "pkg/db/db.h"
#include "pkg/logging/logging.h"
#include "pkg/metric/metric.h"
#include "pkg/utils/grpc_util/pool.h"
#include "pkg/utils/grpc_util/route.h"
#include "pkg/utils/recover.h"

namespace tunvex::commands {
namespace {

constexpr const char* kMetricNamespace = "kzm";
constexpr const char* kMetricSubsystem = "upgrade";

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The recovery handler's part for a caught fault; ends the process.
[[noreturn]] void recovered(const std::string& what, bool isError) {
  if (isError) {
    logging::Errorf("%s", utils::PanicCoreStackFull());
    logging::Errorf("panic msg: %v", what);
  } else {
    logging::Errorf("%v", what);
  }
  conf::ExitProcess(255);
}

}  // namespace

Error initVexlog() {
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLogConfig.data()), kLogConfig.size());
  auto logger = logging::LoggerFromConfigAsBytes(bytes);
  if (!logger.ok()) {
    writeStdout(fmt::Sprintf("load log config err:[%v] \n", logger.err));
    return logger.err;
  }
  if (Error err = logging::ReplaceLogger(logger.value)) {
    writeStdout(fmt::Sprintf("ReplaceLogger err:[%v] \n", err));
    return err;
  }
  return {};
}

namespace {

// A help flag before any "--": help needs neither the configuration nor the
// database.
bool asksForHelp(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") return false;
    if (argv[i] == "-h" || argv[i] == "--help") return true;
  }
  return false;
}

}  // namespace

void RunCommandTree(const std::vector<std::string>& argv) {
  // The recovery handler: from here on a fault on this thread ends the
  // process with status 255.
  try {
    NewUpdateCmd(RootCmd());
    logging::Debugf("Start root execute");
    if (Error err = RunRoot(argv)) {
      logging::Errorf("Root cmd execute failed, err:%v", err);
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      // A run that a stop signal ended says so by its status.
      conf::ExitProcess(conf::StopSignal() != 0 ? conf::StopStatus(conf::StopSignal()) : 255);
    }
  } catch (const Fault& f) {
    recovered(f.what(), true);
  } catch (const std::exception& e) {
    recovered(e.what(), true);
  } catch (...) {
    recovered("unknown fault", false);
  }
}

void Execute(const std::vector<std::string>& argv) {
  if (initVexlog()) conf::ExitProcess(255, /*flush=*/false);
  if (asksForHelp(argv)) {
    RunCommandTree(argv);
    logging::Flush();
    return;
  }

  if (Error err = ::tunvex::config::LoadConfigWithPath(::tunvex::config::kManagerConfigPath)) {
    logging::Infof("load config err:%s\n", err);
    conf::ExitProcess(1);
  }
  auto section = ::tunvex::config::Config()->Get("database");
  if (!section.ok()) {
    logging::Infof("get db conf fail");
    conf::ExitProcess(1);
  }
  grpc_util::StartRuntimeInBackground();  // ready by the agent call, started while the database opens
  if (Error err = db::InitDBWithConfig(section.value)) {
    logging::Errorf("init db connect failed:%s", err);
    conf::ExitProcess(1);
  }
  logging::Infof("db connect success.");
  grpc_util::SetKrdCertSource(dao::cluster::KrdCertSourceFromDB());
  oem::InitCommonConfig();
  metric::InitGrpcServerMetrics(kMetricNamespace, kMetricSubsystem);
  metric::InitManagerMetrics(kMetricNamespace, kMetricSubsystem);

  RunCommandTree(argv);
  logging::Flush();
}

}  // namespace tunvex::commands
