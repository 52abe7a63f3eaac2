// Table files: persistent tables of fixed-size rows described by a format string.
//
// A table holds its rows in memory in an ordered hash table keyed by the primary-key bytes and
// persists them as one binary file (layout in storage_format.h) in its database's directory.
// Rows are handed out by reference: a selected row stays valid and unchanged until its holder
// calls tableRow_destroy(), because a change to a row that someone holds is made on a copy.
//
// Format: "%d" (int32), "%lld" (int64), "%f" (double), "%Ns" (text, N+1 bytes), "%Nb" (N bytes);
// a ':' right after a specifier ends the primary key. Values are passed as variable arguments in
// column order: int, long long, double, const char*, const void* (null leaves the column zero).
//
// Order: a table with a comparator keeps its rows sorted by it; one without keeps the most
// recently written row first.
//
// Locks: one per table (every operation here takes it except table_visit and
// S_table_updateColumns, whose callers hold table_lock()); one per database (creation and
// destruction); one process-wide for table_sortRows.
#pragma once

#include <cstdint>
#include <string>

#include "falcrin_net/util/list.h"

struct Table;
struct sk_database;

struct TableRow {
    int refCount;             // guarded by the table's lock
    const uint32_t* offsets;  // the table's column offsets
    Table* table;
    uint8_t* data;
};

// --- Constants
inline constexpr int TIMER_SAVE_NEVER = 0;
inline constexpr int TIMER_SAVE_ON_DEMAND = 1;
inline constexpr int TIMER_SAVE_REGULARLY = 2;
inline constexpr int TIMER_SAVE_ALWAYS = 3;
inline constexpr int kTableSaveIntervalMs = 30000;

// Visitor flags.
inline constexpr int kVisitContinue = 1;
inline constexpr int kVisitDelete = 2;

using table_filter_t = int (*)(const TableRow* row, void* arg);
using table_comparator_t = int (*)(const TableRow* a, const TableRow* b);
using table_visitor_t = int (*)(TableRow* row, void* arg);

// --- Set-up
// Registers the log handle and makes the two databases' directories below `dbroot` (with missing
// parents). 0, or -1 when a directory cannot be made.
int table_initDatabases(const std::string& dbroot);
// The two databases; valid after table_initDatabases().
sk_database* sk_db();
sk_database* sk_sdb();
// The directory of a database, with a trailing '/'.
const std::string& table_databaseDir(const sk_database* db);

// --- Life cycle
// Opens table `name` (null: "anonymous", never loaded or saved). An open table of that name gains
// a reference (and a higher save policy). Null when the format is bad, memory runs out or the
// load fails internally.
Table* S_table_create(sk_database* db, const char* name, const char* format, int save_policy,
                      table_comparator_t comparator);
// Saves the table when modified (and the policy is not 0), then drops one reference; the last
// one closes the table, which is freed once no selected row is outstanding.
void table_destroy(Table* table);
// 0, or -1 for an in-memory table or a failed write.
int table_save(Table* table);

// --- Rows
// 0, or -1 (the key exists for table_insert, or a failure).
int table_insert(Table* table, ...);
int table_insertOrReplace(Table* table, ...);
// The row with the given key values (key columns only), referenced; null when absent.
TableRow* table_selectPrimary(Table* table, ...);
TableRow* table_selectFirst(Table* table, table_filter_t filter, void* arg);
// A new list of the accepted rows in table order, each referenced (destroyed by the list).
List<TableRow>* table_selectWhere(Table* table, table_filter_t filter, void* arg);
// A new list of the same rows sorted by `comparator` (each referenced once more).
List<TableRow>* table_sortRows(const List<TableRow>* rows, table_comparator_t comparator);
// Releases a selected row.
void tableRow_destroy(TableRow* row);

// Sets columns first..first+count-1 (all non-key) of the row with the key: key values, then the
// new values. 1 or 0 rows changed, or -1.
int table_updatePrimaryColumn(Table* table, int first, int count, ...);
// Sets non-key columns first..last on every accepted row: the new values. The number of changed
// rows, or -1. REQUIRES (S_ form): the caller holds table_lock().
int table_updateColumnsWhere(Table* table, table_filter_t filter, void* arg, int first, int last,
                             ...);
int S_table_updateColumns(Table* table, table_filter_t filter, void* arg, int first, int last, ...);
// 1 or 0.
int table_deletePrimary(Table* table, ...);
// The number of rows removed.
int table_deleteWhere(Table* table, table_filter_t filter, void* arg);
// Calls `visitor` on each accepted row in table order (backwards when `backwards` is 1); flags
// kVisitContinue / kVisitDelete. The number of rows visited. REQUIRES: table_lock() held.
int table_visit(Table* table, table_filter_t filter, void* filter_arg, table_visitor_t visitor,
                void* visitor_arg, int backwards);

// --- Queries
// The table's lock, for table_visit and S_table_updateColumns.
int table_lock(Table* table);
int table_unlock(Table* table);
int table_rowCount(Table* table);
uint64_t table_modifications(Table* table);
int table_savePolicy(Table* table);
// The path of the table's file.
std::string table_path(const Table* table);

// --- Column access (REQUIRES: the column has the type read)
inline int32_t tableRow_int(const TableRow* row, int column) {
    int32_t v;
    __builtin_memcpy(&v, row->data + row->offsets[column], sizeof v);
    return v;
}
inline int64_t tableRow_int64(const TableRow* row, int column) {
    int64_t v;
    __builtin_memcpy(&v, row->data + row->offsets[column], sizeof v);
    return v;
}
inline double tableRow_double(const TableRow* row, int column) {
    double v;
    __builtin_memcpy(&v, row->data + row->offsets[column], sizeof v);
    return v;
}
inline const char* tableRow_text(const TableRow* row, int column) {
    return reinterpret_cast<const char*>(row->data + row->offsets[column]);
}
inline const uint8_t* tableRow_bytes(const TableRow* row, int column) {
    return row->data + row->offsets[column];
}
