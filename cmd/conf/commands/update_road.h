// The work of the command "update": push the new qengine.conf to the
// instance's node agent and record the change as a new deployment task
// record with copies of its per-file records, in one retried transaction,
// optionally followed by a stop request for the instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/db.h"
#include "pkg/db/orm.h"
#include "pkg/model/deploy.h"

namespace tunvex::commands {

// The records of one updated file.
struct ConfUpdateStruct {
  model::InstanceConf InstanceConf;
  model::TaskRecord TaskRecord;
  std::vector<model::TaskRecordConf> TaskRecordConfs;
};

// How long a run waits for another run's update of the same instance.
inline constexpr std::chrono::seconds kInstanceLockWait{60};

// The session advisory lock of one instance's updates: FNV-1a (64 bits) of
// a prefix and the instance id, so other users of advisory locks in the
// manager's database are unlikely to meet it.
int64_t InstanceLockKey(const std::string& instanceId);

// The whole update: reads the new file (ReadConfFile, then checked to be
// valid UTF-8 without NUL bytes) before anything else, then the instance and
// its configuration rows; builds the records of each common::QengineConf
// row, and only then pushes the files and saves everything in one
// transaction (stopping the instance after each file's saves when restart,
// lower-cased, is "true").
//
// Runs for one instance are serialised: after reading the file the run
// takes a database advisory lock keyed by the instance id, on a connection
// of its own, before its database reads, and holds it until its transaction
// has ended; its reads and its transaction run on that connection. A run
// that cannot get the lock within kInstanceLockWait fails before it reads
// anything from the database.
//
// The lock is checked by a round trip before each push and after its
// answer; the run records only on the lock its push was checked on, after a
// look at the rows. When the connection, and with it the lock, is lost, the
// next attempt of the transaction runner takes the lock again on a new
// connection and looks: this run's records there (its COMMIT went through
// but the answer was lost), the run is complete; the rows as read, it
// pushes its file again and records; the rows changed by another run, the
// node is given what the manager now records and the run fails. A run ends
// with status 0 only when node and manager were given the same file under
// one unbroken lock; every other end says whether the update was recorded
// (or may have been) and what this run last gave the node. The rule and the
// loop are written out in update_road.cpp.
Error UpdateQengineConf(const std::string& instanceId, const std::string& filePath, const std::string& restart);

// The records of one row whose Content already holds the new content: a copy
// of the instance's last successful task record with a new id, "UPGRADE" and
// "content_change", and copies of its per-file records (which must exist).
// The reads run on h.
Result<ConfUpdateStruct> buildConfUpdateStruct(const model::InstanceConf& row, const db::Orm& h = db::DB.DB);

// The node agent's limit on the size of a request message (its gRPC
// default, 4 MiB).
inline constexpr size_t kAgentMessageLimit = size_t{4} << 20;
// The largest new file the update sends: the agent's limit less 4 KiB kept
// for the push request's other fields (operation, module, the instance id of
// at most 255 characters, the file name and the fields' tags and lengths
// take at most 1055 bytes), so 4,190,208 bytes.
inline constexpr size_t kMaxConfFileSize = kAgentMessageLimit - (size_t{4} << 10);

// The new file's content, read once through one descriptor opened without
// blocking: anything but a regular file is refused, as is a file larger than
// kMaxConfFileSize (of which no more is read) or an empty one. The reason of
// a failed call is that of the call.
Result<std::string> ReadConfFile(const std::string& path);

// What a failed call to the node (a push or a stop) says about what the
// node did.
enum class callOutcome {
  refused,  // the node answered with a code: it did not carry the request out
  unknown,  // the request may have reached the node, and no answer says what it did
  notSent,  // no connection: nothing reached the node
};

struct callFailure {
  callOutcome outcome = callOutcome::unknown;
  std::string code;     // the node's code, when it answered with one
  std::string message;  // the node's message with that code
  Error err;            // the call's error
};

// What the error of a push or a stop says of the node (agent::OutcomeOf),
// with the agent's code and message when it answered with one: the number
// of a reply's code, or the name of the call's gRPC status code.
callFailure pushOutcome(const Error& err);

// Makes the stop request of one new task record (agent::StopInstance when
// none is given).
using StopFunc = std::function<Error(const model::TaskRecord& record)>;

// The transaction body: saves each file's records and stops the instance
// when asked.
Error saveConfUpdates(const db::Orm& tx, std::vector<ConfUpdateStruct>& updates, const std::string& restart,
                      const StopFunc& stop = {});

}  // namespace tunvex::commands
