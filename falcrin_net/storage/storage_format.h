// Byte layouts of the storage files: the table file and the row of the "files" table.
//
// Table file (header numbers big-endian):
//
//   0          8        10       12        14        16         20          24
//   +----------+--------+--------+---------+---------+----------+-----------+
//   | "Zirka-DB"| version| order  | columns | key cols| rows     | row size  |
//   +----------+--------+--------+---------+---------+----------+-----------+
//   | type letters, 1 byte per column ('d' 'l' 'f' 's' 'b')                  |
//   | column sizes, 4 bytes per column, writer's byte order                  |
//   | rows × row size, each row exactly as in memory, writer's byte order    |
//   +-----------------------------------------------------------------------+
//
// "files" table row, 200 bytes ("%lld%d:%136b%d%d%d%d%lld%lld%lld%lld"; key = columns 0 and 1):
//
//   0        8       12 16                 152    156    160    164    168
//   +--------+-------+--+------------------+------+------+------+------+
//   | key    | slice |  | CRID (136 bytes) | size | size | slice| class|
//   | (i64)  | (i32) |  |                  |      | made | data |      |
//   +--------+-------+--+------------------+------+------+------+------+
//   168       176        184         192        200
//   +---------+----------+-----------+----------+
//   | last use| last     | completed | created  |
//   |         | write    | (0: no)   |          |
//   +---------+----------+-----------+----------+
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// --- Table file
inline constexpr std::string_view kTableMagic = "Zirka-DB";
inline constexpr uint16_t kTableVersion = 1;
inline constexpr size_t kTableOffMagic = 0;
inline constexpr size_t kTableOffVersion = 8;
inline constexpr size_t kTableOffByteOrder = 10;
inline constexpr size_t kTableOffColumns = 12;
inline constexpr size_t kTableOffKeyColumns = 14;
inline constexpr size_t kTableOffRows = 16;
inline constexpr size_t kTableOffRowSize = 20;
inline constexpr size_t kTableHeaderSize = 24;
inline constexpr size_t kTableColumnSizeBytes = 4;

// --- The "files" table
inline constexpr const char* kFilesTableName = "files";
inline constexpr const char* kFilesTableFormat = "%lld%d:%136b%d%d%d%d%lld%lld%lld%lld";
inline constexpr size_t kFilesRowSize = 200;

// Column numbers of the "files" table.
inline constexpr int kFilesColKey = 0;
inline constexpr int kFilesColSlice = 1;
inline constexpr int kFilesColCrid = 2;
inline constexpr int kFilesColSize = 3;
inline constexpr int kFilesColSizeCreated = 4;
inline constexpr int kFilesColSliceDataSize = 5;
inline constexpr int kFilesColClass = 6;
inline constexpr int kFilesColLastUse = 7;
inline constexpr int kFilesColLastWrite = 8;
inline constexpr int kFilesColCompleted = 9;
inline constexpr int kFilesColCreated = 10;
