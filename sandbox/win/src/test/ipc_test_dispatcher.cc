/*
 * Serves five test calls, each registered under a tag with the parameter types it takes. The
 * handlers are static, so each casts `self` back to reach the shared counters. Results travel back
 * through the answer's extended values or, for Ping2 and Echo, in place through the in/out buffer.
 * The blocking call parks its thread between the two events, which lets a test hold several calls
 * open and read how many overlapped.
 */
#include "sandbox/win/src/test/ipc_test_dispatcher.h"

#include <cstring>

namespace sandbox {

// `entered` resets itself once a wait has taken the signal. `gate` stays set, so one SetEvent lets
// all waiting calls through and later ones do not block either.
IpcTestDispatcher::IpcTestDispatcher()
    : entered(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  AddCall(IpcCallSignature::Of(kTestEchoCall,
                               {kWideStringParam, kUint32Param, kPointerParam, kInOutParam}),
          &Echo);
  AddCall(IpcCallSignature::Of(IpcTag::kPing2, {kInOutParam}), &Ping2);
  AddCall(IpcCallSignature::Of(IpcTag::kPing1, {kUint32Param}), &Ping1);
  AddCall(IpcCallSignature::Of(kTestBlockingCall, {kUint32Param}), &Blocking);
  AddCall(IpcCallSignature::Of(kTestStringCall, {kWideStringParam}), &StringLength);
}

bool IpcTestDispatcher::StringLength(Dispatcher* self, RequestContext* context, IpcArgs* args) {
  static_cast<IpcTestDispatcher*>(self)->calls++;
  context->answer->extended_count = 1;
  context->answer->extended[0] = args->args[0].text.size();
  return true;
}

bool IpcTestDispatcher::Ping1(Dispatcher* self, RequestContext* context, IpcArgs* args) {
  static_cast<IpcTestDispatcher*>(self)->calls++;
  context->answer->extended_count = 2;
  context->answer->extended[0] = ::GetTickCount();
  // Widened before doubling, so that a number above 0x7FFFFFFF does not wrap: 0x80000000 gives
  // 0x100000000.
  context->answer->extended[1] = uint64_t{args->args[0].number} * 2;
  return true;
}

bool IpcTestDispatcher::Ping2(Dispatcher* self, RequestContext*, IpcArgs* args) {
  static_cast<IpcTestDispatcher*>(self)->calls++;
  IpcArg& buffer = args->args[0];
  // The code below reads and writes exactly four bytes, so any other size fails the call with the
  // buffer untouched.
  if (buffer.size != sizeof(uint32_t)) return false;
  uint32_t value;
  std::memcpy(&value, buffer.buffer, sizeof(value));
  value *= 3;
  std::memcpy(buffer.buffer, &value, sizeof(value));
  return true;
}

// Answers the string's length and first character, the number, the address,
// and reverses the in/out buffer.
bool IpcTestDispatcher::Echo(Dispatcher* self, RequestContext* context, IpcArgs* args) {
  auto* dispatcher = static_cast<IpcTestDispatcher*>(self);
  dispatcher->calls++;
  if (dispatcher->during_echo) dispatcher->during_echo();
  CallAnswer* answer = context->answer;
  const std::wstring& text = args->args[0].text;
  answer->extended_count = 4;
  answer->extended[0] = text.size();
  answer->extended[1] = text.empty() ? 0 : text[0];
  answer->extended[2] = args->args[1].number;
  answer->extended[3] = args->args[2].address;
  answer->status = context->client.process_id;
  IpcArg& buffer = args->args[3];
  // Swaps from both ends towards the middle. Five bytes take two swaps and keep the middle one;
  // zero or one byte takes none.
  for (uint32_t i = 0; i < buffer.size / 2; ++i) {
    std::swap(buffer.buffer[i], buffer.buffer[buffer.size - 1 - i]);
  }
  return true;
}

bool IpcTestDispatcher::Blocking(Dispatcher* self, RequestContext* context, IpcArgs* args) {
  auto* dispatcher = static_cast<IpcTestDispatcher*>(self);
  dispatcher->calls++;
  // Counted before `entered` is signaled, so whoever wakes on the event already sees this call in
  // the counters.
  const int now = ++dispatcher->in_blocking_call;
  int most = dispatcher->most_in_blocking_call.load();
  // A failed exchange reloads `most`, so the loop ends once this count is stored or another thread
  // has recorded one at least as high.
  while (now > most && !dispatcher->most_in_blocking_call.compare_exchange_weak(most, now)) {
  }
  ::SetEvent(dispatcher->entered.Get());
  ::WaitForSingleObject(dispatcher->gate.Get(), INFINITE);
  --dispatcher->in_blocking_call;
  context->answer->extended_count = 1;
  context->answer->extended[0] = args->args[0].number + 1;
  return true;
}

}  // namespace sandbox
