/*
 * Takes the tool from an empty process to a finished command, or ends it with a status. Execute
 * installs the logger first, because every later step reports through it, then loads and checks
 * the configuration, opens the database and sets up what the agent calls and metrics need. Only
 * then does RunCommandTree build and run the commands, turning errors and thrown values into log
 * lines and an exit status. A completed command comes back through Execute, which flushes the log;
 * failures leave from the step where they happen.
 */
#include "cmd/conf/commands/execute.h"

#include <cstdio>
#include <iostream>

#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update.h"
#include "cmd/conf/process.h"
#include "pkg/common/oem/oem.h"
#include "pkg/config/check.h"
#include "pkg/config/config.h"
#include "pkg/dao/cluster/cert_source.h"
#include "pkg/db/db.h"
#include "pkg/logging/logging.h"
#include "pkg/metric/metric.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_util/pool.h"
#include "pkg/utils/grpc_util/route.h"
#include "pkg/utils/recover.h"

namespace tunvex::commands {
namespace {

// Execute hands this same pair to InitGrpcServerMetrics and InitManagerMetrics.
constexpr const char* kMetricNamespace = "kzm";
constexpr const char* kMetricSubsystem = "upgrade";

// The configuration keys the tool reads, with what each must hold: a value
// of another kind is refused at start-up, naming its key, rather than read
// as a default (a mistyped port would reach another database).
constexpr int64_t kMaxInt32 = 2147483647;
// Int rows end with their lowest and highest value, so database.port accepts 1 to 65535. The
// timeout row takes its bounds from grpc_util and so follows those constants when they change.
constexpr ::tunvex::config::KeyRule kConfigKeys[] = {
    {"database", ::tunvex::config::KeyKind::Section, true},
    {"database.host", ::tunvex::config::KeyKind::Text},
    {"database.port", ::tunvex::config::KeyKind::Int, false, 1, 65535},
    {"database.username", ::tunvex::config::KeyKind::Text},
    {"database.password", ::tunvex::config::KeyKind::Text},
    {"database.db", ::tunvex::config::KeyKind::Text},
    {"database.sslmode", ::tunvex::config::KeyKind::Text},
    {"database.max_idle_conns", ::tunvex::config::KeyKind::Int, false, 0, kMaxInt32},
    {"database.max_open_conns", ::tunvex::config::KeyKind::Int, false, 0, kMaxInt32},
    {"database.conn_max_lifetime", ::tunvex::config::KeyKind::Int, false, 0, kMaxInt32},
    {"common", ::tunvex::config::KeyKind::Section},
    {"common.host_config_dir", ::tunvex::config::KeyKind::Text},
    {"common.host_data_dir", ::tunvex::config::KeyKind::Text},
    {"common.host_log_dir", ::tunvex::config::KeyKind::Text},
    {"common.container_config_dir", ::tunvex::config::KeyKind::Text},
    {"common.container_data_dir", ::tunvex::config::KeyKind::Text},
    {"common.container_log_dir", ::tunvex::config::KeyKind::Text},
    {"common.querier_workdir", ::tunvex::config::KeyKind::Text},
    {"common.grafana_workdir", ::tunvex::config::KeyKind::Text},
    {"common.alertmanager_workdir", ::tunvex::config::KeyKind::Text},
    {"agent_svc", ::tunvex::config::KeyKind::Section},
    {"agent_svc.agent_port", ::tunvex::config::KeyKind::Int, false, 1, 65535},
    {"deploy", ::tunvex::config::KeyKind::Section},
    {"deploy.callback", ::tunvex::config::KeyKind::List},
    {"deploy.instance_operate_timeout", ::tunvex::config::KeyKind::Int, false, grpc_util::kMinOperateTimeoutSeconds,
     grpc_util::kMaxOperateTimeoutSeconds},
    {"ca", ::tunvex::config::KeyKind::Section},
    {"ca.ca_cert_file", ::tunvex::config::KeyKind::Text},
    {"i18n", ::tunvex::config::KeyKind::Text},
};

// A start-up failure: logged, its reason on standard error, then the end.
[[noreturn]] void failStart(const std::string& logLine, const std::string& reason) {
  // Both texts go through "%s", so a percent sign inside an error text is printed as it is and not
  // read as a format directive.
  logging::Errorf("%s", logLine);
  std::fprintf(stderr, "%s\n", reason.c_str());
  conf::ExitProcess(1);
}

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so the text is out before Execute goes on to end the process.
  std::fflush(stdout);
}

// The recovery handler's part for a caught fault; ends the process.
[[noreturn]] void recovered(const std::string& what, bool isError) {
  // Called from inside the catch blocks of RunCommandTree, so the stack logged here is that of the
  // catching thread, with RunCommandTree among its frames. It is logged as a record of its own
  // ahead of the message, an order the death test matches.
  if (isError) {
    logging::Errorf("%s", utils::PanicCoreStackFull());
    logging::Errorf("panic msg: %v", what);
  } else {
    logging::Errorf("%v", what);
  }
  conf::ExitProcess(255);
}

}  // namespace

