/*
 * Turns a linked address into a file name and line in two steps: libdwarf's address ranges pick
 * the compilation unit, then a binary search over that unit's rows picks the line. Open must
 * succeed in both opening the file and getting the ranges, so Find can count on having them.
 * UnitFor reads a unit's line table the first time an address falls in it and keeps the rows for
 * later lookups. File names are held once for all units, and rows refer to them by index.
 */
#include "kestrel/snapshot/stack_walk/source_lines.h"

#include <algorithm>

#include "base/strings/string_util.h"
#include "dwarf.h"
#include "libdwarf.h"

namespace kestrel {

// The libdwarf handle and the address ranges of its units, freed together.
struct SourceLines::Debug {
  // The ranges are released before dwarf_finish because releasing them needs the live handle. Both
  // parts are tested, since a failed Open destroys a Debug that is only partly filled.
  ~Debug() {
    if (aranges) {
      for (Dwarf_Signed i = 0; i < arange_count; ++i)
        dwarf_dealloc(debug, aranges[i], DW_DLA_ARANGE);
      dwarf_dealloc(debug, aranges, DW_DLA_LIST);
    }
    Dwarf_Error error = nullptr;
    if (debug) dwarf_finish(debug, &error);
  }
  Dwarf_Debug debug = nullptr;
  Dwarf_Arange* aranges = nullptr;
  Dwarf_Signed arange_count = 0;
};

std::unique_ptr<SourceLines> SourceLines::Open(const std::filesystem::path& file) {
  auto debug = std::make_unique<Debug>();
  Dwarf_Error error = nullptr;
  const std::string path = base::WideToUTF8(file.native());
  if (dwarf_init_path(path.c_str(), nullptr, 0, DW_DLC_READ, DW_GROUPNUMBER_ANY, nullptr, nullptr,
                      &debug->debug, nullptr, 0, nullptr, &error) != DW_DLV_OK) {
    // DW_DLV_NO_ENTRY also lands here and sets no error, hence the test.
    if (error) dwarf_dealloc(nullptr, error, DW_DLA_ERROR);
    return nullptr;
  }
  // The address ranges say which unit holds an address without reading every
  // unit's line table.
  if (dwarf_get_aranges(debug->debug, &debug->aranges, &debug->arange_count, &error) != DW_DLV_OK) {
    if (error) dwarf_dealloc(debug->debug, error, DW_DLA_ERROR);
    // Also taken when the file has no address ranges at all; the handle is closed by ~Debug.
    return nullptr;
  }
  return std::unique_ptr<SourceLines>(new SourceLines(std::move(debug)));
}

SourceLines::SourceLines(std::unique_ptr<Debug> debug) : debug_(std::move(debug)) {}
SourceLines::~SourceLines() = default;

SourceLines::Unit& SourceLines::UnitFor(uint64_t unit_offset) {
  Unit& unit = units_[unit_offset];
  if (unit.read) return unit;
  // Set before the reading starts, so a unit that fails keeps its empty rows and is not tried
  // again.
  unit.read = true;
  Dwarf_Debug debug = debug_->debug;
  Dwarf_Error error = nullptr;
  Dwarf_Die die = nullptr;
  Dwarf_Unsigned version = 0;
  Dwarf_Small table_count = 0;
  Dwarf_Line_Context context = nullptr;
  if (dwarf_offdie_b(debug, unit_offset, true, &die, &error) != DW_DLV_OK) {
    if (error) dwarf_dealloc(debug, error, DW_DLA_ERROR);
    return unit;
  }
  if (dwarf_srclines_b(die, &version, &table_count, &context, &error) == DW_DLV_OK) {
    Dwarf_Line* lines = nullptr;
    Dwarf_Signed count = 0;
    if (dwarf_srclines_from_linecontext(context, &lines, &count, &error) == DW_DLV_OK) {
      // Each row needs its successor for an end address, so the last one is left out; a count of 0
      // or 1 gives no rows.
      for (Dwarf_Signed i = 0; i + 1 < count; ++i) {
        Dwarf_Addr begin = 0, end = 0;
        Dwarf_Bool sequence_end = false;
        Dwarf_Unsigned number = 0;
        char* name = nullptr;
        // A row covers the code up to the next row of its sequence.
        if (dwarf_lineendsequence(lines[i], &sequence_end, &error) != DW_DLV_OK || sequence_end ||
            dwarf_lineaddr(lines[i], &begin, &error) != DW_DLV_OK ||
            dwarf_lineaddr(lines[i + 1], &end, &error) != DW_DLV_OK || end <= begin ||
            dwarf_lineno(lines[i], &number, &error) != DW_DLV_OK ||
            dwarf_linesrc(lines[i], &name, &error) != DW_DLV_OK) {
          if (error) dwarf_dealloc(debug, error, DW_DLA_ERROR), error = nullptr;
          continue;
        }
        // The index offered is the slot the name would take in files_. For a name already known,
        // emplace keeps the old entry and it->second is the earlier index.
        auto [it, added] = file_index_.emplace(name, static_cast<uint32_t>(files_.size()));
        if (added) files_.push_back(name);
        dwarf_dealloc(debug, name, DW_DLA_STRING);
        unit.rows.push_back({begin, end, static_cast<uint32_t>(number), it->second});
      }
    }
    dwarf_srclines_dealloc_b(context);
  } else if (error) {
    dwarf_dealloc(debug, error, DW_DLA_ERROR);
  }
  dwarf_dealloc(debug, die, DW_DLA_DIE);
  // Find's binary search needs this order, and sequences may come in any order. Among equal
  // addresses the table's order is kept, so Find lands on the last of them.
  std::stable_sort(unit.rows.begin(), unit.rows.end(),
                   [](const Row& a, const Row& b) { return a.address < b.address; });
  return unit;
}

std::optional<SourceLine> SourceLines::Find(uint64_t address) {
  Dwarf_Error error = nullptr;
  Dwarf_Arange arange = nullptr;
  Dwarf_Off unit_offset = 0;
  if (dwarf_get_arange(debug_->aranges, debug_->arange_count, address, &arange, &error) !=
          DW_DLV_OK ||
      dwarf_get_cu_die_offset(arange, &unit_offset, &error) != DW_DLV_OK) {
    if (error) dwarf_dealloc(debug_->debug, error, DW_DLA_ERROR);
    return std::nullopt;
  }
  const Unit& unit = UnitFor(unit_offset);
  auto it = std::upper_bound(unit.rows.begin(), unit.rows.end(), address,
                             [](uint64_t value, const Row& row) { return value < row.address; });
  // Rows can leave gaps. With rows 0x1000-0x1010 and 0x1020-0x1030, 0x1008 belongs to the first,
  // while 0x1018 also has the first as its nearest but lies past its end.
  if (it == unit.rows.begin() || address >= std::prev(it)->end) return std::nullopt;
  --it;
  return SourceLine{files_[it->file], it->line};
}

}  // namespace kestrel
