#include "cmd/conf/commands/update_road.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

Error saveConfUpdates(const db::Orm& tx, std::vector<ConfUpdateStruct>& updates, const std::string& restart) {
  const bool stop = lower(restart) == "true";
  for (ConfUpdateStruct& u : updates) {
    if (Error err = tx.Save(u.InstanceConf)) return err;
    if (Error err = tx.Save(u.TaskRecord)) return err;
    if (Error err = tx.Save(u.TaskRecordConfs)) return err;
    if (stop) {
      if (Error err = agent::StopInstance(u.TaskRecord, conf::ShutdownTimeout)) return err;
    }
  }
  return {};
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
// whose answer was lost and no look since), and what it last gave the node.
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
// When the attempts are used up with the outcome unknown, one more turn
// without a record tries to look.

// The row of `rows` with the id, or null.
const model::InstanceConf* rowWithId(const std::vector<model::InstanceConf>& rows, const std::string& id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const model::InstanceConf& r) { return r.ID == id; });
  return it == rows.end() ? nullptr : &*it;
}

// What the run last gave the node.
enum class given {
  nothing,
  own,       // this run's new file
  recorded,  // the file the manager records after another run's update
};

class updateRun {
 public:
  // `lock` holds the instance's lock and served the run's reads.
  updateRun(const std::string& instanceId, const model::Instance& instance, const db::Orm& lock,
            const std::vector<readBasis>& basis, std::vector<ConfUpdateStruct>& updates)
      : instanceId_(instanceId), instance_(instance), lock_(lock), basis_(basis), updates_(updates) {}

  Error Run(const std::string& restart) {
    Error err = db::StartTx([&] { return turn(); },
                            [&](const db::Orm& tx) {
                              Error e = saveConfUpdates(tx, updates_, restart);
                              commitSent_ = !e;
                              return e;
                            });
    if (settled_) return *settled_;
    if (!err) return {};
    noteLoss();
    if (outcomeUnknown_) {
      // A look, not a fifth transaction.
      Result<db::TxAttempt> last = turn();
      if (settled_) return *settled_;
      if (last.ok() && last.value.committed) return {};
      if (last.ok()) outcomeUnknown_ = false;  // looked: not recorded, and this run's file pushed again
    }
    return finalError(err);
  }

 private:
  // Steps 1 to 3 of a turn: the handle to record on, word that the run is
  // complete, or the turn's failure. A settled end is unrecoverable.
  Result<db::TxAttempt> turn() {
    if (lock_.DedicatedLost()) {
      noteLoss();
      if (given_ == given::nothing) {
        logging::Warnf(
            "the database connection of the update of instance [%s] was lost before its push: taking the lock "
            "again",
            instanceId_);
      } else {
        logging::Warnf("the database connection of the update of instance [%s] was lost: taking the lock again",
                       instanceId_);
      }
      Result<db::Orm> renewed = lockInstance(instanceId_);
      if (!renewed.ok()) return renewed.err;
      lock_ = renewed.value;
      looked_ = false;
      pushChecked_ = false;
    }
    if (!looked_) {
      Result<bool> recorded = look();
      if (!recorded.ok()) return recorded.err;
      looked_ = true;
      outcomeUnknown_ = false;
      if (recorded.value) {
        logging::Infof("the update of instance [%s] was recorded by an attempt whose answer was lost", instanceId_);
        return db::TxAttempt::Committed();
      }
    }
    if (handBack_ && given_ == given::nothing) {
      return settle(logging::Errorf(
          "the database connection of this run was lost before its push and another update of instance [%s] "
          "completed meanwhile: nothing was pushed and nothing of this run was recorded",
          instanceId_));
    }
    if (!pushChecked_) {
      if (Error err = lock_.Ping()) return err;
      if (Error err = push()) return err;
      if (Error err = lock_.Ping()) return err;
      pushChecked_ = true;
    }
    if (handBack_) {
      return settle(logging::Errorf(
          "the database connection of this run was lost after its push and another update of instance [%s] "
          "completed meanwhile: the node was given that update's %s again; nothing of this run was recorded",
          instanceId_, common::QengineConf));
    }
    return db::TxAttempt{lock_};
  }

  // A lost lock: an attempt whose COMMIT went out may have been recorded,
  // and whatever this run gave the node may have been replaced since.
  void noteLoss() {
    if (!lock_.DedicatedLost()) return;
    if (commitSent_) outcomeUnknown_ = true;
    commitSent_ = false;
    if (given_ != given::nothing) lostSinceGiven_ = true;
  }

  // Step 2 on the lock: true when this run's records are committed;
  // otherwise decides what the node must hold.
  Result<bool> look() {
    std::vector<std::string> ids;
    for (const ConfUpdateStruct& u : updates_) ids.push_back(u.TaskRecord.ID);
    Result<db::Rows> found = lock_.Raw(R"(SELECT count(*) FROM "task_records" WHERE "id" = ANY(?))", ids);
    if (!found.ok()) return found.err;
    int64_t n = 0;
    if (Error err = found.value.Scan(0, 0, n)) return err;
    // One transaction saves them all: all or none are there.
    if (n == static_cast<int64_t>(ids.size())) return true;
    auto rows = dao::cluster::GetConfsByInstanceId(lock_, instanceId_);
    if (!rows.ok()) return rows.err;
    auto last = dao::deploy::GetLastSuccessRecord(lock_, instanceId_, "");
    if (!last.ok()) return last.err;
    bool asRead = true;
    for (const readBasis& b : basis_) {
      const model::InstanceConf* now = rowWithId(rows.value, b.row.ID);
      asRead = asRead && now != nullptr && db::ToJson(*now) == db::ToJson(b.row) && last.value.ID == b.copiedRecordId;
    }
    if (!asRead) {
      handBack_ = true;
      recordedRows_ = std::move(rows.value);
    }
    return false;
  }

