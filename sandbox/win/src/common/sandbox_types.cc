/*
 * Maps integrity levels to their mandatory-label SID strings and holds one process-wide app
 * container provider pointer, which is null until set.
 */
#include "sandbox/win/src/common/sandbox_types.h"

#include "sandbox/win/src/common/app_container.h"

namespace sandbox {

const wchar_t* GetIntegrityLevelSid(IntegrityLevel level) {
  switch (level) {
    case IL_SYSTEM:
      return L"S-1-16-16384";
    case IL_HIGH:
      return L"S-1-16-12288";
    case IL_MEDIUM:
      return L"S-1-16-8192";
    case IL_MEDIUM_LOW:
      return L"S-1-16-6144";
    case IL_LOW:
      return L"S-1-16-4096";
    case IL_BELOW_LOW:
      return L"S-1-16-2048";
    case IL_UNTRUSTED:
      return L"S-1-16-0";
    case IL_DEFAULT:
      break;
  }
  return nullptr;
}

namespace {
// Not owned: the setter neither copies the provider nor deletes the previous one, so it must
// outlive its last use through the getter.
AppContainerProvider* g_app_container_provider = nullptr;
}  // namespace

AppContainerProvider* GetAppContainerProvider() { return g_app_container_provider; }
void SetAppContainerProvider(AppContainerProvider* provider) {
  g_app_container_provider = provider;
}

}  // namespace sandbox
