// The rolling file writer: appends records to one current log file and,
// when the file has reached a size limit or a new period of a date pattern
// has begun, renames it to a roll (app.log.1, app.log.2024-05-06, or with
// the roll part in front) and starts a new current file. After each roll the
// retention rule keeps at most `maxRolls` rolls: older ones are removed, or
// archived one per file (exploded: old/app.log.3_2024-05-06-13-05-09.gz) or
// all into one archive (log.zip, log.tar.gz).
//
//   auto w = NewRollingFileWriterSize("logs/app.log", rollingArchiveType::gzip, "old",
//                                     10 << 20, 5, rollingNameMode::postfix, true);
//   auto n = w.value->Write(line);  // rolls first when due
//   tunvex::Error err = w.value->Close();
//
// Safety rules the writer keeps:
// - Only its own rolls and archives (names it makes) are counted and
//   removed; other files in its folders are never touched. A roll or archive
//   name that is already taken gets a ".N" suffix instead of replacing the
//   file there (app.log.12.1, app.log.2024-05-06.10.1); suffixed rolls are
//   rolls like the others, counted, archived and removed in their turn.
// - A date pattern that cannot tell every period apart (the hour or the day
//   of the month alone) names the rolls of later days alike: such rolls
//   take the next suffix number, which orders them after the earlier ones,
//   and the pattern is reported once, at the writer's first roll.
// - A roll happens only when the current file exists and is not empty;
//   after a failed open or roll the next Write tries again.
// - One archive for all rolls takes the oldest rolls beyond `maxRolls`,
//   entries named by the roll's base name, and removes those rolls after
//   the new archive is in place. An archive that cannot be read (cut short,
//   no archive at all) is renamed aside ("log.tar.gz.damaged", then
//   ".damaged.1", ...), reported once, and a new archive started.
// - Archiving that fails never lets the rolls grow past `maxRolls`: the
//   oldest rolls beyond it are removed unarchived (and reported).
// - Temporary archives are private (0600) files in ".vexlog_tmp" inside the
//   archive's folder; folders are created 0755, the current file with
//   logFileMode (0664), less the umask.
// - The current file is opened as openLogFile does (never through a link at
//   its path, never blocking, a regular file only), rolls and archives are
//   read the same way, and the log and archive folders must pass
//   checkLogFolder. Each record is written whole or not at all
//   (appendRecord: a full disk never leaves a partial record).
// Archiving and clean-up errors never fail a Write: they are reported as
// internal errors and the rolls stay for the next roll.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/archive/archive.h"
#include "pkg/logging/archive/file.h"
#include "pkg/logging/timelayout.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging {

enum class rollingType : uint8_t { size = 0, date = 1 };
enum class rollingArchiveType : uint8_t { none = 0, zip = 1, gzip = 2 };
enum class rollingNameMode : uint8_t { postfix = 0, prefix = 1 };

// The names the configuration uses ("size", "date"; "none", "zip", "gzip";
// "postfix", "prefix").
const std::map<rollingType, std::string>& rollingTypesStringRepresentation();
const std::map<rollingArchiveType, std::string>& rollingArchiveTypesStringRepresentation();
const std::map<rollingNameMode, std::string>& rollingNameModesStringRepresentation();

// The archive folder of exploded archiving when no archive path is given.
inline constexpr std::string_view rollingArchiveDefaultExplodedName = "old";

// How one archive type writes and reads its files.
struct compressionType {
  std::string extension;       // ".zip", ".gz"
  bool handleMultipleEntries;  // one file can hold several rolls
  // A writer over file: zip; gzip alone when exploded, else tar inside gzip
  // (closing the tar writer ends the gzip stream too).
  std::function<std::unique_ptr<archive::WriteCloser>(archive::File& file, bool exploded)> archiver;
  // A reader of an existing archive file: zip; for gzip a tar reader inside
  // the gzip stream when the content is tar, else the gzip stream as one
  // entry named after the file. Closing it does not close the file.
  std::function<Result<std::unique_ptr<archive::ReadCloser>>(archive::File& file)> unarchiver;
};

// zip and gzip (none has no entry).
const std::map<rollingArchiveType, compressionType>& compressionTypes();

// The archive path when none is configured for a non-exploded archive:
// "log" + extension when the type holds several entries or exploded is set,
// else "log.tar" + extension. Fails with "cannot get default filename for
// archive type = %v" for a type without compression.
Result<std::string> rollingArchiveTypeDefaultName(rollingArchiveType archiveType, bool exploded);