  // Step 3's push of what the node must hold; a failure settles the run.
  Error push() {
    const bool again = given_ != given::nothing;
    Error pushErr;
    if (handBack_) {
      given_ = given::recorded;
      for (const readBasis& b : basis_) {
        const model::InstanceConf* now = rowWithId(recordedRows_, b.row.ID);
        pushErr = now == nullptr ? fmt::Errorf("configuration row [%s] is gone", b.row.ID)
                                 : agent::CallUpdateInstanceConf(instance_, *now);
        if (pushErr) break;
      }
    } else {
      given_ = given::own;
      for (const ConfUpdateStruct& u : updates_) {
        if ((pushErr = agent::CallUpdateInstanceConf(instance_, u.InstanceConf))) break;
      }
    }
    lostSinceGiven_ = false;
    if (!pushErr) return {};
    if (handBack_) {
      return settle(logging::Errorf(
          "the database connection of this run was lost after its push and another update of instance [%s] "
          "completed meanwhile; nothing of this run was recorded, and pushing that update's %s to the node again "
          "failed (%v): the node may hold this run's file while the manager records the other run's; run the "
          "update again to set both",
          instanceId_, common::QengineConf, pushErr));
    }
    if (!again) return settle(pushErr);  // the first push: its own error
    return settle(logging::Errorf(
        "pushing the new %s of instance [%s] to the node again, after this run's database connection was lost, "
        "failed (%v): nothing of this run was recorded, and the node may hold this run's file or another run's "
        "while the manager records neither; run the update again",
        common::QengineConf, instanceId_, pushErr));
  }

  // Ends the run with `err`: the runner stops at once.
  Error settle(Error err) {
    settled_ = err;
    return Error(std::make_shared<retry::unrecoverableError>(std::move(err)));
  }

  // The end of a run whose attempts were used up; `err` is the last
  // attempt's error.
  Error finalError(const Error& err) {
    if (outcomeUnknown_) {
      return logging::Errorf(
          "the update of instance [%s] may have been recorded: the answer to its COMMIT was lost and no look at "
          "the database since could tell; this run last gave the node its new %s; see the instance's newest task "
          "record before running the update again: %v",
          instanceId_, common::QengineConf, err);
    }
    switch (given_) {
      case given::nothing:
        return logging::Errorf(
            "nothing was pushed to the node for instance [%s] and nothing of this run was recorded: %v", instanceId_,
            err);
      case given::recorded:
        return logging::Errorf(
            "another update of instance [%s] completed while this run's database connection was lost; this run gave "
            "the node that update's %s again but lost the connection around that push too, so the node may hold "
            "another file than the manager records; nothing of this run was recorded; run the update again to set "
            "both: %v",
            instanceId_, common::QengineConf, err);
      case given::own:
        break;
    }
    if (lostSinceGiven_) {
      return logging::Errorf(
          "this run last gave the node the new %s of instance [%s], but nothing of this run was recorded and its "
          "database connection was lost since, so another run may have given the node its file meanwhile; run the "
          "update again: %v",
          common::QengineConf, instanceId_, err);
    }
    return logging::Errorf(
        "the node holds the new %s of instance [%s] but nothing of this run was recorded; run the update again: %v",
        common::QengineConf, instanceId_, err);
  }

  const std::string& instanceId_;
  const model::Instance& instance_;
  db::Orm lock_;  // the connection that holds the lock, or held it
  const std::vector<readBasis>& basis_;
  std::vector<ConfUpdateStruct>& updates_;

  bool looked_ = true;           // a look completed on lock_
  bool pushChecked_ = false;     // what the node must hold was pushed and checked on lock_
  bool handBack_ = false;        // another run changed the rows: the node must hold recordedRows_
  bool commitSent_ = false;      // the last attempt's body succeeded, so its COMMIT went out
  bool outcomeUnknown_ = false;  // a COMMIT went out and its answer was lost; no look since
  bool lostSinceGiven_ = false;  // the lock was lost after the last push
  given given_ = given::nothing;
  std::vector<model::InstanceConf> recordedRows_;
  std::optional<Error> settled_;  // the run's end, when a turn decided it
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

  auto instance = dao::cluster::GetInstanceByInstanceId(h, instanceId);
  if (!instance.ok()) return instance.err;
  auto rows = dao::cluster::GetConfsByInstanceId(h, instanceId);
  if (!rows.ok()) return rows.err;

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
    if (!built.ok()) return built.err;
    updates.push_back(std::move(built.value));
  }
  if (updates.empty()) return {};

  updateRun run(instanceId, instance.value, h, basis, updates);
  return run.Run(restart);
}

}  // namespace tunvex::commands
