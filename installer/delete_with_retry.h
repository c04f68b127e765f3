// Deleting a file or an empty directory, waiting out other programs (virus
// scanners, indexers) that hold it open for a while.
#ifndef INSTALLER_DELETE_WITH_RETRY_H_
#define INSTALLER_DELETE_WITH_RETRY_H_

namespace installer {

inline constexpr int kMaxDeleteAttempts = 100;
inline constexpr unsigned kDeleteRetryDelayMs = 100;

// Deletes PATH (a reparse point itself, never its target). Retries sharing
// violations and non-empty directories every 100 ms until ATTEMPTS reaches
// kMaxDeleteAttempts; clears a read-only attribute that denies the delete.
// True when PATH is gone, or was never there.
bool DeleteWithRetry(const wchar_t* path, int attempts = 1);

}  // namespace installer

#endif  // INSTALLER_DELETE_WITH_RETRY_H_
