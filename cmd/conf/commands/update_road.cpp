#include "cmd/conf/commands/update_road.h"

#include <fcntl.h>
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

// What the rows of the instance show after the lock was taken again.
enum class seenState {
  asRead,    // what the run read: nobody changed them meanwhile
  recorded,  // what this run saved: its own COMMIT went through
  changed,   // another run (or anyone else) changed them meanwhile
};

struct seenRows {
  seenState state = seenState::asRead;
  std::vector<model::InstanceConf> rows;  // the instance's rows now
};

// Compares, on h, the rows to update and the instance's last successful
// task record with what the run read (`basis`) and with what it saves
// (`updates`, whose records are saved as they stand: their ids and the
// rows' stamps are fixed before the transaction commits).
Result<seenRows> lookAtRows(const db::Orm& h, const std::string& instanceId, const std::vector<readBasis>& basis,
                            const std::vector<ConfUpdateStruct>& updates) {
  seenRows seen;
  auto rows = dao::cluster::GetConfsByInstanceId(h, instanceId);
  if (!rows.ok()) return rows.err;
  seen.rows = std::move(rows.value);
  auto last = dao::deploy::GetLastSuccessRecord(h, instanceId, "");
  if (!last.ok()) return last.err;
  auto rowNow = [&](const std::string& id) -> const model::InstanceConf* {
    auto it =
        std::find_if(seen.rows.begin(), seen.rows.end(), [&](const model::InstanceConf& r) { return r.ID == id; });
    return it == seen.rows.end() ? nullptr : &*it;
  };
  bool asRead = true;
  for (const readBasis& b : basis) {
    const model::InstanceConf* now = rowNow(b.row.ID);
    asRead = asRead && now != nullptr && db::ToJson(*now) == db::ToJson(b.row) && last.value.ID == b.copiedRecordId;
  }
  if (asRead) return seen;
  const bool ownRecord = std::any_of(updates.begin(), updates.end(),
                                     [&](const ConfUpdateStruct& u) { return u.TaskRecord.ID == last.value.ID; });
  bool saved = ownRecord;
  for (const ConfUpdateStruct& u : updates) {
    const model::InstanceConf* now = rowNow(u.InstanceConf.ID);
    saved = saved && now != nullptr && db::ToJson(*now) == db::ToJson(u.InstanceConf);
  }
  seen.state = saved ? seenState::recorded : seenState::changed;
  return seen;
}

// Another run completed while this one had lost its lock after its push:
// the node got both files, in an order nobody can tell, while the manager
// records the other run's. With the lock held again (on the connection that
// read `seen`), the node is given what the manager records. Returns the
// run's final error, unrecoverable so the transaction is not tried again.
Error handBackRecorded(const std::string& instanceId, const model::Instance& instance,
                       const std::vector<readBasis>& basis, const seenRows& seen) {
  Error pushErr;
  for (const readBasis& b : basis) {
    auto now = std::find_if(seen.rows.begin(), seen.rows.end(),
                            [&](const model::InstanceConf& r) { return r.ID == b.row.ID; });
    if (now == seen.rows.end()) {
      pushErr = fmt::Errorf("configuration row [%s] is gone", b.row.ID);
    } else {
      pushErr = agent::CallUpdateInstanceConf(instance, *now);
    }
    if (pushErr) break;
  }
  Error err;
  if (pushErr) {
    err = logging::Errorf(
        "the database connection of this run was lost after its push and another update of instance [%s] "
        "completed meanwhile; nothing of this run was recorded, and pushing that update's %s to the node again "
        "failed (%v): the node may hold this run's file while the manager records the other run's; run the "
        "update again to set both",
        instanceId, common::QengineConf, pushErr);
  } else {
    err = logging::Errorf(
        "the database connection of this run was lost after its push and another update of instance [%s] "
        "completed meanwhile: the node was given that update's %s again; nothing of this run was recorded",
        instanceId, common::QengineConf);
  }
  return Error(std::make_shared<retry::unrecoverableError>(err));
}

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::Errorf("read new conf file %s failed: %s", path, std::strerror(errno));
  std::string content;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return fmt::Errorf("read new conf file %s failed: %s", path, std::strerror(e));
    }
  }
  ::close(fd);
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

