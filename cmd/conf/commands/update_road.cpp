#include "cmd/conf/commands/update_road.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

#include "cmd/conf/process.h"
#include "pkg/common/common.h"
#include "pkg/common/err_code/err_code.h"
#include "pkg/dao/cluster/cluster.h"
#include "pkg/dao/deploy/deploy.h"
#include "pkg/db/json.h"
#include "pkg/db/tx.h"
#include "pkg/grpc/agent/agent.h"
#include "pkg/logging/logging.h"
#include "pkg/model/base.h"
#include "pkg/service/cluster/conf/conf.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_error.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::commands {
namespace {

constexpr const char* kFuncTypeUpgrade = "UPGRADE";
constexpr const char* kContentChange = "content_change";

// The agent protocol carries the content as a text field: it must be valid
// UTF-8 without NUL bytes, or the peer refuses the whole request.
Error checkTextContent(const std::string& path, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return fmt::Errorf("new conf file %s holds a NUL byte at offset %d", path, i);
    int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok) ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) return fmt::Errorf("new conf file %s is not valid UTF-8 at offset %d", path, i);
    i += static_cast<size_t>(len);
  }
  return {};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A connection of the run's own holding the instance's lock.
Result<db::Orm> lockInstance(const std::string& instanceId) {
  Result<db::Orm> session = db::DB.DB.Dedicated();
  if (!session.ok()) {
    return logging::Errorf("open a connection for the update of [%s] failed: %v", instanceId, session.err);
  }
  if (Error err = session.value.AdvisoryLock(InstanceLockKey(instanceId), kInstanceLockWait)) {
    if (err == db::ErrLockTimeout) {
      return logging::Errorf("another update of instance [%s] is still running: gave up waiting after %v", instanceId,
                             kInstanceLockWait);
    }
    return logging::Errorf("lock instance [%s] for the update failed: %v", instanceId, err);
  }
  return session;
}

// What the records of one file were built from: the configuration row as
// read and the id of the task record copied.
struct readBasis {
  model::InstanceConf row;
  std::string copiedRecordId;
};

}  // namespace

