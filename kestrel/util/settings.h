// A report database's settings file, "settings.dat": whether uploads are
// allowed, the installation's client id and the last upload attempt. Shared by
// processes: writers lock it exclusively, readers shared, and a missing, short
// or foreign file is replaced by a fresh one with a new client id.
#ifndef KESTREL_UTIL_SETTINGS_H_
#define KESTREL_UTIL_SETTINGS_H_

#include <ctime>
#include <filesystem>

#include "base/files/file_util_win.h"
#include "base/uuid.h"
#include "kestrel/util/settings_record.h"

namespace kestrel {

class SettingsReader {
 public:
  explicit SettingsReader(std::filesystem::path file_path);
  SettingsReader(const SettingsReader&) = delete;
  SettingsReader& operator=(const SettingsReader&) = delete;
  virtual ~SettingsReader();

  bool GetUploadsEnabled(bool* enabled);
  bool GetClientID(base::UUID* client_id);
  bool GetLastUploadAttemptTime(time_t* time);

 protected:
  enum class InitializationState { kUninitialized, kInitializing, kValid, kDestroyed };

  // Fills RECORD from the file under a shared lock.
  virtual bool OpenAndReadSettings(SettingsRecord* record);

  // Reads the record from an open file; LOG_READ_ERRORS says whether a bad
  // file is logged.
  static bool ReadSettings(HANDLE file, SettingsRecord* record, bool log_read_errors);

  const std::filesystem::path& file_path() const { return file_path_; }
  InitializationState state_ = InitializationState::kUninitialized;

 private:
  std::filesystem::path file_path_;
};

class Settings final : public SettingsReader {
 public:
  explicit Settings(std::filesystem::path file_path);
  ~Settings() override;

  // Makes sure the file exists and is valid, creating or repairing it.
  bool Initialize();
  bool SetLastUploadAttemptTime(time_t time);
  // The user's upload consent; the rest of the record is kept.
  bool SetUploadsEnabled(bool enabled);

 protected:
  // The locked read, repairing a bad file under an exclusive lock.
  bool OpenAndReadSettings(SettingsRecord* record) override;

 private:
  // An exclusively locked file holding a valid record (repaired if needed),
  // or an invalid one.
  base::ScopedLockedFile OpenForWritingAndReadSettings(SettingsRecord* record);
  // Replaces a bad file with a fresh record. Without FILE, opens and locks the
  // file itself and first checks whether another process repaired it.
  bool RecoverSettings(HANDLE file, SettingsRecord* record);
  // Writes RECORD in place and then cuts the file to its 40 bytes, so that a
  // writer that dies half way never leaves a file without a client id.
  bool WriteSettings(HANDLE file, const SettingsRecord& record);
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_SETTINGS_H_
