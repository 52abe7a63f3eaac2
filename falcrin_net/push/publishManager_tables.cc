// The publish manager's tables, its wire helpers and its copies arithmetic.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"

// Log handle shared by the publish manager's files; the serve and rights code log through it.
sk_log_info puma_log;

// --- Copies arithmetic

CopyPlan puma_planCopies(int regularNodes, int nodesToUse, int contentAllowed, int nodesPerCopy,
                         int maxCopies) {
    // The plan starts from the requested nodes per copy; a failed node check returns nodeCount and
    // copies as 0.
    CopyPlan plan{CopyPlan::Status::kOk, nodesPerCopy, 0, 0};
    if (nodesPerCopy < 1 || regularNodes < nodesPerCopy) {
        plan.status = CopyPlan::Status::kTooFewNodes;
        return plan;
    }
    // A node may keep at most the allowed share of the content: a copy needs enough nodes that
    // each one's part stays within it.
    if (contentAllowed > 0) {
        while (100 / plan.nodesPerCopy > contentAllowed) ++plan.nodesPerCopy;
    }
    // Truncating: 7 regular nodes at 33 percent gives 7 * 0.33 = 2.31, so 2 nodes.
    plan.nodeCount = static_cast<int>(regularNodes * (nodesToUse / 100.0));
    // Example: 50 nodes with 4 per copy give 12 copies, and maxCopies caps the result. 5 nodes at
    // 40 percent give 2 nodes, and 2 / 3 copies is 0, so the status becomes kNoCopies.
    plan.copies = std::min(plan.nodeCount / plan.nodesPerCopy, maxCopies);
    if (plan.copies <= 0) {
        plan.copies = 0;
        plan.status = CopyPlan::Status::kNoCopies;
    }
    return plan;
}

FeedRequestSize puma_feedRequestSize(bool local, int64_t contentSize, int sliceCount,
                                     int nodesPerCopy) {
    constexpr int64_t kMaxMb = 999999;  // six digits on the wire
    int64_t mb = 0;
    FeedRequestSize out{};
    if (local) {
        out.slices = sliceCount;
        // The local space is the whole content plus a margin, in MiB rounded down.
        mb = (contentSize + kPumaLocalMargin) / kMiB;
    } else {
        // A participant fetches slices 0 to count-1 and learns from the slice checks which of
        // them it keeps (a size of 0 for the others), so it is told the whole count; its space
        // is its share of the content.
        const int k = std::max(nodesPerCopy, 1);
        out.slices = sliceCount;
        mb = (contentSize / k) / kMiB + kPumaRemoteMarginMb;
    }
    // Clamped to 0..999999 so it always fits its six-digit field; 2^42 bytes gives 999999.
    out.megabytes = static_cast<int>(std::clamp<int64_t>(mb, 0, kMaxMb));
    return out;
}

// --- Wire helpers

void pushWire_putCrid(std::vector<uint8_t>* out, std::string_view crid) {
    wireField_appendCrid(out, crid);
}

std::optional<std::string> pushWire_getCrid(std::span<const uint8_t> payload) {
    const auto crid = wireField_getCrid(payload);
    // A CRID field that reads as empty, such as 136 zero bytes, counts as missing.
    if (!crid || crid->empty()) return std::nullopt;
    return std::string(*crid);
}

std::optional<int64_t> pushWire_parseNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with no digits ("-") is refused; at most 18 digits keeps v below 10^18, within
    // int64_t.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

void pushWire_putNumber(std::vector<uint8_t>* out, int64_t value, int width) {
    char buf[32];
    // The number is zero-padded to at least width: 7 at width 3 gives "007", and wider values are
    // kept whole. A failed snprintf appends nothing.
    const int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
    out->insert(out->end(), buf, buf + std::max(n, 0));
}

// --- Tables

namespace {

// Example: "%%%ds:%%d" becomes "%" then the CRID width, then "s:%d". Each pattern in kTables has
// at most three width placeholders, so next stays inside widths.
std::string format_of(const char* pattern) {
    // Each "%%%d" of a pattern takes the next width, in the order CRID, node key, text node id.
    char buf[16];
    const std::string p = pattern;
    const int widths[] = {CRIDSIZE, 16, ASCII_NODEID_SIZE};
    std::string out;
    int next = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p.compare(i, 4, "%%%d") == 0) {
            std::snprintf(buf, sizeof buf, "%%%d", widths[next++]);
            out += buf;
            i += 3;
        } else if (p.compare(i, 2, "%%") == 0) {
            out += '%';
            i += 1;
        } else {
            out += p[i];
        }
    }
    return out;
}

