// The source file and line of code addresses, from a module's DWARF line
// tables (the image's own, or its separate debug file's), read with libdwarf.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_SOURCE_LINES_H_
#define KESTREL_SNAPSHOT_STACK_WALK_SOURCE_LINES_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct SourceLine {
  std::string file;
  uint32_t line = 0;
};

class SourceLines {
 public:
  // Null when the file holds no DWARF that libdwarf reads.
  static std::unique_ptr<SourceLines> Open(const std::filesystem::path& file);

  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;
  ~SourceLines();

  // The line whose code holds `address` (as linked: the image base the file
  // names, not where the module was loaded).
  std::optional<SourceLine> Find(uint64_t address);

 private:
  struct Row {
    uint64_t address;
    uint64_t end;
    uint32_t line;
    uint32_t file;  // index into files_
  };
  struct Unit {
    bool read = false;
    std::vector<Row> rows;  // sorted by address
  };
  struct Debug;
  explicit SourceLines(std::unique_ptr<Debug> debug);
  Unit& UnitFor(uint64_t unit_offset);

  std::unique_ptr<Debug> debug_;
  std::map<uint64_t, Unit> units_;  // by the offset of the unit's entry
  std::vector<std::string> files_;
  std::map<std::string, uint32_t> file_index_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_STACK_WALK_SOURCE_LINES_H_