int64_t InstanceLockKey(const std::string& instanceId) {
  uint64_t h = 14695981039346656037ull;
  for (char c : std::string("tunvex update ") + common::QengineConf + " of " + instanceId) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

Result<std::string> ReadConfFile(const std::string& path) {
  // Not blocking: a FIFO or a device put in the file's place after the
  // check would otherwise hold the run in open() for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fmt::Errorf("read new conf file %s failed: %s", path, std::strerror(errno));
  struct closeOnReturn {
    int fd;
    ~closeOnReturn() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::Errorf("read new conf file %s failed: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fmt::Errorf("new conf file %s is not a regular file", path);
  auto tooLarge = [&](int64_t size) {
    return fmt::Errorf("new conf file %s is too large: %d bytes, more than the %d bytes the node agent takes", path,
                       size, static_cast<int64_t>(kMaxConfFileSize));
  };
  if (st.st_size > static_cast<off_t>(kMaxConfFileSize)) return tooLarge(st.st_size);
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[64 << 10];
  // One byte more than the limit tells a file that grew since fstat.
  while (content.size() <= kMaxConfFileSize) {
    const size_t want = std::min(sizeof buf, kMaxConfFileSize + 1 - content.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fmt::Errorf("read new conf file %s failed: %s", path, std::strerror(errno));
    }
  }
  if (content.size() > kMaxConfFileSize) return tooLarge(static_cast<int64_t>(content.size()));
  if (content.empty()) return fmt::Errorf("new conf file %s is empty", path);
  return content;
}

namespace {

Result<ConfUpdateStruct> buildFrom(const model::InstanceConf& row, const db::Orm& h, std::string& copiedRecordId) {
  ConfUpdateStruct out;
  out.InstanceConf = row;
  auto last = dao::deploy::GetLastSuccessRecord(h, row.InstanceId, "");
  if (!last.ok()) return last.err;
  auto confs = dao::deploy::GetTaskRecordConfs(h, last.value.ID);
  if (!confs.ok()) return confs.err;
  if (confs.value.empty()) {
    return logging::Errorf("last successful task record [%s] of instance [%s] has no per-file records", last.value.ID,
                           row.InstanceId);
  }
  copiedRecordId = last.value.ID;
  model::TaskRecord record = std::move(last.value);
  record.ID = model::NewRandomId();
  record.CreateTime = model::Now();
  record.UpdateTime = 0;
  record.FuncType = kFuncTypeUpgrade;
  record.DeployTaskId = kContentChange;
  for (model::TaskRecordConf& c : confs.value) {
    c.ID.clear();
    c.CreateTime = model::Now();
    c.UpdateTime = 0;
    c.TaskRecordId = record.ID;
    if (c.Filename == common::QengineConf) c.Content = row.Content;
  }
  out.TaskRecord = std::move(record);
  out.TaskRecordConfs = std::move(confs.value);
  return out;
}

}  // namespace

Result<ConfUpdateStruct> buildConfUpdateStruct(const model::InstanceConf& row, const db::Orm& h) {
  std::string copied;
  return buildFrom(row, h, copied);
}

Error saveConfUpdates(const db::Orm& tx, std::vector<ConfUpdateStruct>& updates, const std::string& restart,
                      const StopFunc& stopFunc) {
  const bool stop = lower(restart) == "true";
  for (ConfUpdateStruct& u : updates) {
    if (Error err = tx.Save(u.InstanceConf)) return err;
    if (Error err = tx.Save(u.TaskRecord)) return err;
    if (Error err = tx.Save(u.TaskRecordConfs)) return err;
    if (stop) {
      Error err = stopFunc ? stopFunc(u.TaskRecord) : agent::StopInstance(u.TaskRecord, conf::ShutdownTimeout);
      if (err) return err;
    }
  }
  return {};
}

callFailure pushOutcome(const Error& err) {
  callFailure f;
  f.err = err;
  switch (agent::OutcomeOf(err)) {
    case agent::Outcome::kRefused:
      f.outcome = callOutcome::refused;
      break;
    case agent::Outcome::kNotSent:
      f.outcome = callOutcome::notSent;
      break;
    case agent::Outcome::kUnknown:
      f.outcome = callOutcome::unknown;
      break;
  }
  if (std::optional<agent::Refusal> r = agent::RefusalOf(err)) {
    f.code = r->replyCode ? std::to_string(r->code)
                          : std::string(utils::StatusCodeName(static_cast<grpc::StatusCode>(r->code)));
    f.message = r->message;
  }
  return f;
}

namespace {

// ---- The recovery of one run: its rule and its loop ----
//
// The rule. A run ends with status 0 only when
//  - the last push it made was made and answered while it held the
//    instance lock without a break, which a round trip on the lock's
//    connection after the push's answer checks, and
//  - the manager records that same content: this run's task records,
//    found by their ids, are committed (over the lock that push was
//    checked on).
// Otherwise it ends with an error whose text says what the run knows:
// whether its update was recorded, was not, or may have been (a COMMIT
// whose answer was lost and no look since), and what the node holds or
// may hold.
//
// The loop: one turn per attempt of the transaction runner (four at most;
// each lost lock, failed look, failed check or failed transaction costs
// one).
//  1. Lock: after a loss, take the lock again on a new connection.
//  2. Look, once per lock (the reads of the run count for the first):
//     this run's task records by their ids and the rows it updates.
//     Recorded: the run is complete. Rows as read: the node must hold this
//     run's file. Changed by another run: it must hold what the manager
//     records now, and this run records nothing.
//  3. Push what the node must hold, unless that was pushed and checked on
//     this lock; a round trip on the lock's connection before the push
//     (nothing to push without the lock) and one after its answer check it.
//  4. Record (the runner's transaction), only after 2 and 3 on that lock.
//     A COMMIT whose answer was lost with the connection leaves the outcome
//     unknown until a look completes.
// When the attempts are used up with the outcome unknown, or with the lock
// lost since the last push (the node may hold another run's file, or this
// run's over another run's record), one last turn without a record takes
// the lock once more, looks, and gives the node what the manager records.
//
// A push that fails ends the run at once; only a reply that carries a code
// proves that the node did not take the file (pushOutcome).

// The row of `rows` with the id, or null.
const model::InstanceConf* rowWithId(const std::vector<model::InstanceConf>& rows, const std::string& id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const model::InstanceConf& r) { return r.ID == id; });
  return it == rows.end() ? nullptr : &*it;
}

// The failure in words, never empty.
std::string describe(const callFailure& f) {
  switch (f.outcome) {
    case callOutcome::refused:
      return fmt::Sprintf("the agent answered with code %s (%s)", f.code, f.message);
    case callOutcome::notSent:
      return fmt::Sprintf("the node could not be reached (%v)", f.err);
    case callOutcome::unknown:
      break;
  }
  return fmt::Sprintf("no answer came (%v)", f.err);
}

// What the run knows of the node.
enum class nodeHolds {
  untouched,           // nothing of this run reached the node
  ownFile,             // this run's file, applied and checked on the lock held since
  ownFileMaybe,        // this run's file may be applied, now or later: a push's answer never came
  ownFileReplaceable,  // this run's file was applied, but the lock was lost since: another run may have pushed
  recordedFile,        // the file the manager records, given on the lock held since
  recordedFileMaybe,   // the file the manager records was given, but the lock was lost around that push
};

// What the run knows of its record.
enum class recordState {
  notRecorded,
  commitSent,  // the transaction's body succeeded: its COMMIT went out, the answer decides
  unknown,     // a COMMIT went out and its answer was lost with the connection; no look since
  recorded,
};

// What a look found.
enum class lookFound {
  recorded,  // this run's task records
  asRead,    // the rows as the run read them: the node must hold this run's file
  changed,   // another run recorded meanwhile: the node must hold what the manager records
};

class updateRun {
 public:
  // `lock` holds the instance's lock and served the run's reads.
  updateRun(const std::string& instanceId, const model::Instance& instance, const db::Orm& lock,
            const std::vector<readBasis>& basis, std::vector<ConfUpdateStruct>& updates)
      : instanceId_(instanceId), instance_(instance), lock_(lock), basis_(basis), updates_(updates) {}

  Error Run(const std::string& restart) {
    Error err = runAll(restart);
    // A stop signal from here on finds the run's end said.
    if (err && node_ != nodeHolds::untouched) conf::GuardStopSignals(std::nullopt, err.Text());
    return err;
  }

 private:
  Error runAll(const std::string& restart) {
    Error err = db::StartTx([&] { return turn(); }, [&](const db::Orm& tx) { return record(tx, restart); });
    if (end_) return *end_;
    if (!err) {
      record_ = recordState::recorded;
      return {};
    }
    answerCommit();
    if (int sig = conf::StopSignal()) return endText(interrupted(sig));
    if (record_ == recordState::unknown || node_ == nodeHolds::ownFileReplaceable ||
        node_ == nodeHolds::recordedFileMaybe) {
      if (lastTurn()) return {};
    }
    return endText(err);
  }

  // Steps 1 to 3 of a turn (the runner's handle): the handle to record on,
  // word that the run is complete, or the turn's failure. An end decided
  // here (end_) stops the runner.
  Result<db::TxAttempt> turn() {
    answerCommit();
    if (Error err = stopIfInterrupted()) return err;
    if (node_ != nodeHolds::untouched) guard(std::nullopt, record_);
    // 1. Lock.
    if (lock_.DedicatedLost()) {
      if (node_ == nodeHolds::untouched) {
        logging::Warnf(
            "the database connection of the update of instance [%s] was lost before its push: taking the lock "
            "again",
            instanceId_);
      } else {
        logging::Warnf("the database connection of the update of instance [%s] was lost: taking the lock again",
                       instanceId_);
      }
      if (Error err = relock()) return err;
    }
    // 2. Look.
    if (!lookedOnLock_) {
      Result<lookFound> found = look();
      if (!found.ok()) return found.err;
      if (found.value == lookFound::recorded) {
        logging::Infof("the update of instance [%s] was recorded by an attempt whose answer was lost", instanceId_);
        return db::TxAttempt::Committed();
      }
      if (found.value == lookFound::changed) target_ = lookFound::changed;
    }
    if (target_ == lookFound::changed && node_ == nodeHolds::untouched) return stop(endText({}));
    // 3. Push.
    if (!pushedOnLock_) {
      if (Error err = lock_.Ping()) return err;
      if (Error err = push()) return err;
      if (Error err = lock_.Ping()) return err;
      pushedOnLock_ = true;
    }
    if (target_ == lookFound::changed) return stop(endText({}));
    if (Error err = stopIfInterrupted()) return err;
    // 4. Record: the runner's transaction on this lock.
    return db::TxAttempt{lock_};
  }

  // Step 4, the transaction's body.
  Error record(const db::Orm& tx, const std::string& restart) {
    guard(std::nullopt, recordState::unknown);
    Error err = saveConfUpdates(tx, updates_, restart, [&](const model::TaskRecord& r) -> Error {
      if (Error e = stopIfInterrupted()) return e;
      guard(grpc_util::InstanceOperateContext().deadline, recordState::unknown);
      Error e = agent::StopInstance(r, conf::ShutdownTimeout);
      if (!e) {
        stopped_ = true;
      } else if (pushOutcome(e).outcome == callOutcome::unknown) {
        maybeStopped_ = true;
      }
      return e;
    });
    if (!err) record_ = recordState::commitSent;
    return err;
  }

  // The answer to a COMMIT that went out: none when the lock is gone with
  // the connection, else the COMMIT failed on a live connection and rolled
  // back. A lost lock also means another run may have pushed since.
  void answerCommit() {
    const bool lost = lock_.DedicatedLost();
    if (record_ == recordState::commitSent) record_ = lost ? recordState::unknown : recordState::notRecorded;
    if (!lost) return;
    if (node_ == nodeHolds::ownFile) node_ = nodeHolds::ownFileReplaceable;
    if (node_ == nodeHolds::recordedFile) node_ = nodeHolds::recordedFileMaybe;
  }

  Error relock() {
    Result<db::Orm> renewed = lockInstance(instanceId_);
    if (!renewed.ok()) return renewed.err;
    lock_ = renewed.value;
    lookedOnLock_ = false;
    pushedOnLock_ = false;
    return {};
  }

  // Step 2 on the lock. A completed look settles an unknown record.
  Result<lookFound> look() {
    std::vector<std::string> ids;
    for (const ConfUpdateStruct& u : updates_) ids.push_back(u.TaskRecord.ID);
    Result<db::Rows> found = lock_.Raw(R"(SELECT count(*) FROM "task_records" WHERE "id" = ANY(?))", ids);
    if (!found.ok()) return found.err;
    int64_t n = 0;
    if (Error err = found.value.Scan(0, 0, n)) return err;
    // One transaction saves them all: all or none are there.
    if (n == static_cast<int64_t>(ids.size())) {
      lookedOnLock_ = true;
      record_ = recordState::recorded;
      return lookFound::recorded;
    }
    auto rows = dao::cluster::GetConfsByInstanceId(lock_, instanceId_);
    if (!rows.ok()) return rows.err;
    auto last = dao::deploy::GetLastSuccessRecord(lock_, instanceId_, "");
    if (!last.ok()) return last.err;
    bool asRead = true;
    for (const readBasis& b : basis_) {
      const model::InstanceConf* now = rowWithId(rows.value, b.row.ID);
      asRead = asRead && now != nullptr && db::ToJson(*now) == db::ToJson(b.row) && last.value.ID == b.copiedRecordId;
    }
    lookedOnLock_ = true;
    record_ = recordState::notRecorded;
    recordedRows_ = std::move(rows.value);
    return asRead ? lookFound::asRead : lookFound::changed;
  }

  // Step 3: pushes what the node must hold (this run's file, or the one
  // the manager records); a failure ends the run.
  Error push() { return pushRows(target_ == lookFound::changed); }

  Error pushRows(bool recordedFiles) {
    const nodeHolds before = node_;
    const nodeHolds maybe = recordedFiles ? nodeHolds::recordedFileMaybe : nodeHolds::ownFileMaybe;
    for (size_t i = 0; i < basis_.size(); ++i) {
      if (Error err = stopIfInterrupted()) return err;
      const model::InstanceConf* row = &updates_[i].InstanceConf;
      if (recordedFiles) row = rowWithId(recordedRows_, basis_[i].row.ID);
      if (row == nullptr) {
        return stop(logging::Errorf(
            "the configuration row [%s] of instance [%s] is gone: nothing of this run was recorded and the node was "
            "not given the file the manager records",
            basis_[i].row.ID, instanceId_));
      }
      guard(grpc_util::InstanceOperateContext().deadline, record_, maybe);
      Error err = agent::CallUpdateInstanceConf(instance_, *row);
      if (!err) {
        node_ = recordedFiles ? nodeHolds::recordedFile : nodeHolds::ownFile;
        continue;
      }
      failed_ = pushFailure{pushOutcome(err), basis_[i].row.ID, i > 0, before, recordedFiles};
      if (failed_->call.outcome == callOutcome::unknown && i == 0 && before == nodeHolds::untouched) node_ = maybe;
      if (before != nodeHolds::untouched && i == 0) {
        // A push again: the node holds what it held, or this push's file.
        node_ = recordedFiles ? nodeHolds::recordedFileMaybe : nodeHolds::ownFileReplaceable;
      }
      return stop(endText(err));
    }
    return {};
  }

  // The last turn of a run whose attempts were used up with its record
  // unknown or the node possibly holding another file than the manager
  // records: without a record, take the lock (one try), look, and give the
  // node the file the manager records. True when the look found the run
  // recorded.
  bool lastTurn() {
    if (lock_.DedicatedLost()) {
      logging::Warnf(
          "the database connection of the update of instance [%s] was lost: taking the lock again to give the node "
          "the file the manager records",
          instanceId_);
      if ((lastTurnErr_ = relock())) return false;
    }
    Result<lookFound> found = look();
    if (!found.ok()) {
      lastTurnErr_ = found.err;
      return false;
    }
    if (found.value == lookFound::recorded) {
      logging::Infof("the update of instance [%s] was recorded by an attempt whose answer was lost", instanceId_);
      return true;
    }
    if ((lastTurnErr_ = lock_.Ping())) return false;
    const nodeHolds before = node_;
    if (Error err = pushRows(true)) {
      const int sig = conf::StopSignal();
      lastTurnErr_ = sig != 0 ? interrupted(sig) : failed_ ? NewError(describe(failed_->call)) : err;
      end_.reset();
      failed_.reset();
      if (before == nodeHolds::ownFileReplaceable || before == nodeHolds::ownFileMaybe) node_ = before;
      return false;
    }
    if ((lastTurnErr_ = lock_.Ping())) {
      node_ = nodeHolds::recordedFileMaybe;
      return false;
    }
    gaveRecordedLast_ = true;
    return false;
  }

  // The run's end in words, from what it knows of the node and of its
  // record; `tail` is the error that ended it (none when the text says all).
  Error endText(const Error& tail) const {
    const std::string id = instanceId_;
    const char* file = common::QengineConf;
    const std::string stopNote = stopped_        ? "; the instance was stopped"
                                 : maybeStopped_ ? "; the instance may have been stopped"
                                                 : "";
    const std::string end = tail ? fmt::Sprintf(": %v", tail) : std::string();
    if (record_ == recordState::unknown || record_ == recordState::commitSent) {
      return logging::Errorf(
          "the update of instance [%s] may have been recorded: the answer to its COMMIT was lost and no look at "
          "the database since could tell; this run last gave the node its new %s%s; see the instance's newest task "
          "record before running the update again%s",
          id, file, stopNote, end);
    }
    if (failed_) {
      const pushFailure& f = *failed_;
      const std::string how = describe(f.call);
      if (f.recordedFiles) {
        return logging::Errorf(
            "the database connection of this run was lost after its push and another update of instance [%s] "
            "completed meanwhile; nothing of this run was recorded, and pushing that update's %s to the node again "
            "failed (%s): the node may hold this run's file while the manager records the other run's; run the "
            "update again to set both",
            id, file, how);
      }
      if (f.before != nodeHolds::untouched) {
        return logging::Errorf(
            "pushing the new %s of instance [%s] to the node again, after this run's database connection was lost, "
            "failed (%s): nothing of this run was recorded, and the node may hold this run's file or another run's "
            "while the manager records neither; run the update again",
            file, id, how);
      }
      if (f.laterRow) {
        return logging::Errorf(
            "the node holds the new %s of instance [%s] from this run's first push, but nothing of this run was "
            "recorded: its push for row [%s] failed: %s; run the update again",
            file, id, f.rowId, how);
      }
      if (f.call.outcome == callOutcome::unknown) {
        return logging::Errorf(
            "nothing of this run was recorded, and the node may hold (or may still come to hold) the new %s of "
            "instance [%s]: the push was sent and %s; run the update again",
            file, id, how);
      }
      return logging::Errorf(
          "pushing the new %s of instance [%s] to the node failed: %s; nothing of this run was recorded and the node "
          "kept its file",
          file, id, how);
    }
    switch (node_) {
      case nodeHolds::untouched:
        if (target_ == lookFound::changed) {
          return logging::Errorf(
              "the database connection of this run was lost before its push and another update of instance [%s] "
              "completed meanwhile: nothing was pushed and nothing of this run was recorded",
              id);
        }
        return logging::Errorf(
            "nothing was pushed to the node for instance [%s] and nothing of this run was recorded%s", id, end);
      case nodeHolds::ownFile:
        return logging::Errorf(
            "the node holds the new %s of instance [%s] but nothing of this run was recorded%s; "
            "run the update again%s",
            file, id, stopNote, end);
      case nodeHolds::ownFileMaybe:
        return logging::Errorf(
            "nothing of this run was recorded, and the node may hold (or may still come to hold) the new %s of "
            "instance [%s]%s; run the update again%s",
            file, id, stopNote, end);
      case nodeHolds::recordedFile:
        if (gaveRecordedLast_) {
          return logging::Errorf(
              "nothing of this run was recorded and its database connection was lost after its push; the node was "
              "given the %s that the manager records for instance [%s] again, so both hold the same file%s; run the "
              "update again%s",
              file, id, stopNote, end);
        }
        return logging::Errorf(
            "the database connection of this run was lost after its push and another update of instance [%s] "
            "completed meanwhile: the node was given that update's %s again; nothing of this run was recorded",
            id, file);
      case nodeHolds::ownFileReplaceable:
      case nodeHolds::recordedFileMaybe:
        break;
    }
    const std::string why = lastTurnErr_ ? fmt::Sprintf(" (giving the node that file failed: %v)", lastTurnErr_) : "";
    return logging::Errorf(
        "the node and the manager may differ for instance [%s]: the node may hold this run's new %s or another "
        "run's, while the manager records the %s it recorded before this run or another run's; nothing of this run "
        "was recorded%s%s; run the update again to set both%s",
        id, file, file, stopNote, why, end);
  }

  // ---- interrupts ----

  // The tail of a run that a stop signal ended.
  static Error interrupted(int sig) {
    return fmt::Errorf("interrupted by %s", sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal");
  }

  // After a stop signal no new step starts: the run ends with what it knows.
  Error stopIfInterrupted() {
    const int sig = conf::StopSignal();
    if (sig == 0) return {};
    answerCommit();
    return stop(endText(interrupted(sig)));
  }

  // The text a second stop signal prints: what the run knows if it quits in
  // the middle of the step it starts now (a push in flight may land; a
  // transaction in flight may commit).
  void guard(std::optional<std::chrono::system_clock::time_point> deadline, recordState ifQuit,
             std::optional<nodeHolds> nodeIfQuit = std::nullopt) {
    updateRun copy = *this;
    copy.record_ = ifQuit;
    if (nodeIfQuit && copy.node_ == nodeHolds::untouched) copy.node_ = *nodeIfQuit;
    if (nodeIfQuit && copy.node_ == nodeHolds::ownFile) copy.node_ = nodeHolds::ownFileReplaceable;
    if (nodeIfQuit && copy.node_ == nodeHolds::recordedFile) copy.node_ = nodeHolds::recordedFileMaybe;
    copy.failed_.reset();
    conf::GuardStopSignals(deadline, copy.endText(fmt::Errorf("interrupted twice: quit without waiting")).Text());
  }

  // Ends the run with `err`: the runner stops at once.
  Error stop(Error err) {
    end_ = err;
    return Error(std::make_shared<retry::unrecoverableError>(std::move(err)));
  }

  // A push that failed.
  struct pushFailure {
    callFailure call;
    std::string rowId;
    bool laterRow = false;                    // an earlier row's push of this turn was applied
    nodeHolds before = nodeHolds::untouched;  // what the node held before this turn's pushes
    bool recordedFiles = false;               // the push gave the node the file the manager records
  };

  const std::string& instanceId_;
  const model::Instance& instance_;
  db::Orm lock_;  // the connection that holds the lock, or held it
  const std::vector<readBasis>& basis_;
  std::vector<ConfUpdateStruct>& updates_;

  // What the run knows.
  nodeHolds node_ = nodeHolds::untouched;
  recordState record_ = recordState::notRecorded;
  // Of the current lock.
  bool lookedOnLock_ = true;   // a look completed on lock_ (the reads were the first)
  bool pushedOnLock_ = false;  // what the node must hold was pushed and checked on lock_
  // Of the last look.
  lookFound target_ = lookFound::asRead;
  std::vector<model::InstanceConf> recordedRows_;  // the rows as the last look found them
  // How it ended.
  std::optional<pushFailure> failed_;
  bool stopped_ = false;           // a stop request was answered with success
  bool maybeStopped_ = false;      // a stop request's answer never came
  bool gaveRecordedLast_ = false;  // the last turn gave the node the file the manager records
  Error lastTurnErr_;              // why the last turn could not
  std::optional<Error> end_;       // the run's end, when a turn decided it
};

}  // namespace

Error UpdateQengineConf(const std::string& instanceId, const std::string& filePath, const std::string& restart) {
  // The file is read, bounded and checked before the lock: nothing it does
  // can hold the lock, and a file that cannot be sent is refused before
  // anything else.
  Result<std::string> content = ReadConfFile(filePath);
  if (!content.ok()) return content.err;
  if (Error err = checkTextContent(filePath, content.value)) return err;

  // Two runs for one instance must not interleave: the node would keep the
  // last push while the manager records another run's content. The lock
  // lives on the session's connection, which closes when `session` goes.
  Result<db::Orm> session = lockInstance(instanceId);
  if (!session.ok()) return session.err;
  const db::Orm h = session.value;
  // A read that failed because the connection went: say that nothing
  // happened yet, besides the read's own error.
  auto readFailed = [&](const Error& err) -> Error {
    if (!h.DedicatedLost()) return err;
    return logging::Errorf(
        "the database connection of the update of instance [%s] was lost during its reads: nothing was pushed and "
        "nothing of this run was recorded: %v",
        instanceId, err);
  };

  auto instance = dao::cluster::GetInstanceByInstanceId(h, instanceId);
  if (!instance.ok()) return readFailed(instance.err);
  auto rows = dao::cluster::GetConfsByInstanceId(h, instanceId);
  if (!rows.ok()) return readFailed(rows.err);

  // Everything that can fail without a peer is read and built before the
  // first push, so a failure leaves no node with a file the manager has no
  // record of.
  std::vector<ConfUpdateStruct> updates;
  std::vector<readBasis> basis;
  for (model::InstanceConf& row : rows.value) {
    if (row.Filename != common::QengineConf) continue;
    logging::Infof("update conf [%v] for [%v]", row.Filename, row.InstanceId);
    readBasis& b = basis.emplace_back();
    b.row = row;
    row.Content = content.value;
    auto built = buildFrom(row, h, b.copiedRecordId);
    if (!built.ok()) return readFailed(built.err);
    updates.push_back(std::move(built.value));
  }
  if (updates.empty()) return {};

  updateRun run(instanceId, instance.value, h, basis, updates);
  return run.Run(restart);
}

}  // namespace tunvex::commands