// The member pointer lets opening, closing and CRID deletion loop over all five tables the same
// way.
struct TableDef {
    Table* PumaTables::*member;
    const char* name;
    const char* pattern;
    const char* error;
};

const TableDef kTables[] = {
    {&PumaTables::crid, "sk_puma_crid_table", "%%%ds:%%d%%d%%d%%d%%lld",
     "Error when creating PM push activity table"},
    {&PumaTables::node, "sk_puma_participator_node_table", "%%%ds:%%%db:%%%ds%%d%%d%%d",
     "Error when creating PM participator node table"},
    {&PumaTables::nodeSlice, "sk_puma_participator_node_slice_table", "%%%ds:%%d:%%%db:%%%ds%%d",
     "Error when creating PM participator node slice table"},
    {&PumaTables::slice, "sk_puma_slice_table", "%%%ds:%%d:%%lld",
     "Error when creating PM slice table"},
    {&PumaTables::copy, "sk_puma_logical_content_copy_table", "%%%ds:%%d:%%d%%lld%%d",
     "Error when creating PM logical content copy table"},
};

// Each table's format starts with the CRID, so column 0 is compared; the result is 1 on a match.
int crid_filter(const TableRow* row, void* arg) {
    return std::strcmp(tableRow_text(row, 0), static_cast<const std::string*>(arg)->c_str()) == 0;
}

// A null key matches every node, and keyColumn gives where the 16-byte key lies in the filtered
// table.
struct NodeFilter {
    const std::string* crid;
    const uint8_t* key;
    int keyColumn;
    int statusColumn;  // -1: any
    int status;
};

int node_filter(const TableRow* row, void* arg) {
    const auto* f = static_cast<const NodeFilter*>(arg);
    if (std::strcmp(tableRow_text(row, 0), f->crid->c_str()) != 0) return 0;
    if (f->key != nullptr && std::memcmp(tableRow_bytes(row, f->keyColumn), f->key, 16) != 0)
        return 0;
    if (f->statusColumn >= 0 && tableRow_int(row, f->statusColumn) != f->status) return 0;
    return 1;
}

template <typename Fn>
void for_rows(Table* table, table_filter_t filter, void* arg, Fn fn) {
    // A missing table or a failed select calls fn on no row. The rows live only until
    // list_destroy, so fn must copy what it keeps.
    if (table == nullptr) return;
    List<TableRow>* rows = table_selectWhere(table, filter, arg);
    if (rows == nullptr) return;
    for (ListNode<TableRow>* n = rows->head; n != nullptr; n = n->next) fn(n->item);
    list_destroy(rows);
}

}  // namespace

PumaTables& puma_tables() {
    // A single instance, created on the first call, is shared by every caller.
    static PumaTables t;
    return t;
}

bool puma_openTables() {
    PumaTables& t = puma_tables();
    for (const TableDef& def : kTables) {
        // Tables that are already open are skipped, so a repeated call opens only the missing
        // ones.
        if (t.*def.member != nullptr) continue;
        const std::string format = format_of(def.pattern);
        t.*def.member =
            S_table_create(sk_db(), def.name, format.c_str(), TIMER_SAVE_ON_DEMAND, nullptr);
        if (t.*def.member == nullptr) {
            SK_LOG(&puma_log, kLogErr, "%s", def.error);
            // One failure closes every table, including those opened earlier in this loop.
            puma_closeTables();
            return false;
        }
    }
    return true;
}

void puma_closeTables() {
    PumaTables& t = puma_tables();
    for (const TableDef& def : kTables) {
        if (t.*def.member != nullptr) table_destroy(t.*def.member);
        // Pointers are reset to null so a later puma_openTables creates the tables again.
        t.*def.member = nullptr;
    }
}

void puma_save(Table* table) {
    if (table != nullptr && table_save(table) != 0)
        SK_LOG(&puma_log, kLogErr, "Error saving table");
}

void puma_deleteCrid(const std::string& crid, bool keepCridRow) {
    PumaTables& t = puma_tables();
    for (const TableDef& def : kTables) {
        Table* table = t.*def.member;
        // keepCridRow spares the CRID table, so the push's state row survives while its other rows
        // are removed.
        if (table == nullptr || (keepCridRow && table == t.crid)) continue;
        // A copy is made because the filter takes a non-const void pointer.
        std::string key = crid;
        if (table_deleteWhere(table, crid_filter, &key) > 0) puma_save(table);
    }
}