Error UpdateQengineConf(const std::string& instanceId, const std::string& filePath, const std::string& restart) {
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
  std::optional<std::string> content;
  for (model::InstanceConf& row : rows.value) {
    if (row.Filename != common::QengineConf) continue;
    logging::Infof("update conf [%v] for [%v]", row.Filename, row.InstanceId);
    if (!content) {
      auto read = ReadConfFile(filePath);
      if (!read.ok()) return read.err;
      if (Error err = checkTextContent(filePath, read.value)) return err;
      content = std::move(read.value);
    }
    readBasis& b = basis.emplace_back();
    b.row = row;
    row.Content = *content;
    auto built = buildFrom(row, h, b.copiedRecordId);
    if (!built.ok()) return built.err;
    updates.push_back(std::move(built.value));
  }
  if (updates.empty()) return {};

  // The lock must still be this run's when the node gets the file: a lost
  // connection took it along, and another run may have updated the
  // instance meanwhile. One round trip tells.
  db::Orm current = h;
  if (Error err = current.Ping()) {
    if (!current.DedicatedLost()) return err;
    logging::Warnf(
        "the database connection of the update of instance [%s] was lost before its push: taking the lock "
        "again",
        instanceId);
    Result<db::Orm> renewed = lockInstance(instanceId);
    if (!renewed.ok()) return renewed.err;
    current = renewed.value;
    auto seen = lookAtRows(current, instanceId, basis, updates);
    if (!seen.ok()) return seen.err;
    if (seen.value.state != seenState::asRead) {
      return logging::Errorf(
          "the database connection of this run was lost before its push and another update of instance [%s] "
          "completed meanwhile: nothing was pushed and nothing of this run was recorded",
          instanceId);
    }
  }

  for (const ConfUpdateStruct& u : updates) {
    if (Error err = agent::CallUpdateInstanceConf(instance.value, u.InstanceConf)) return err;
  }

  // A lost connection takes the lock with it, and a COMMIT whose answer was
  // lost may have gone through or not. The attempt after the loss runs on a
  // new connection that holds the lock again, after a look at the rows:
  // as read, the transaction runs; as this run saved them, the update is
  // complete; changed by another run, the node is given what the manager
  // records and nothing more happens. Each loss costs an attempt of the
  // runner.
  Error settled;  // the run's end, decided by a look at the rows
  auto relockAndLook = [&]() -> Result<seenState> {
    Result<db::Orm> renewed = lockInstance(instanceId);
    if (!renewed.ok()) return renewed.err;
    current = renewed.value;
    auto seen = lookAtRows(current, instanceId, basis, updates);
    if (!seen.ok()) return seen.err;
    if (seen.value.state == seenState::recorded) {
      logging::Infof("the update of instance [%s] was recorded by an attempt whose answer was lost", instanceId);
    } else if (seen.value.state == seenState::changed) {
      settled = handBackRecorded(instanceId, instance.value, basis, seen.value);
      return settled;
    }
    return seen.value.state;
  };
  auto attemptHandle = [&]() -> Result<db::TxAttempt> {
    if (current.DedicatedLost()) {
      auto seen = relockAndLook();
      if (!seen.ok()) return seen.err;
      if (seen.value == seenState::recorded) return db::TxAttempt::Committed();
    }
    return db::TxAttempt{current};
  };
  Error err = db::StartTx(attemptHandle, [&](const db::Orm& tx) { return saveConfUpdates(tx, updates, restart); });
  if (!err || settled) return settled;
  // The last attempt lost its connection with its COMMIT on the way: one
  // more look tells whether it went through.
  if (err == err_code::TxCommitFailed() && current.DedicatedLost()) {
    auto seen = relockAndLook();
    if (settled) return settled;
    if (seen.ok() && seen.value == seenState::recorded) return {};
  }
  return logging::Errorf(
      "the node holds the new %s of instance [%s] but nothing of this run was recorded; run the "
      "update again: %v",
      common::QengineConf, instanceId, err);
}

}  // namespace tunvex::commands