// Failures are written to standard output because the logger that would report them is not
// installed yet.
Error initVexlog() {
  // A view, not a copy: kLogConfig has static storage, and its string_view size leaves out the
  // terminating NUL.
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
  // Index 0 is the program name. Arguments are compared whole and the first match decides: "tunvex
  // update -h" is a help request, while "tunvex update -- -h" stops at "--" and is not.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") return false;
    if (argv[i] == "-h" || argv[i] == "--help") return true;
  }
  return false;
}

}  // namespace

// Meant for one call per process: it adds "update" to the process-wide root, and CLI11 throws when
// a second subcommand of the same name is added.
void RunCommandTree(const std::vector<std::string>& argv) {
  // The recovery handler: from here on a fault on this thread ends the
  // process with status 255.
  try {
    // Inside the try, so that a fault while the command is being built is handled like one in its
    // run.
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
    // The thrown value cannot be read in this branch, so a fixed text is logged, without a stack:
    // a thrown int 7 gives just "unknown fault".
    recovered("unknown fault", false);
  }
}

void Execute(const std::vector<std::string>& argv) {
  // initVexlog has already printed the reason; no log flush is asked for, since its logger did not
  // get installed.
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
  // Kept in a variable because InitDBWithConfig below opens the database from this same section.
  auto section = ::tunvex::config::Config()->Get("database");
  if (!section.ok()) {
    logging::Infof("get db conf fail");
    std::fprintf(stderr, "configuration file %s: %s\n", ::tunvex::config::kManagerConfigPath,
                 section.err.Text().c_str());
    conf::ExitProcess(1);
  }
  // Comes before the first use of the values: a database.port of 70000 ends the start here with
  // status 1, and no connection is tried.
  if (Error err = ::tunvex::config::CheckKeys(*::tunvex::config::Config(), kConfigKeys)) {
    failStart(fmt::Sprintf("check config err:%s", err),
              fmt::Sprintf("configuration file %s: %v", ::tunvex::config::kManagerConfigPath, err));
  }
  grpc_util::StartRuntimeInBackground();  // ready by the agent call, started while the database opens
  if (Error err = db::InitDBWithConfig(section.value)) {
    failStart(fmt::Sprintf("init db connect failed:%s", err), fmt::Sprintf("init db connect failed: %v", err));
  }
  logging::Infof("db connect success.");
  // Placed after the database is open and before the commands run, since the certificates for
  // agent calls are to come from that database.
  grpc_util::SetKrdCertSource(dao::cluster::KrdCertSourceFromDB());
  oem::InitCommonConfig();
  metric::InitGrpcServerMetrics(kMetricNamespace, kMetricSubsystem);
  metric::InitManagerMetrics(kMetricNamespace, kMetricSubsystem);

  RunCommandTree(argv);
  // Reached when the command completed without error; RunCommandTree ends the process itself
  // otherwise.
  logging::Flush();
}

}  // namespace tunvex::commands