std::optional<PumaCridRow> puma_cridRow(const std::string& crid) {
    if (puma_tables().crid == nullptr) return std::nullopt;
    TableRow* row = table_selectPrimary(puma_tables().crid, crid.c_str());
    if (row == nullptr) return std::nullopt;
    PumaCridRow r{tableRow_text(row, 0), tableRow_int(row, 1), tableRow_int(row, 2),
                  tableRow_int(row, 3),  tableRow_int(row, 4), tableRow_int64(row, 5)};
    tableRow_destroy(row);
    return r;
}

std::vector<PumaCridRow> puma_cridRows() {
    std::vector<PumaCridRow> out;
    for_rows(puma_tables().crid, nullptr, nullptr, [&](const TableRow* row) {
        out.push_back({tableRow_text(row, 0), tableRow_int(row, 1), tableRow_int(row, 2),
                       tableRow_int(row, 3), tableRow_int(row, 4), tableRow_int64(row, 5)});
    });
    return out;
}

NodeKey puma_nodeKey(const sk_nodeid_t& node) {
    NodeKey key{};
    // The key is 16 bytes taken from two 8-byte parts of the node id, so equal parts give equal
    // keys.
    std::memcpy(key.data(), node.bytes + sk_nodeid_layout::kBoxIdFirst, 8);
    std::memcpy(key.data() + 8, node.bytes + sk_nodeid_layout::kBoxIdLast, 8);
    return key;
}

namespace {
// Node table columns: 0 CRID, 1 key, 2 text node id, 3 copy, 4 megabytes, 5 answer.
PumaNodeRow node_row_of(const TableRow* row) {
    PumaNodeRow r{};
    std::memcpy(r.key.data(), tableRow_bytes(row, 1), 16);
    r.nodeId = tableRow_text(row, 2);
    r.copy = tableRow_int(row, 3);
    r.megabytes = tableRow_int(row, 4);
    r.answer = tableRow_int(row, 5);
    return r;
}
}  // namespace

std::vector<PumaNodeRow> puma_nodeRows(const std::string& crid) {
    std::vector<PumaNodeRow> out;
    std::string key = crid;
    for_rows(puma_tables().node, crid_filter, &key,
             [&](const TableRow* row) { out.push_back(node_row_of(row)); });
    return out;
}

std::optional<PumaNodeRow> puma_nodeRow(const std::string& crid, const NodeKey& key) {
    if (puma_tables().node == nullptr) return std::nullopt;
    TableRow* row = table_selectPrimary(puma_tables().node, crid.c_str(), key.data());
    if (row == nullptr) return std::nullopt;
    PumaNodeRow r = node_row_of(row);
    tableRow_destroy(row);
    return r;
}

void puma_deleteNode(const std::string& crid, const NodeKey& key) {
    PumaTables& t = puma_tables();
    if (t.node != nullptr && table_deletePrimary(t.node, crid.c_str(), key.data()) > 0)
        puma_save(t.node);
    // In the node-slice table the key is column 2, and -1 removes rows whatever their status.
    NodeFilter f{&crid, key.data(), 2, -1, 0};
    if (t.nodeSlice != nullptr && table_deleteWhere(t.nodeSlice, node_filter, &f) > 0)
        puma_save(t.nodeSlice);
}

int puma_countSliceRows(const std::string& crid, const NodeKey* key, int status) {
    int count = 0;
    // Status is column 4; with a null key the count covers every node of the CRID.
    NodeFilter f{&crid, key != nullptr ? key->data() : nullptr, 2, 4, status};
    for_rows(puma_tables().nodeSlice, node_filter, &f, [&](const TableRow*) { ++count; });
    return count;
}

int puma_sliceCount(const std::string& crid) {
    int count = 0;
    std::string key = crid;
    for_rows(puma_tables().slice, crid_filter, &key, [&](const TableRow*) { ++count; });
    return count;
}

std::vector<PumaCopyRow> puma_copyRows(const std::string& crid) {
    std::vector<PumaCopyRow> out;
    std::string key = crid;
    for_rows(puma_tables().copy, crid_filter, &key, [&](const TableRow* row) {
        out.push_back({tableRow_int(row, 1), tableRow_int(row, 2), tableRow_int64(row, 3),
                       tableRow_int(row, 4)});
    });
    // Sorted by copy number, so the order no longer depends on how the table returns rows.
    std::sort(out.begin(), out.end(),
              [](const PumaCopyRow& a, const PumaCopyRow& b) { return a.copy < b.copy; });
    return out;
}
