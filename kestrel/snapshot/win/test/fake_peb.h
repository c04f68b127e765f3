// Builds a process environment block, its parameters and its loader lists in
// a fake target's memory, in either layout.
#ifndef KESTREL_SNAPSHOT_WIN_TEST_FAKE_PEB_H_
#define KESTREL_SNAPSHOT_WIN_TEST_FAKE_PEB_H_

#include <string>
#include <vector>

#include "kestrel/snapshot/test/fake_process_memory.h"
#include "kestrel/snapshot/win/process_structs.h"

namespace kestrel::test {

// Lays out a small process environment block at fixed addresses in a fake memory, with Traits
// supplying the offsets, sizes and pointer width of the layout. The constructor maps the fixed
// blocks, joins them by pointers and writes a default command line and environment. Each AddModule
// call then appends one loader entry and rewrites the links of all three lists, so links changed
// through SetForwardLink last only until the next AddModule.
template <typename Traits>
class FakePeb {
 public:
  using Pointer = typename Traits::Pointer;
  static constexpr WinVMAddress kPeb = 0x10000;
  static constexpr WinVMAddress kParameters = 0x20000;
  static constexpr WinVMAddress kCommandLine = 0x21000;
  static constexpr WinVMAddress kEnvironment = 0x22000;
  static constexpr WinVMAddress kLdr = 0x30000;
  static constexpr WinVMAddress kLoaderLock = 0x31000;
  static constexpr WinVMAddress kLoaderLockDebug = 0x31800;
  static constexpr WinVMAddress kEntries = 0x40000;
  // Each entry has this much room: the structure at the start, the full name at +0x400 and the
  // base name at +0x800. The third module thus sits at 0x42000, with its names at 0x42400 and
  // 0x42800.
  static constexpr WinVMAddress kEntryStride = 0x1000;

  explicit FakePeb(FakeProcessMemory* memory) : memory_(memory) {
    memory_->Map(kPeb, Traits::kPebSize);
    memory_->Map(kParameters, Traits::kProcessParametersSize);
    memory_->Map(kLdr, Traits::kLdrDataSize);
    WritePointer(kPeb + Traits::kPebLdr, kLdr);
    WritePointer(kPeb + Traits::kPebProcessParameters, kParameters);
    WritePointer(kPeb + Traits::kPebLoaderLock, kLoaderLock);
    memory_->Map(kLoaderLock, Traits::kCriticalSectionSize);
    WritePointer(kLoaderLock, kLoaderLockDebug);
    memory_->Map(kLoaderLockDebug, Traits::kCriticalSectionDebugSize);
    SetCommandLine(L"fake.exe --flag");
    // The explicit length keeps the embedded zeros: nine written characters plus the literal's own
    // terminator make 10. Without it the string would end after "A=1".
    SetEnvironment(std::wstring(L"A=1\0B=2\0\0", 10));
  }

  void SetCommandLine(const std::wstring& text) {
    WriteUnicodeString(kParameters + Traits::kProcessParametersCommandLine, kCommandLine, text);
  }
  void SetEnvironment(const std::wstring& block) {
    memory_->Write(kEnvironment, block.data(), block.size() * 2);
    WritePointer(kParameters + Traits::kProcessParametersEnvironment, kEnvironment);
  }

  // Adds a module to all three lists; returns its entry address.
  WinVMAddress AddModule(const std::wstring& name, WinVMAddress base, uint32_t size,
                         uint32_t timestamp) {
    const WinVMAddress entry = kEntries + entries_.size() * kEntryStride;
    memory_->Map(entry, Traits::kLdrEntrySize);
    WritePointer(entry + Traits::kLdrEntryDllBase, base);
    memory_->WriteValue<uint32_t>(entry + Traits::kLdrEntrySizeOfImage, size);
    memory_->WriteValue<uint32_t>(entry + Traits::kLdrEntryTimeDateStamp, timestamp);
    WriteUnicodeString(entry + Traits::kLdrEntryFullDllName, entry + 0x400, name);
    // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // the base name.
    const std::wstring base_name = name.substr(name.find_last_of(L'\\') + 1);
    WriteUnicodeString(entry + Traits::kLdrEntryBaseDllName, entry + 0x800, base_name);
    entries_.push_back(entry);
    Link();
    return entry;
  }

  // Forward link of list `list` (0: load order) in entry `index`.
  void SetForwardLink(size_t list, size_t index, WinVMAddress target_entry) {
    // A link holds the address of the target's link field for the same list, not the start of the
    // target entry.
    WritePointer(entries_[index] + Traits::kLdrEntryLinks[list],
                 target_entry + Traits::kLdrEntryLinks[list]);
  }
  WinVMAddress ListHead(size_t list) const { return kLdr + Traits::kLdrListHeads[list]; }
  const std::vector<WinVMAddress>& entries() const { return entries_; }

  void WritePointer(WinVMAddress address, WinVMAddress value) {
    memory_->WriteValue<Pointer>(address, static_cast<Pointer>(value));
  }
  // Both lengths are in bytes: "a.dll" gives 10 and, with room for a terminator, 12. The
  // terminator itself is not written, and more than 32766 characters would overflow the 16-bit
  // fields.
  void WriteUnicodeString(WinVMAddress field, WinVMAddress buffer, const std::wstring& text) {
    memory_->WriteValue<uint16_t>(field, static_cast<uint16_t>(text.size() * 2));
    memory_->WriteValue<uint16_t>(field + 2, static_cast<uint16_t>(text.size() * 2 + 2));
    WritePointer(field + Traits::kUnicodeStringBuffer, buffer);
    memory_->Write(buffer, text.data(), text.size() * 2);
  }

 private:
  // Each list runs head -> entries in order -> head; the head's back link names the last entry.
  void Link() {
    for (size_t list = 0; list < 3; ++list) {
      const WinVMAddress head = ListHead(list);
      const size_t links = Traits::kLdrEntryLinks[list];
      WinVMAddress previous = head;
      for (WinVMAddress entry : entries_) {
        // On the first pass `previous` is the head, so this sets the head's forward link.
        WritePointer(previous, entry + links);
        WritePointer(entry + links + Traits::kPointerSize,
                     previous);  // back link
        previous = entry + links;
      }
      WritePointer(previous, head);
      WritePointer(head + Traits::kPointerSize, previous);
    }
  }

  FakeProcessMemory* memory_;
  std::vector<WinVMAddress> entries_;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_WIN_TEST_FAKE_PEB_H_