// The regular files of dirPath (no folders, links, pipes, sockets or
// devices), as names (pathIsName) or as absolute paths; pathFilter, when
// given, decides on that text. A folder that cannot be opened gives a
// cannotOpenFileError "Cannot open file: Cannot open directory <dirPath>".
Result<std::vector<std::string>> getDirFilePaths(const std::string& dirPath,
                                                 const std::function<bool(const std::string&)>& pathFilter,
                                                 bool pathIsName);

// Removes a file; a missing file counts as removed.
tunvex::Error tryRemoveFile(const std::string& filePath);

using Clock = std::function<TimePoint()>;

// The state and behaviour both kinds share; a kind supplies the roller
// operations. Write and Close may be called from any thread.
class rollingFileWriter : public Writer {
 public:
  ~rollingFileWriter() override;
  rollingFileWriter(const rollingFileWriter&) = delete;
  rollingFileWriter& operator=(const rollingFileWriter&) = delete;

  // Rolls first when a roll is due, opens the current file when none is
  // open, then appends bytes. A roll that fails is reported as an internal
  // error and the record goes to the current file all the same (the next
  // Write tries to roll again); a failed open returns its error with count
  // 0 and writes nothing. A current file that was removed, or replaced by
  // another file at its path, is opened (created) anew, as the plain file
  // writer does (fileWriter): Write looks before every record, writeAt once
  // per fileWriterRemovalCheck of the records' stamps, and both at once
  // when a write fails (the record then goes whole into the new file).
  Result<size_t> Write(std::string_view bytes) override;
  Result<size_t> writeAt(std::string_view bytes, TimePoint when) override;
  // Closes the current file, if one is open; a later Write opens it again.
  tunvex::Error Close() override;
  // The writer's settings, for diagnostics.
  std::string String() const override = 0;

  // The clock that decides periods and stamps archive names (local time);
  // the system clock unless replaced.
  void SetClock(Clock now);

 protected:
  rollingFileWriter(const std::string& fpath, logging::rollingType rtype, rollingArchiveType atype, std::string apath,
                    int64_t maxr, rollingNameMode namemode, bool archiveExploded, bool fullName);

  // ---- roller operations of a kind ----
  virtual std::string getCurrentFileName() = 0;
  // The roll part of the next roll, given the roll parts (without their
  // ".N" suffixes) of the rolls found, oldest first.
  virtual std::string getNewHistoryRollFileName(const std::vector<std::string>& otherLogFiles) = 0;
  virtual bool isFileRollNameValid(std::string_view rname) = 0;
  virtual bool needsToRoll() = 0;
  virtual Result<std::vector<std::string>> sortFileRollNamesAsc(std::vector<std::string> fs) = 0;
  // A roll was due but the current file was missing or empty.
  virtual void rollSkipped() {}
  // True when roll parts repeat from period to period: the ".N" suffixes
  // then order the rolls first, the roll parts second.
  virtual bool suffixOrdersFirst() { return false; }

  TimePoint now() const { return clock_(); }
  // The roll name of a roll part in the writer's name mode.
  std::string rollFileName(std::string_view rollPart) const;
  // The path of a file in the log folder.
  std::string rollPath(std::string_view name) const;
  // The roll part of a roll name ("" when the name is none of this writer's).
  std::string rollPartOf(std::string_view name) const;
  // A roll part split into the part proper and its ".N" suffix (0 when it
  // has none); nothing when it is no roll part of this writer.
  struct rollPart {
    std::string base;
    int64_t suffix;
  };
  std::optional<rollPart> splitRollPart(std::string_view part);
  tunvex::Error closeCurrentFile();

  std::string fileName;        // base name of the log file
  std::string currentDirPath;  // folder of the log file, "." when none is given
  std::unique_ptr<archive::File> currentFile;
  std::string currentName;  // name of the current file in currentDirPath
  int64_t currentFileSize = 0;
  bool torn_ = false;  // the current file ends in a partial record
  logging::rollingType rollingType;
  rollingArchiveType archiveType;
  std::string archivePath;
  bool archiveExploded;
  bool fullName;
  int64_t maxRolls;
  rollingNameMode nameMode;
  std::mutex rollLock;

