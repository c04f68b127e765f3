// Alternate desktops for sandboxed children, optionally on a window station
// of their own, so that a child cannot reach the user's windows.
#ifndef SANDBOX_WIN_SRC_BROKER_PRIVATE_DESKTOP_H_
#define SANDBOX_WIN_SRC_BROKER_PRIVATE_DESKTOP_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

struct DesktopHandleTraits {
  using Handle = HDESK;
  static bool IsHandleValid(HDESK handle) { return handle != nullptr; }
  static HDESK NullHandle() { return nullptr; }
  static bool CloseHandle(HDESK handle) { return ::CloseDesktop(handle); }
};
struct WindowStationHandleTraits {
  using Handle = HWINSTA;
  static bool IsHandleValid(HWINSTA handle) { return handle != nullptr; }
  static HWINSTA NullHandle() { return nullptr; }
  static bool CloseHandle(HWINSTA handle) { return ::CloseWindowStation(handle); }
};
using ScopedDesktop = base::win::GenericScopedHandle<DesktopHandleTraits>;
using ScopedWindowStation = base::win::GenericScopedHandle<WindowStationHandleTraits>;

// The desktop's name: "sbox_alternate_desktop_", "local_winstation_" for a
// desktop on the broker's own station, then the broker's process id.
std::wstring AlternateDesktopName(bool on_own_station, DWORD process_id);

// The DACL an alternate desktop gets from the bytes of the current desktop's
// DACL (empty: null); nullopt when the system refuses an entry.
std::optional<std::vector<uint8_t>> MakeAlternateDesktopDacl(std::vector<uint8_t> current);

class PrivateDesktop {
 public:
  PrivateDesktop() = default;
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
  // The desktop goes first, then its station.
  ~PrivateDesktop() = default;

  // Makes the desktop, on a new window station when WITH_STATION. A failure
  // leaves nothing behind.
  SandboxResult Initialize(bool with_station);
  bool IsValid() const { return desktop_.is_valid(); }
  // "station\desktop", or the desktop alone on the broker's own station.
  std::wstring GetDesktopName() const;
  // Lowers the desktop's mandatory label to LEVEL; never raises it.
  SandboxResult LowerDesktopLabel(IntegrityLevel level);
  IntegrityLevel integrity_level() const { return integrity_level_; }
  HDESK desktop() const { return desktop_.get(); }
  HWINSTA window_station() const { return station_.get(); }

 private:
  SandboxResult CreateStation();
  SandboxResult CreateDesktop();

  ScopedWindowStation station_;
  ScopedDesktop desktop_;
  IntegrityLevel integrity_level_ = IL_SYSTEM;
};

// The broker's two alternate desktops, each made on first request.
class AlternateDesktops {
 public:
  AlternateDesktops() = default;
  AlternateDesktops(const AlternateDesktops&) = delete;
  AlternateDesktops& operator=(const AlternateDesktops&) = delete;

  // kUserDesktop needs nothing; an existing desktop of the kind is kept.
  SandboxResult Create(DesktopChoice choice);
  // Empty for kUserDesktop. The desktop of CHOICE must exist.
  std::wstring Name(DesktopChoice choice) const;
  // The desktop of CHOICE (kPrivateDesktop or kPrivateStation); null before
  // it is made.
  PrivateDesktop* Get(DesktopChoice choice) const;
  void Close();

 private:
  std::unique_ptr<PrivateDesktop> station_desktop_;
  std::unique_ptr<PrivateDesktop> local_desktop_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_PRIVATE_DESKTOP_H_
