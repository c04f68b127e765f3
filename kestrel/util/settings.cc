/*
 * Reads and rewrites the settings file under whole-file locks. Getters go through the virtual
 * OpenAndReadSettings, which takes the shared lock and lets ReadSettings parse the file; the
 * Settings override adds a repair when that read fails. Setters call
 * OpenForWritingAndReadSettings, change one field of the record and pass it to WriteSettings while
 * the returned object still holds the exclusive lock. state_ picks how that open is done: until
 * Initialize succeeds it tries an existing file and then a new one, afterwards it opens or creates
 * in one step.
 */
#include "kestrel/util/settings.h"

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {
namespace {

// Other processes must be able to open the file while it is in use here: without FILE_SHARE_WRITE
// their open for writing would fail with a sharing violation instead of waiting for the lock.
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

base::win::ScopedHandle OpenFile(const std::filesystem::path& path, DWORD access,
                                 DWORD disposition) {
  return base::win::ScopedHandle(::CreateFileW(path.c_str(), access, kShareReadWrite, nullptr,
                                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Every holder keeps the lock for one small read or write; one held longer
// than this belongs to a process that is stuck.
constexpr DWORD kLockTimeoutMs = 30000;

// Lock failures other than contention are logged; a wait that lasts names
// the file at PATH.
base::ScopedLockedFile Lock(base::win::ScopedHandle file, base::FileLockMode mode,
                            const std::filesystem::path& path) {
  switch (base::LockWholeFileWithin(file.Get(), mode, kLockTimeoutMs,
                                    "the settings file " + base::WideToUTF8(path.native()))) {
    case base::FileLockResult::kLocked:
      return base::ScopedLockedFile(std::move(file));
    case base::FileLockResult::kTimedOut:
      return base::ScopedLockedFile();
    case base::FileLockResult::kFailed:
      break;
  }
  PLOG(ERROR) << "LockFileEx";
  return base::ScopedLockedFile();
}

}  // namespace

SettingsReader::SettingsReader(std::filesystem::path file_path)
    : file_path_(std::move(file_path)) {}

SettingsReader::~SettingsReader() { state_ = InitializationState::kDestroyed; }

bool SettingsReader::GetUploadsEnabled(bool* enabled) {
  SettingsRecord record;
  if (!OpenAndReadSettings(&record)) return false;
  *enabled = (record.options & kSettingsUploadsEnabled) != 0;
  return true;
}

bool SettingsReader::GetClientID(base::UUID* client_id) {
  SettingsRecord record;
  if (!OpenAndReadSettings(&record)) return false;
  *client_id = record.client_id;
  return true;
}

bool SettingsReader::GetLastUploadAttemptTime(time_t* time) {
  SettingsRecord record;
  if (!OpenAndReadSettings(&record)) return false;
  *time = static_cast<time_t>(record.last_upload_attempt_time);
  return true;
}

bool SettingsReader::OpenAndReadSettings(SettingsRecord* record) {
  base::win::ScopedHandle file = OpenFile(file_path_, GENERIC_READ, OPEN_EXISTING);
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << base::WideToUTF8(file_path_.native());
    return false;
  }
  base::ScopedLockedFile locked = Lock(std::move(file), base::FileLockMode::kShared, file_path());
  if (!locked.is_valid()) return false;
  return ReadSettings(locked.get(), record, true);
}

bool SettingsReader::ReadSettings(HANDLE file, SettingsRecord* record, bool log_read_errors) {
  // The handle may have been used before, as when RecoverSettings reads back what it just wrote,
  // so reading starts with a seek.
  if (!base::SeekFileTo(file, 0)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return false;
  }
  char bytes[kSettingsFileSize];
  const std::optional<size_t> read = base::ReadFileUpTo(file, bytes, sizeof(bytes));
  // An empty optional is a failed read; a count of 0 is a successful read of an empty file and
  // goes on to the parser.
  if (!read) {
    if (log_read_errors) PLOG(ERROR) << "ReadFile";
    return false;
  }
  switch (ParseSettings(std::string_view(bytes, *read), record)) {
    case SettingsParseResult::kValid:
      return true;
    case SettingsParseResult::kEmpty:
      return false;
    case SettingsParseResult::kTooSmall:
      LOG_IF(ERROR, log_read_errors)
          << "Settings file too small: minimum " << kSettingsFileSize << ", observed " << *read;
      return false;
    case SettingsParseResult::kBadMagic:
      LOG_IF(ERROR, log_read_errors) << "Settings magic is not " << kSettingsMagic;
      return false;
    case SettingsParseResult::kBadVersion:
      LOG_IF(ERROR, log_read_errors) << "Settings version is not " << kSettingsVersion;
      return false;
  }
  return false;
}

Settings::Settings(std::filesystem::path file_path) : SettingsReader(std::move(file_path)) {}

Settings::~Settings() = default;

bool Settings::Initialize() {
  state_ = InitializationState::kInitializing;
  SettingsRecord record;
  // The locked file is a temporary, so the lock is released before state_ changes. On failure
  // state_ stays kInitializing and later writes keep trying the two-step open.
  if (!OpenForWritingAndReadSettings(&record).is_valid()) return false;
  state_ = InitializationState::kValid;
  return true;
}

bool Settings::SetLastUploadAttemptTime(time_t time) {
  SettingsRecord record;
  // The lock is held until return, so a write by another process that takes the lock cannot fall
  // between this read and the write below and be lost.
  base::ScopedLockedFile file = OpenForWritingAndReadSettings(&record);
  if (!file.is_valid()) return false;
  record.last_upload_attempt_time = time;
  return WriteSettings(file.get(), record);
}

bool Settings::SetUploadsEnabled(bool enabled) {
  SettingsRecord record;
  base::ScopedLockedFile file = OpenForWritingAndReadSettings(&record);
  if (!file.is_valid()) return false;
  // With options 0x4000, true gives 0x4001 and false gives 0x4000 back; the other bits pass
  // through.
  record.options = enabled ? record.options | kSettingsUploadsEnabled
                           : record.options & ~kSettingsUploadsEnabled;
  return WriteSettings(file.get(), record);
}

// Only a failed ReadSettings leads to the repair; failing to open or lock returns false at once.
// The inner block ends the shared lock first, because RecoverSettings asks for the exclusive one
// through a second handle and would wait on this one until it timed out.
bool Settings::OpenAndReadSettings(SettingsRecord* record) {
  {
    base::win::ScopedHandle file = OpenFile(file_path(), GENERIC_READ, OPEN_EXISTING);
    if (!file.is_valid()) {
      // A missing file is created only by a write.
      PLOG(ERROR) << "CreateFile " << base::WideToUTF8(file_path().native());
      return false;
    }
    base::ScopedLockedFile locked = Lock(std::move(file), base::FileLockMode::kShared, file_path());
    if (!locked.is_valid()) return false;
    if (ReadSettings(locked.get(), record, true)) return true;
  }
  // The shared lock is gone; the repair takes the exclusive one.
  return RecoverSettings(nullptr, record);
}

base::ScopedLockedFile Settings::OpenForWritingAndReadSettings(SettingsRecord* record) {
  base::ScopedLockedFile file;
  bool read = false;
  if (state_ != InitializationState::kValid) {
    base::win::ScopedHandle existing =
        OpenFile(file_path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (existing.is_valid()) {
      file = Lock(std::move(existing), base::FileLockMode::kExclusive, file_path());
      if (file.is_valid()) read = ReadSettings(file.get(), record, true);
    }
    // CREATE_NEW fails if another process has created the file in the meantime; the OPEN_ALWAYS
    // below then picks that file up.
    if (!file.is_valid()) {
      base::win::ScopedHandle created =
          OpenFile(file_path(), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
      if (created.is_valid()) {
        file = Lock(std::move(created), base::FileLockMode::kExclusive, file_path());
        // A new file is empty: nothing to report about it.
        if (file.is_valid()) read = ReadSettings(file.get(), record, false);
      }
    }
  }
  if (!file.is_valid()) {
    base::win::ScopedHandle any = OpenFile(file_path(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!any.is_valid()) {
      PLOG(ERROR) << "CreateFile " << base::WideToUTF8(file_path().native());
      return base::ScopedLockedFile();
    }
    file = Lock(std::move(any), base::FileLockMode::kExclusive, file_path());
    if (!file.is_valid()) return file;
    read = ReadSettings(file.get(), record, true);
  }
  // The handle is passed on because its exclusive lock is already held; with null, RecoverSettings
  // would open a second handle and wait on this lock.
  if (read || RecoverSettings(file.get(), record)) return file;
  return base::ScopedLockedFile();
}

bool Settings::RecoverSettings(HANDLE file, SettingsRecord* record) {
  // Declared outside the block so that the lock lasts until the new record is written and read
  // back; file then only borrows its handle.
  base::ScopedLockedFile own;
  if (!file) {
    base::win::ScopedHandle opened =
        OpenFile(file_path(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (opened.is_valid())
      own = Lock(std::move(opened), base::FileLockMode::kExclusive, file_path());
    if (own.is_valid()) {
      // Another process may have repaired it while we waited for the lock.
      if (ReadSettings(own.get(), record, true)) return true;
      file = own.get();
    }
  }
  if (!file) {
    LOG(ERROR) << "Invalid file handle";
    return false;
  }

  // The defaults apply to everything but the id, so a repair turns uploads off and sets the last
  // attempt to 0.
  SettingsRecord fresh;
  if (!fresh.client_id.InitializeWithNew()) {
    PLOG(ERROR) << "BCryptGenRandom";
    return false;
  }
  if (!WriteSettings(file, fresh)) return false;
  // The failed parse may have left foreign fields in *record; reading the file back replaces them.
  return ReadSettings(file, record, true);
}

bool Settings::WriteSettings(HANDLE file, const SettingsRecord& record) {
  if (!base::SeekFileTo(file, 0)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return false;
  }
  const std::string bytes = SerializeSettings(record);
  if (!base::WriteFileFully(file, bytes.data(), bytes.size())) {
    PLOG(ERROR) << "WriteFile";
    return false;
  }
  // Cuts at the file position, which is 40 after the write from offset 0: a 48-byte file loses its
  // last 8 bytes.
  if (!::SetEndOfFile(file)) {
    PLOG(ERROR) << "SetEndOfFile";
    return false;
  }
  return true;
}

}  // namespace kestrel