 private:
  Result<size_t> writeLocked(std::string_view bytes);  // with rollLock held
  // Closes the current file when it was removed or replaced; true then.
  bool dropGone();
  bool rollDue();
  tunvex::Error roll();
  tunvex::Error createFileAndFolderIfNeeded();
  struct rollEntry {
    std::string name;
    rollPart part;
  };
  // The rolls in the log folder, oldest first.
  Result<std::vector<rollEntry>> getSortedLogHistory();
  // The suffix number that the next roll of roll part base starts from.
  Result<int64_t> nextSuffix(const std::vector<rollEntry>& history, const std::string& base);
  void deleteOldRolls(const std::vector<std::string>& history);
  tunvex::Error archiveExplodedLogs(const std::string& logFilename, const compressionType& ct);
  // damaged: the error came from reading the archive so far.
  tunvex::Error archiveUnexplodedLogs(const compressionType& ct, size_t rollsToAdd,
                                      const std::vector<std::string>& history, bool& damaged);
  // Archives the oldest rolls beyond the limit into the one archive; a
  // damaged archive is renamed aside (reported) and a new one started.
  void archiveIntoOne(const compressionType& ct, size_t rollsToAdd, const std::vector<std::string>& history);
  tunvex::Error cleanOldGzFiles(const std::string& folder, int64_t keepCount, const std::string& extension);
  struct archiveStamp {
    UnixTime time;
    int suffix;
  };
  // The time stamp of an archive this writer made, from its name.
  std::optional<archiveStamp> ownArchiveStamp(std::string_view name, std::string_view extension);

  Clock clock_;
  TimePoint lastCheck_{};  // stamp of the last look for a removed file (or open)
};

class rollingFileWriterSize final : public rollingFileWriter {
 public:
  rollingFileWriterSize(const std::string& fpath, rollingArchiveType atype, std::string apath, int64_t maxSize,
                        int64_t maxRolls, rollingNameMode namemode, bool archiveExploded);
  // "Rolling file writer (By SIZE): filename: %s, archive: %s, archivefile:
  // %s, maxFileSize: %v, maxRolls: %v"
  std::string String() const override;

 private:
  std::string getCurrentFileName() override;
  std::string getNewHistoryRollFileName(const std::vector<std::string>& otherLogFiles) override;
  bool isFileRollNameValid(std::string_view rname) override;
  bool needsToRoll() override;
  Result<std::vector<std::string>> sortFileRollNamesAsc(std::vector<std::string> fs) override;

  int64_t maxFileSize;
};

class rollingFileWriterTime final : public rollingFileWriter {
 public:
  rollingFileWriterTime(const std::string& fpath, rollingArchiveType atype, std::string apath, int64_t maxr,
                        std::string timePattern, rollingNameMode namemode, bool archiveExploded, bool fullName);
  // "Rolling file writer (By TIME): filename: %s, archive: %s, archivefile:
  // %s, pattern: %s, maxRolls: %v"
  std::string String() const override;

 private:
  std::string getCurrentFileName() override;
  std::string getNewHistoryRollFileName(const std::vector<std::string>& otherLogFiles) override;
  bool isFileRollNameValid(std::string_view rname) override;
  bool needsToRoll() override;
  Result<std::vector<std::string>> sortFileRollNamesAsc(std::vector<std::string> fs) override;
  void rollSkipped() override;
  bool suffixOrdersFirst() override;  // reports a repeating pattern, once

  std::string timePattern;          // date layout of the roll part
  std::string currentTimeFileName;  // period of the current file; empty until the first write
  // What the pattern lacks to tell every period apart ("day", ...), empty
  // when it tells them apart.
  std::string repeatsFor_;
  bool reported_ = false;
};

// A writer rolling by size; opens nothing. maxRolls 0 or below: rolls are
// never removed or archived.
Result<std::shared_ptr<rollingFileWriterSize>> NewRollingFileWriterSize(const std::string& fpath,
                                                                        rollingArchiveType atype, std::string apath,
                                                                        int64_t maxSize, int64_t maxRolls,
                                                                        rollingNameMode namemode, bool archiveExploded);

// A writer rolling at each new period of timePattern (local time); with
// fullName the current file already carries its period in its name. A
// pattern that holds a "/" (its rolls would be named into other folders) is
// refused: "date pattern %q must not hold a \"/\"".
Result<std::shared_ptr<rollingFileWriterTime>> NewRollingFileWriterTime(const std::string& fpath,
                                                                        rollingArchiveType atype, std::string apath,
                                                                        int64_t maxr, std::string timePattern,
                                                                        rollingNameMode namemode, bool archiveExploded,
                                                                        bool fullName);

}  // namespace tunvex::logging
