// Redirects one ntdll system-call stub of a suspended child to an
// interceptor: the stub's first 32 bytes move to a thunk slot, from which
// the interceptor makes the unpatched call.
#ifndef SANDBOX_WIN_SRC_BROKER_SERVICE_RESOLVER_H_
#define SANDBOX_WIN_SRC_BROKER_SERVICE_RESOLVER_H_

#include <windows.h>

#include <winternl.h>

#include <cstddef>
#include <cstdint>

namespace sandbox {

class ServiceResolver {
 public:
  // CHILD runs this executable with ntdll at NTDLL's address; it needs
  // PROCESS_VM_READ, PROCESS_VM_WRITE and PROCESS_VM_OPERATION.
  ServiceResolver(HANDLE child, HMODULE ntdll);
  ServiceResolver(const ServiceResolver&) = delete;
  ServiceResolver& operator=(const ServiceResolver&) = delete;

  // Saves FUNCTION's stub into THUNK (a child address of THUNK_SIZE bytes)
  // and patches the stub to jump to INTERCEPTOR. A negative NT status on
  // failure; STATUS_OBJECT_NAME_COLLISION for a stub of an unknown form.
  NTSTATUS Setup(const char* function, uint64_t interceptor, uint64_t thunk, size_t thunk_size);

 private:
  HANDLE child_;
  HMODULE ntdll_;
  bool accept_wine_stub_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_SERVICE_RESOLVER_H_
