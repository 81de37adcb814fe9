// IEEE 802.11 MIB plug-in of the SNMP agent: gathers every wireless
// interface's figures and hands the station configuration, operation,
// counters, resource information, PHY operation and PHY DSSS tables to
// the agent's object database.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>
#include <linux/wireless.h>

#include "abz/agent.h"
#include "ieee802dot11_internal.h"
#include "logtext.h"
#include "regfile.h"
#include "rootpath.h"

extern "C" {
// Present only in an agent that stands in for the host (tests).
__attribute__((weak, visibility("default"))) int snmp_seam_socket(int, int, int);
// A weak function that nobody defines has a null address; the host access wrappers test for that
// and fall back to the system call.
__attribute__((weak, visibility("default"))) int snmp_seam_ioctl(int, unsigned long, void*);
__attribute__((weak, visibility("default"))) int64_t snmp_seam_time(void);
}

namespace {

const char dot11_manufacturer[] = "Halvoren Networks, Inc.";
// After a load at second 100, calls up to second 104 reuse the rows and one at 105 gathers again.
const int64_t dot11_reload_secs = 5;

// Arcs that follow the common module prefix. Rows are picked by table number, so their order must
// match the DOT11_ table constants; a trailing 0 in a three-arc row is padding.
const uint32_t dot11_table_arcs[DOT11_TABLES][4] = {
    {1, 1, 1, 0},   // dot11StationConfigTable
    {2, 1, 1, 0},   // dot11OperationTable
    {2, 2, 1, 0},   // dot11CountersTable
    {3, 1, 2, 1},   // dot11ResourceInfoTable
    {4, 1, 1, 0},   // dot11PhyOperationTable
    {4, 5, 1, 0},   // dot11PhyDSSSTable
};
// Number of arcs to take from each row above; only the resource table uses its fourth.
const uint32_t dot11_table_narcs[DOT11_TABLES] = {3, 3, 3, 4, 3, 3};

// Key of every row: "%04d" of the interface index, the name, the index.
struct dot11_key {
    // The longest possible index text, "-2147483648", has 11 characters and so fits with its
    // terminator.
    char key[12];
    char ifname[IFNAMSIZ];
    int32_t ifindex;
};

struct dot11_station_config_row {
    dot11_key k;
    uint8_t station_id[6];
    int32_t privacy_implemented;
    int32_t power_management_mode;
    char desired_ssid[IW_ESSID_MAX_SIZE + 1];
    int32_t desired_bss_type;
    // Raw bytes whose length is rate_count, not a terminated string.
    uint8_t rate_set[IW_MAX_BITRATES];
    uint32_t rate_count;
    // Indexed by MIB column number: has[9] guards column 9, and slot 0 stays unused. The other row
    // types follow the same rule, so a new column may need a larger array.
    bool has[12];
};

struct dot11_operation_row {
    dot11_key k;
    uint8_t mac_address[6];
    int32_t rts_threshold;
    int32_t fragmentation_threshold;
    char product_id[128];
    bool has[10];
};

struct dot11_counters_row {
    dot11_key k;
    uint32_t failed_count;
    uint32_t retry_count;
    uint32_t wep_undecryptable_count;
    bool has[15];
};

struct dot11_resource_info_row {
    dot11_key k;
    uint8_t manufacturer_oui[3];
    char manufacturer_name[256];
    char product_name[256];
    char product_version[256];
    bool has[5];
};

struct dot11_phy_operation_row {
    dot11_key k;
    int32_t phy_type;
    bool has[2];
};

struct dot11_phy_dsss_row {
    dot11_key k;
    int32_t current_channel;
    bool has[2];
};

// One list per table: a node links to the next node and to the previous
// node's link, and owns a heap copy of its row.
struct dot11_node {
    dot11_node* next;
    dot11_node** prev_link;
    void* row;
    // Kept beside the row because row is untyped; dot11_insert can then compare indexes without
    // knowing which table it serves.
    int32_t ifindex;
};

// Everything gathered for one interface.
struct dot11_ifinfo {
    char name[IFNAMSIZ];
    // One byte longer than the kernel's field, which may be filled to its end without a
    // terminator.
    char protocol[IFNAMSIZ + 1];
    // Each has_ flag tells whether the matching figure was obtained. has_ap stands alone: only the
    // success of that request matters, and the address is not kept.
    bool has_range;
    struct iw_range range;
    bool has_freq;
    struct iw_freq freq;
    bool has_essid;
    char essid[IW_ESSID_MAX_SIZE + 1];
    bool has_ap;
    bool has_rts;
    int32_t rts;
    bool has_frag;
    int32_t frag;
    bool has_mode;
    uint32_t mode;
    bool has_power;
    struct iw_param power;
    bool has_stats;
    struct iw_statistics stats;
    uint8_t hwaddr[6];
    bool has_sysid;
    char sysid[128];
    bool has_board_name;
    char board_name[256];
    char manufacturer[256];
    bool has_version;
    char version[256];
};

struct dot11_state {
    dot11_node* lists[DOT11_TABLES];
    // Separates "never loaded" from a last_reload of 0, so the first call gathers whatever the
    // clock says.
    bool loaded;
    int64_t last_reload;
    bool root_refusal_logged;
};

dot11_state dot11_data;
// Scratch record overwritten for each interface; rows take copies out of it. Neither this nor
// dot11_data has a lock, so calls to dot11_load must not overlap.
dot11_ifinfo dot11_info;

// ---- host access ---------------------------------------------------------

int dot11_socket(int family, int type, int protocol)
{
    if (snmp_seam_socket)
        return snmp_seam_socket(family, type, protocol);
    return ::socket(family, type, protocol);
}

int dot11_ioctl(int fd, unsigned long request, void* arg)
{
    if (snmp_seam_ioctl)
        return snmp_seam_ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

int64_t dot11_now()
{
    if (snmp_seam_time)
        return snmp_seam_time();
    return static_cast<int64_t>(::time(nullptr));
}

// Fixed device paths, under VORN_ROOT when that is set (read once). A root
// that does not fit is refused (logged once): no path is opened at all.
// Every root taken fits full with each of the paths.
FILE* dot11_open(const char* path)
{
    if (vorn_root_init() != 0) {
        if (!dot11_data.root_refusal_logged)
            log_printf_stub("main", 176, "dot11_open", 1,
                            "SNMP ieee802dot11 - VORN_ROOT longer than %u characters: refused\n",
                            (unsigned)VORN_ROOT_MAX);
        dot11_data.root_refusal_logged = true;
        return nullptr;
    }
    // The longest path opened here is "/proc/net/wireless" with 18 characters; a longer new path
    // means checking the 31.
    char full[VORN_PATH_SIZE(31)];   // the fixed paths are shorter
    if (!vorn_root_path(path, full, sizeof full))
        return nullptr;
    // Only a regular file is read: a named pipe, a device or a folder there
    // is not opened (never waited on) and reads as a missing file.
    return fopen_regular(full);
}

void dot11_copy_text(char* dst, size_t cap, const char* src)
{
    // Cuts text that is too long and always terminates it. cap must be at least 1, because cap - 1
    // would wrap for 0.
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// ---- row lists -------------------------------------------------------------

void dot11_free_list(int table)
{
    dot11_node* n = dot11_data.lists[table];
    while (n) {
        // The link is read before the node that holds it is freed.
        dot11_node* next = n->next;
        free(n->row);
        free(n);
        n = next;
    }
    dot11_data.lists[table] = nullptr;
}

// prev_link is the address of whichever pointer leads to this node, the list head or a neighbour's
// next, so the first node needs no special case. The node is only taken out; the caller frees it.
void dot11_unlink(dot11_node* n)
{
    *n->prev_link = n->next;
    if (n->next)
        n->next->prev_link = n->prev_link;
}

// Puts n where link points and moves the old occupant behind it. With 2 -> 5 and link at the next
// field of 2, inserting 3 gives 2 -> 3 -> 5; a link holding null makes n the last node.
void dot11_link_before(dot11_node** link, dot11_node* n)
{
    n->next = *link;
    n->prev_link = link;
    if (*link)
        (*link)->prev_link = &n->next;
    *link = n;
}

// Sorted by interface index; a row for an index already listed replaces
// the old one.
bool dot11_insert(int table, const void* row, size_t size, int32_t ifindex)
{
    dot11_node* n = static_cast<dot11_node*>(calloc(1, sizeof *n));
    void* copy = malloc(size);
    // free accepts null, so one branch serves either failed allocation, and the list has not been
    // touched yet.
    if (!n || !copy) {
        free(n);
        free(copy);
        return false;
    }
    memcpy(copy, row, size);
    n->row = copy;
    n->ifindex = ifindex;
    dot11_node** link = &dot11_data.lists[table];
    while (*link) {
        dot11_node* cur = *link;
        if (cur->ifindex == ifindex) {
            // The new node goes in right behind the old one before that is removed, so the order
            // holds: 2 -> 5 -> 9 becomes 2 -> 5 -> 5' -> 9 and then 2 -> 5' -> 9.
            dot11_link_before(&cur->next, n);
            dot11_unlink(cur);
            free(cur->row);
            free(cur);
            return true;
        }
        if (cur->ifindex > ifindex)
            break;
        link = &cur->next;
    }
    // Reached with link at the first larger index, at the end of the list, or at the head of an
    // empty one.
    dot11_link_before(link, n);
    return true;
}

// ---- gathering ----------------------------------------------------------------

bool dot11_wext(int fd, unsigned long request, struct iwreq* wrq, const char* name)
{
    // Only the name part is set here. The request's arguments sit in the union u, which the caller
    // must have cleared and filled beforehand. A name is cut to 15 characters so that the zeroed
    // last byte ends it.
    memset(wrq->ifr_name, 0, sizeof wrq->ifr_name);
    memcpy(wrq->ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    return dot11_ioctl(fd, request, wrq) >= 0;
}

// Reads one blank-separated number; "54." is 54.
bool dot11_number(const char** p, int base, long* out)
{
    const char* s = *p;
    while (*s == ' ' || *s == '\t')
        s++;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = strtol(s, &end, base);
    if (end == s || errno)
        return false;
    // Skipping the dot lets the next call start on the following blank: " 54. -56." yields 54 and
    // then -56. The position and result change only on success.
    if (*end == '.')
        end++;
    *out = v;
    *p = end;
    return true;
}

// Statistics from the proc file, for drivers that do not answer the ioctl.
bool dot11_proc_wireless(const char* name, struct iw_statistics* st)
{
    FILE* f = dot11_open("/proc/net/wireless");
    if (!f)
        return false;
    char line[1024];
    bool found = false;
    size_t nl = strlen(name);
    while (!found && fgets(line, sizeof line, f)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        // The colon test keeps "wlan1" from matching the line of "wlan10:", and also passes over
        // the header lines.
        if (strncmp(p, name, nl) != 0 || p[nl] != ':')
            continue;
        p += nl + 1;
        long v[10];
        int i;
        // The first field, the status, is hexadecimal; the nine after it are decimal. A line with
        // fewer than ten readable numbers ends the search without a result, leaving st unchanged.
        for (i = 0; i < 10; i++)
            if (!dot11_number(&p, i == 0 ? 16 : 10, &v[i]))
                break;
        if (i < 10)
            break;
        memset(st, 0, sizeof *st);
        st->status = static_cast<uint16_t>(v[0]);
        st->qual.qual = static_cast<uint8_t>(v[1]);
        // The cast keeps the low byte, the form the ioctl also uses: a printed level of -56 is
        // stored as 200.
        st->qual.level = static_cast<uint8_t>(v[2]);
        st->qual.noise = static_cast<uint8_t>(v[3]);
        st->discard.nwid = static_cast<uint32_t>(v[4]);
        st->discard.code = static_cast<uint32_t>(v[5]);
        st->discard.fragment = static_cast<uint32_t>(v[6]);
        st->discard.retries = static_cast<uint32_t>(v[7]);
        st->discard.misc = static_cast<uint32_t>(v[8]);
        st->miss.beacon = static_cast<uint32_t>(v[9]);
        found = true;
    }
    fclose(f);
    return found;
}

void dot11_read_identity(dot11_ifinfo* info)
{
    char buf[256];
    FILE* f = dot11_open("/etc/board.info");
    if (f) {
        char line[80];
        while (fgets(line, sizeof line, f)) {
            // The first line found for each key wins. The system id ends at a blank, while the
            // board name may contain blanks and runs to the line end. Both widths of 79 fit buf.
            if (!info->has_sysid && sscanf(line, "board.sysid=%79s", buf) == 1) {
                dot11_copy_text(info->sysid, sizeof info->sysid, buf);
                info->has_sysid = true;
            } else if (!info->has_board_name && sscanf(line, "board.name=%79[^\n]", buf) == 1) {
                dot11_copy_text(info->board_name, sizeof info->board_name, buf);
                info->has_board_name = true;
            }
        }
        fclose(f);
    }
    // Set without any file, so the manufacturer column is present for every gathered interface.
    dot11_copy_text(info->manufacturer, sizeof info->manufacturer, dot11_manufacturer);
    f = dot11_open("/usr/lib/version");
    if (f) {
        if (fgets(buf, sizeof buf, f)) {
            // strcspn stops at the newline or at the terminator, so a line without a newline is
            // left as it is. Only the first line of the file is used.
            buf[strcspn(buf, "\n")] = 0;
            dot11_copy_text(info->version, sizeof info->version, buf);
            info->has_version = true;
        }
        fclose(f);
    }
}

// False when the interface is not wireless or has no hardware address.
bool dot11_gather(int fd, const char* name, dot11_ifinfo* info)
{
    struct iwreq wrq;
    // Clears every has_ flag of the previous interface, so a request that fails below simply
    // leaves its figure absent.
    memset(info, 0, sizeof *info);
    dot11_copy_text(info->name, sizeof info->name, name);

    memset(&wrq, 0, sizeof wrq);
    // Interfaces without wireless extensions fail this request, which makes it the test for a
    // wireless interface; wired ones stop here.
    if (!dot11_wext(fd, SIOCGIWNAME, &wrq, name))
        return false;
    memcpy(info->protocol, wrq.u.name, IFNAMSIZ);
    info->protocol[IFNAMSIZ] = 0;

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    if (dot11_ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
        return false;
    memcpy(info->hwaddr, ifr.ifr_hwaddr.sa_data, 6);

    // wrq is cleared before each request because the answer to the last one is still in the same
    // union. For requests with bulk answers it carries only the address and size of the target.
    memset(&wrq, 0, sizeof wrq);
    wrq.u.data.pointer = &info->range;
    wrq.u.data.length = sizeof info->range;
    info->has_range = dot11_wext(fd, SIOCGIWRANGE, &wrq, name);

    memset(&wrq, 0, sizeof wrq);
    if (dot11_wext(fd, SIOCGIWFREQ, &wrq, name)) {
        info->freq = wrq.u.freq;
        info->has_freq = true;
    }

    memset(&wrq, 0, sizeof wrq);
    wrq.u.essid.pointer = info->essid;
    wrq.u.essid.length = sizeof info->essid;
    if (dot11_wext(fd, SIOCGIWESSID, &wrq, name)) {
        // The buffer has one byte more than the longest name; ending it here means later string
        // calls cannot run past it.
        info->essid[sizeof info->essid - 1] = 0;
        info->has_essid = true;
    }

    memset(&wrq, 0, sizeof wrq);
    // Only whether the driver answers is kept; dot11_fill_rows uses it to choose the BSS type.
    info->has_ap = dot11_wext(fd, SIOCGIWAP, &wrq, name);

    memset(&wrq, 0, sizeof wrq);
    if (dot11_wext(fd, SIOCGIWRTS, &wrq, name)) {
        info->rts = wrq.u.rts.value;
        info->has_rts = true;
    }

    memset(&wrq, 0, sizeof wrq);
    if (dot11_wext(fd, SIOCGIWFRAG, &wrq, name)) {
        info->frag = wrq.u.frag.value;
        info->has_frag = true;
    }

    memset(&wrq, 0, sizeof wrq);
    if (dot11_wext(fd, SIOCGIWMODE, &wrq, name)) {
        info->mode = wrq.u.mode;
        info->has_mode = true;
    }

    memset(&wrq, 0, sizeof wrq);
    if (dot11_wext(fd, SIOCGIWPOWER, &wrq, name)) {
        info->power = wrq.u.power;
        info->has_power = true;
    }

    memset(&wrq, 0, sizeof wrq);
    wrq.u.data.pointer = &info->stats;
    wrq.u.data.length = sizeof info->stats;
    wrq.u.data.flags = 1;
    info->has_stats = dot11_wext(fd, SIOCGIWSTATS, &wrq, name);
    // The proc file is tried only after the ioctl has failed, and fills the same structure, so
    // later code need not know the source.
    if (!info->has_stats)
        info->has_stats = dot11_proc_wireless(name, &info->stats);

    // The identity belongs to the device, not the interface, so the same texts are read again for
    // each one.
    dot11_read_identity(info);
    return true;
}

double dot11_freq_value(const struct iw_freq& f)
{
    // The kernel gives a frequency as mantissa and power of ten: m = 2437 with e = 6 and m =
    // 243700000 with e = 1 both give 2437000000.
    return static_cast<double>(f.m) * pow(10.0, f.e);
}

// The last match wins, so longer names must stand after their prefixes: "IEEE 802.11Tg" matches
// type 6 first and ends as 8. "IEEE 802.11bg" contains only the 802.11b text and gives 2. No match
// gives 0, which leaves the column out.
int32_t dot11_phy_type(const char* protocol)
{
    static const struct { const char* text; int32_t type; } phy[] = {
        {"IEEE 802.11-FS", 1}, {"IEEE 802.11b", 2}, {"IEEE 802.11-IR", 3},
        {"IEEE 802.11a", 4},   {"IEEE 802.11g", 5}, {"IEEE 802.11T", 6},
        {"IEEE 802.11Ta", 7},  {"IEEE 802.11Tg", 8},
    };
    int32_t type = 0;
    for (const auto& p : phy)
        if (strstr(protocol, p.text))
            type = p.type;
    return type;
}

void dot11_fill_key(dot11_key* k, const dot11_ifinfo* info, int32_t ifindex)
{
    snprintf(k->key, sizeof k->key, "%04d", static_cast<int>(ifindex));
    dot11_copy_text(k->ifname, sizeof k->ifname, info->name);
    k->ifindex = ifindex;
}

// Tells whether a row has at least one column to export. Station, operation and resource rows
// always do, so in practice this drops only the two PHY rows.
template <typename Row>
bool dot11_any(const Row& r)
{
    for (bool h : r.has)
        if (h)
            return true;
    return false;
}

void dot11_fill_rows(const dot11_ifinfo* info, int32_t ifindex)
{
    dot11_station_config_row sc;
    // Zeroing each row clears its has flags and the unused ends of its texts; dot11_insert then
    // copies the whole local row to the heap.
    memset(&sc, 0, sizeof sc);
    dot11_fill_key(&sc.k, info, ifindex);
    memcpy(sc.station_id, info->hwaddr, 6);
    sc.has[1] = true;
    sc.privacy_implemented = 1;
    sc.has[7] = true;
    if (info->has_power) {
        // Reports 2 (power save) only when power saving is not disabled and bit 0 of the flags is
        // set, otherwise 1 (active). Without an answer from the driver the column is absent.
        sc.power_management_mode = (!info->power.disabled && (info->power.flags & 1)) ? 2 : 1;
        sc.has[8] = true;
    }
    // An empty network name counts as no name, and its column is left out.
    if (info->has_essid && info->essid[0]) {
        dot11_copy_text(sc.desired_ssid, sizeof sc.desired_ssid, info->essid);
        sc.has[9] = true;
    }
    if (info->has_mode && info->mode < 7) {
        // Mode 1, ad hoc, becomes 2 (independent). Modes 0 and 2 to 6 become 1 (infrastructure)
        // when the access point request was answered and 3 (any) when not.
        sc.desired_bss_type = info->mode == 1 ? 2 : (!info->has_ap ? 3 : 1);
        sc.has[10] = true;
    }
    if (info->has_range && info->range.num_bitrates > 0) {
        uint32_t n = info->range.num_bitrates;
        // The count comes from the driver while the array has a fixed size, so it is limited
        // before the loop.
        if (n > IW_MAX_BITRATES)
            n = IW_MAX_BITRATES;
        // One byte per rate in 500 kbit/s: a rate that does not fit is left out.
        uint32_t k = 0;
        for (uint32_t i = 0; i < n; i++) {
            // 11000000 bit/s gives 22 and 54000000 gives 108. The largest value that fits, 255, is
            // 127.5 Mbit/s, so 144400000 with its 288 is skipped.
            int32_t units = info->range.bitrate[i] / 500000;
            if (units >= 0 && units <= 255)
                sc.rate_set[k++] = static_cast<uint8_t>(units);
        }
        sc.rate_count = k;
        // If no rate fitted, the column is left out instead of exported empty.
        sc.has[11] = k > 0;
    }
    if (dot11_any(sc))
        dot11_insert(DOT11_STATION_CONFIG, &sc, sizeof sc, ifindex);

    dot11_operation_row op;
    memset(&op, 0, sizeof op);
    dot11_fill_key(&op.k, info, ifindex);
    memcpy(op.mac_address, info->hwaddr, 6);
    op.has[1] = true;
    // The current threshold is preferred; the driver's maximum stands in when that request failed.
    if (info->has_rts) {
        op.rts_threshold = info->rts;
        op.has[2] = true;
    } else if (info->has_range) {
        op.rts_threshold = info->range.max_rts;
        op.has[2] = true;
    }
    // Unlike the RTS threshold, a value of 0 is treated as not available here.
    if (info->has_frag && info->frag != 0) {
        op.fragmentation_threshold = info->frag;
        op.has[5] = true;
    }
    if (info->has_sysid) {
        dot11_copy_text(op.product_id, sizeof op.product_id, info->sysid);
        op.has[9] = true;
    }
    if (dot11_any(op))
        dot11_insert(DOT11_OPERATION, &op, sizeof op, ifindex);

    // Without statistics there is no counters row at all, so the agent gets no misleading zeros.
    if (info->has_stats) {
        dot11_counters_row c;
        memset(&c, 0, sizeof c);
        dot11_fill_key(&c.k, info, ifindex);
        // Three discard causes are added up: 2, 0 and 3 give 5. Retries and undecryptable frames
        // have columns of their own and are not counted here.
        c.failed_count = info->stats.discard.nwid + info->stats.discard.fragment +
                         info->stats.discard.misc;
        c.retry_count = info->stats.discard.retries;
        c.wep_undecryptable_count = info->stats.discard.code;
        c.has[3] = c.has[4] = c.has[14] = true;
        dot11_insert(DOT11_COUNTERS, &c, sizeof c, ifindex);
    }

    dot11_resource_info_row ri;
    memset(&ri, 0, sizeof ri);
    dot11_fill_key(&ri.k, info, ifindex);
    // The first three bytes of a hardware address identify its maker.
    memcpy(ri.manufacturer_oui, info->hwaddr, 3);
    ri.has[1] = true;
    dot11_copy_text(ri.manufacturer_name, sizeof ri.manufacturer_name, info->manufacturer);
    ri.has[2] = true;
    if (info->has_board_name) {
        dot11_copy_text(ri.product_name, sizeof ri.product_name, info->board_name);
        ri.has[3] = true;
    }
    if (info->has_version) {
        dot11_copy_text(ri.product_version, sizeof ri.product_version, info->version);
        ri.has[4] = true;
    }
    if (dot11_any(ri))
        dot11_insert(DOT11_RESOURCE_INFO, &ri, sizeof ri, ifindex);

    dot11_phy_operation_row po;
    memset(&po, 0, sizeof po);
    dot11_fill_key(&po.k, info, ifindex);
    po.phy_type = dot11_phy_type(info->protocol);
    // Type 0 means the protocol text was not recognised, and then no row is inserted.
    po.has[1] = po.phy_type != 0;
    if (dot11_any(po))
        dot11_insert(DOT11_PHY_OPERATION, &po, sizeof po, ifindex);

    dot11_phy_dsss_row ds;
    memset(&ds, 0, sizeof ds);
    dot11_fill_key(&ds.k, info, ifindex);
    if (info->has_range && info->has_freq) {
        // The current frequency is looked up in the driver's frequency list to get its channel.
        // Both sides pass through dot11_freq_value, so different mantissa and exponent pairs for
        // one frequency still compare equal. A driver that reports 6 instead of 2437000000 finds
        // no match, and the row is dropped.
        double cur = dot11_freq_value(info->freq);
        uint32_t n = info->range.num_frequency;
        if (n > IW_MAX_FREQUENCIES)
            n = IW_MAX_FREQUENCIES;
        for (uint32_t i = 0; i < n; i++) {
            if (dot11_freq_value(info->range.freq[i]) == cur) {
                ds.current_channel = info->range.freq[i].i;
                ds.has[1] = true;
                break;
            }
        }
    }
    if (dot11_any(ds))
        dot11_insert(DOT11_PHY_DSSS, &ds, sizeof ds, ifindex);
}

void dot11_load_tables()
{
    int64_t now = dot11_now();
    // A clock set back (the device sets it from GPS) also reloads.
    if (dot11_data.loaded && now >= dot11_data.last_reload &&
        now - dot11_data.last_reload < dot11_reload_secs)
        return;
    // Stamped before the work, so a failed attempt also waits out the interval before the next
    // try.
    dot11_data.last_reload = now;
    dot11_data.loaded = true;

    // The socket carries no traffic; it is only a handle for the interface ioctls, so the first
    // family the kernel offers will do.
    static const int families[] = {AF_INET, AF_IPX, AF_AX25, AF_APPLETALK};
    int fd = -1;
    for (int fam : families) {
        fd = dot11_socket(fam, SOCK_DGRAM, 0);
        if (fd >= 0)
            break;
    }
    // This return comes before the lists are freed, so the rows of the last good load stay in use.
    if (fd < 0) {
        log_printf_stub("main", 674, "loadTables", 1, "SNMP ieee802dot11.loadTables() - %s\n",
                        "socket open failure");
        return;
    }

    // From here the old rows are gone: if the device list cannot be opened, the tables stay empty
    // until a later reload.
    for (int t = 0; t < DOT11_TABLES; t++)
        dot11_free_list(t);

    FILE* f = dot11_open("/proc/net/dev");
    if (!f) {
        close(fd);
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        // Header lines have no colon. Only the text before the first colon is used, so counters
        // that follow it without a blank do no harm.
        char* colon = strchr(line, ':');
        if (!colon)
            continue;
        char* p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        size_t len = static_cast<size_t>(colon - p);
        // Besides empty names this drops those of 16 or more characters, which keeps the copy and
        // its terminator inside name.
        if (colon < p || len == 0 || len >= IFNAMSIZ)
            continue;
        char name[IFNAMSIZ];
        memcpy(name, p, len);
        name[len] = 0;

        if (!dot11_gather(fd, name, &dot11_info))
            continue;
        // An index of 0 means none is known; the row could then be neither sorted nor named in an
        // OID, so the interface is logged and skipped.
        int ifindex = ifcache_get_ifindex(name);
        if (ifindex == 0) {
            // One log line: the name escaped, one line end.
            char text[4 * IFNAMSIZ];
            log_escape(name, len, text, sizeof text);
            log_printf_stub("main", 733, "load80211Structs", 2, "SNMP %s - %s %s\n",
                            "ieee802dot11.load80211Structs()", text, "has no ifIndex");
            continue;
        }
        dot11_fill_rows(&dot11_info, ifindex);
    }
    fclose(f);
    close(fd);
}

// ---- export ------------------------------------------------------------------------

int dot11_add_station_config(void* ctx, uint32_t column, int32_t ifindex, uint8_t type,
                             const void* value, uint32_t len)
{
    // This wrapper and the five below fix the table number, so an export function cannot send a
    // column to another table by mistake.
    return dot11_add_column(ctx, DOT11_STATION_CONFIG, column, ifindex, type, value, len);
}
int dot11_add_operation(void* ctx, uint32_t column, int32_t ifindex, uint8_t type,
                        const void* value, uint32_t len)
{
    return dot11_add_column(ctx, DOT11_OPERATION, column, ifindex, type, value, len);
}
int dot11_add_counters(void* ctx, uint32_t column, int32_t ifindex, uint8_t type,
                       const void* value, uint32_t len)
{
    return dot11_add_column(ctx, DOT11_COUNTERS, column, ifindex, type, value, len);
}
int dot11_add_resource_info(void* ctx, uint32_t column, int32_t ifindex, uint8_t type,
                            const void* value, uint32_t len)
{
    return dot11_add_column(ctx, DOT11_RESOURCE_INFO, column, ifindex, type, value, len);
}
int dot11_add_phy_operation(void* ctx, uint32_t column, int32_t ifindex, uint8_t type,
                            const void* value, uint32_t len)
{
    return dot11_add_column(ctx, DOT11_PHY_OPERATION, column, ifindex, type, value, len);
}
int dot11_add_phy_dsss(void* ctx, uint32_t column, int32_t ifindex, uint8_t type,
                       const void* value, uint32_t len)
{
    return dot11_add_column(ctx, DOT11_PHY_DSSS, column, ifindex, type, value, len);
}

uint32_t dot11_text_len(const char* s)
{
    // Octet strings travel with a length, and the terminator is not part of it.
    return static_cast<uint32_t>(strlen(s));
}

// Sends only the columns marked present. Text and byte values are passed as pointers into the
// list's row, which stays allocated until a later reload frees it.
void dot11_export_station_config(void* ctx, const dot11_station_config_row* r)
{
    int32_t ix = r->k.ifindex;
    if (r->has[1])
        dot11_add_station_config(ctx, 1, ix, ABZ_OCTET_STRING, r->station_id, 6);
    if (r->has[7])
        dot11_add_station_config(ctx, 7, ix, ABZ_INTEGER, &r->privacy_implemented, 4);
    if (r->has[8])
        dot11_add_station_config(ctx, 8, ix, ABZ_INTEGER, &r->power_management_mode, 4);
    if (r->has[9])
        dot11_add_station_config(ctx, 9, ix, ABZ_OCTET_STRING, r->desired_ssid,
                                 dot11_text_len(r->desired_ssid));
    if (r->has[10])
        dot11_add_station_config(ctx, 10, ix, ABZ_INTEGER, &r->desired_bss_type, 4);
    // The rate bytes may include a zero, so their length is the stored count and not a string
    // length.
    if (r->has[11])
        dot11_add_station_config(ctx, 11, ix, ABZ_OCTET_STRING, r->rate_set, r->rate_count);
}

void dot11_export_operation(void* ctx, const dot11_operation_row* r)
{
    int32_t ix = r->k.ifindex;
    if (r->has[1])
        dot11_add_operation(ctx, 1, ix, ABZ_OCTET_STRING, r->mac_address, 6);
    if (r->has[2])
        dot11_add_operation(ctx, 2, ix, ABZ_INTEGER, &r->rts_threshold, 4);
    if (r->has[5])
        dot11_add_operation(ctx, 5, ix, ABZ_INTEGER, &r->fragmentation_threshold, 4);
    if (r->has[9])
        dot11_add_operation(ctx, 9, ix, ABZ_OCTET_STRING, r->product_id,
                            dot11_text_len(r->product_id));
}

void dot11_export_counters(void* ctx, const dot11_counters_row* r)
{
    int32_t ix = r->k.ifindex;
    // The three flags are set together in dot11_fill_rows, so a counters row carries all three
    // columns.
    if (r->has[3])
        dot11_add_counters(ctx, 3, ix, ABZ_COUNTER32, &r->failed_count, 4);
    if (r->has[4])
        dot11_add_counters(ctx, 4, ix, ABZ_COUNTER32, &r->retry_count, 4);
    if (r->has[14])
        dot11_add_counters(ctx, 14, ix, ABZ_COUNTER32, &r->wep_undecryptable_count, 4);
}

void dot11_export_resource_info(void* ctx, const dot11_resource_info_row* r)
{
    int32_t ix = r->k.ifindex;
    if (r->has[1])
        dot11_add_resource_info(ctx, 1, ix, ABZ_OCTET_STRING, r->manufacturer_oui, 3);
    if (r->has[2])
        dot11_add_resource_info(ctx, 2, ix, ABZ_OCTET_STRING, r->manufacturer_name,
                                dot11_text_len(r->manufacturer_name));
    if (r->has[3])
        dot11_add_resource_info(ctx, 3, ix, ABZ_OCTET_STRING, r->product_name,
                                dot11_text_len(r->product_name));
    if (r->has[4])
        dot11_add_resource_info(ctx, 4, ix, ABZ_OCTET_STRING, r->product_version,
                                dot11_text_len(r->product_version));
}

void dot11_export_phy_operation(void* ctx, const dot11_phy_operation_row* r)
{
    if (r->has[1])
        dot11_add_phy_operation(ctx, 1, r->k.ifindex, ABZ_INTEGER, &r->phy_type, 4);
}

void dot11_export_phy_dsss(void* ctx, const dot11_phy_dsss_row* r)
{
    if (r->has[1])
        dot11_add_phy_dsss(ctx, 1, r->k.ifindex, ABZ_INTEGER, &r->current_channel, 4);
}

// Row must be the type that dot11_fill_rows stored for this table. The list holds untyped
// pointers, so the compiler cannot notice a mismatched table number, and fn would read the wrong
// layout.
template <typename Row>
void dot11_export_list(void* ctx, int table, void (*fn)(void*, const Row*))
{
    for (dot11_node* n = dot11_data.lists[table]; n; n = n->next)
        fn(ctx, static_cast<const Row*>(n->row));
}

int dot11_load(void* ctx)
{
    // May return without gathering, but the export below runs on every call, so the agent gets the
    // full set of rows even inside the reload interval.
    dot11_load_tables();
    dot11_export_list<dot11_station_config_row>(ctx, DOT11_STATION_CONFIG,
                                                dot11_export_station_config);
    dot11_export_list<dot11_operation_row>(ctx, DOT11_OPERATION, dot11_export_operation);
    dot11_export_list<dot11_counters_row>(ctx, DOT11_COUNTERS, dot11_export_counters);
    dot11_export_list<dot11_phy_operation_row>(ctx, DOT11_PHY_OPERATION,
                                               dot11_export_phy_operation);
    dot11_export_list<dot11_phy_dsss_row>(ctx, DOT11_PHY_DSSS, dot11_export_phy_dsss);
    dot11_export_list<dot11_resource_info_row>(ctx, DOT11_RESOURCE_INFO,
                                               dot11_export_resource_info);
    return 0;
}

// The leading 42 packs the arcs 1 and 2 into one number, 40 * 1 + 2, as BER does, so this is
// 1.2.840.10036.
const abz_oid dot11_module_oid = {3, {42, 840, 10036}};
const abz_oid dot11_module_oid2 = {3, {42, 840, 10036}};

}  // namespace

int dot11_add_column(void* ctx, int table, uint32_t column, int32_t ifindex, uint8_t type,
                     const void* value, uint32_t len)
{
    odb_value v;
    memset(&v, 0, sizeof v);
    v.type = type;
    switch (type) {
    case ABZ_INTEGER:
        // value is an untyped pointer, so the bytes are copied out. len matters only for octet
        // strings; every other type reads its own fixed size.
        memcpy(&v.data.integer, value, sizeof v.data.integer);
        break;
    case ABZ_COUNTER32:
    case ABZ_GAUGE32:
    case ABZ_TIMETICKS:
        memcpy(&v.data.unsigned32, value, sizeof v.data.unsigned32);
        break;
    case ABZ_OCTET_STRING:
        v.data.octets.len = len;
        // Only the address is stored in v, so the caller's bytes must stay valid at least through
        // the odb_add call.
        v.data.octets.data = static_cast<const uint8_t*>(value);
        break;
    case ABZ_OBJECT_ID:
        v.data.oid = static_cast<const abz_oid*>(value);
        break;
    case ABZ_COUNTER64: {
        // Expects two 32-bit words with the high one first, whatever the byte order of the host.
        const uint32_t* w = static_cast<const uint32_t*>(value);
        v.data.counter64.high = w[0];
        v.data.counter64.low = w[1];
        break;
    }
    default:
        abz_set_error("invalid type (0x%02x) specified", type);
        return -1;
    }
    // Checked before the arc arrays are indexed. Unlike an unknown type, a bad table number
    // returns -1 without setting an error text.
    if (table < 0 || table >= DOT11_TABLES)
        return -1;
    abz_oid oid;
    memset(&oid, 0, sizeof oid);
    oid.id[0] = 42;
    oid.id[1] = 840;
    oid.id[2] = 10036;
    // n counts the arcs written so far. Counters column 4 of interface 3 becomes
    // 42.840.10036.2.2.1.4.3 with a count of 8; a resource column has one arc more and ends at 9.
    uint32_t n = 3;
    for (uint32_t i = 0; i < dot11_table_narcs[table]; i++)
        oid.id[n++] = dot11_table_arcs[table][i];
    oid.id[n++] = column;
    oid.id[n++] = static_cast<uint32_t>(ifindex);
    oid.count = n;
    return odb_add(ctx, &oid, &v);
}

extern "C" {
// C linkage and default visibility keep the symbol reachable under its plain name from outside the
// library. dot11_load is the only callback supplied.
__attribute__((visibility("default"))) abz_plugin_module module = {
    "ieee802dot11",
    "The MIB module for IEEE 802.11 entities.",
    &dot11_module_oid,
    &dot11_module_oid2,
    nullptr,
    nullptr,
    dot11_load,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
}
