// Bridge forwarding table and LAN address sweep.
#include "netlist.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "regfile.h"
#include "rootpath.h"

// Older bridge ioctl commands.
enum {
    BRCTL_GET_BRIDGES_CMD = 1,
    BRCTL_GET_BRIDGE_INFO_CMD = 6,
    BRCTL_GET_PORT_LIST_CMD = 7,
    BRCTL_GET_FDB_ENTRIES_CMD = 18,
};
static const unsigned long NETLIST_SIOCGIFBR = 0x8940;
static const unsigned long NETLIST_SIOCDEVPRIVATE = 0x89F0;
// Number of records asked for per forwarding-table call. The read loop also uses it to size each
// growth step of its buffer, so both must use the same value.
static const uint32_t FDB_CHUNK = 128;
// Total time in milliseconds that the sweep listens for answers, counted once from after the last
// send, not restarted for each packet.
static const int SWEEP_WAIT_MS = 200;

// ---------------------------------------------------------------- bridges

static int bridge_ioctl(int fd, const char* brname, unsigned long a0, void* a1,
                        unsigned long a2, unsigned long a3)
{
    unsigned long args[4] = {a0, (unsigned long)a1, a2, a3};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // At most 15 bytes are copied into the zeroed field, so the name stays terminated.
    memcpy(ifr.ifr_name, brname, strnlen(brname, IFNAMSIZ - 1));
    ifr.ifr_data = (char*)args;
    return ioctl(fd, NETLIST_SIOCDEVPRIVATE, &ifr);
}

// Turns n raw kernel records into entries, dropping local ones and those on unnamed ports. The
// result can be shorter than n but never longer, so out needs room for n entries. Kept entries
// stay in the kernel's order.
uint32_t bridge_fdb_convert(const uint8_t* records, uint32_t n,
                            const char port_names[NETLIST_MAX_PORTS][16],
                            struct bridge_fdb_entry* out)
{
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* r = records + (size_t)i * NETLIST_FDB_RECORD_SIZE;
        if (r[7] != 0)          // is-local
            continue;
        // The port number is split over two bytes, low part at offset 6 and high part at offset
        // 12. With 0x05 and 0x01 there, the port is 5 + 256 = 261.
        uint32_t port = (uint32_t)r[6] | ((uint32_t)r[12] << 8);
        // An entry on a port we cannot name is left out on its own; it does
        // not end the bridge's list.
        if (port >= NETLIST_MAX_PORTS || port_names[port][0] == '\0')
            continue;
        struct bridge_fdb_entry* e = &out[k++];
        memset(e, 0, sizeof *e);
        memcpy(e->port, port_names[port], 15);
        memcpy(e->mac, r, 6);
        // Copied out with memcpy because a byte buffer gives no alignment for a 32-bit read. A raw
        // value of 1250 becomes 12.5 seconds.
        uint32_t ageing;
        memcpy(&ageing, r + 8, 4);   // native order, in hundredths of a second
        e->ageing = (float)((double)ageing / 100.0);
    }
    return k;
}

// Fills entries and count of a record whose name is already set. If memory for the tables runs
// out, the record keeps a null list and a count of 0, which the writer and the free function both
// accept. The entries belong to the record and are released by free_bridge_fdb.
static void read_one_bridge(int fd, struct bridge_record* rec)
{
    // Indexed by port number, as the kernel fills the list.
    char (*port_names)[16] = (char (*)[16])calloc(NETLIST_MAX_PORTS, 16);
    int* port_index = (int*)calloc(NETLIST_MAX_PORTS, sizeof(int));
    rec->entries = nullptr;
    rec->count = 0;
    if (!port_names || !port_index) {
        free(port_names);
        free(port_index);
        return;
    }

    unsigned char info[256];
    memset(info, 0, sizeof info);
    bridge_ioctl(fd, rec->name, BRCTL_GET_BRIDGE_INFO_CMD, info, 0, 0);
    if (bridge_ioctl(fd, rec->name, BRCTL_GET_PORT_LIST_CMD, port_index,
                     NETLIST_MAX_PORTS, 0) >= 0) {
        // Slot p holds the interface index of port p, or 0 when no such port exists. Slots that
        // give no name stay empty strings, which is how bridge_fdb_convert recognises a port to
        // leave out.
        for (int p = 0; p < NETLIST_MAX_PORTS; p++) {
            char name[IF_NAMESIZE + 1];
            if (port_index[p] > 0 && if_indextoname((unsigned)port_index[p], name))
                memcpy(port_names[p], name, 15);
        }
    }

    uint8_t* buf = nullptr;
    uint32_t have = 0;
    for (;;) {
        // Makes room for one more full chunk before each call. If realloc fails, the old block is
        // still valid and the records read so far are converted.
        uint8_t* grown = (uint8_t*)realloc(
            buf, (size_t)(have + FDB_CHUNK) * NETLIST_FDB_RECORD_SIZE);
        if (!grown)
            break;
        buf = grown;
        // The last argument is the number of records to skip, so each call continues where the
        // previous one stopped: 0, then 128 after a full chunk, and so on. A result of 0 means the
        // table is finished, a negative one that it could not be read further.
        int got = bridge_ioctl(fd, rec->name, BRCTL_GET_FDB_ENTRIES_CMD,
                               buf + (size_t)have * NETLIST_FDB_RECORD_SIZE,
                               FDB_CHUNK, have);
        if (got <= 0)
            break;
        have += (uint32_t)got > FDB_CHUNK ? FDB_CHUNK : (uint32_t)got;
    }

    // One extra entry keeps the request above zero bytes, so a null result means failure even for
    // an empty table.
    rec->entries = (struct bridge_fdb_entry*)calloc(have + 1, sizeof(struct bridge_fdb_entry));
    if (rec->entries && buf)
        rec->count = bridge_fdb_convert(buf, have, port_names, rec->entries);
    free(buf);
    free(port_index);
    free(port_names);
}

// Lists the bridges and reads the table of each. Returns -1 if the socket or index array cannot be
// had, and -2 if a bridge's index no longer has a name; in that case the records before it remain
// in *out and must still be freed.
int read_bridge_fdb(struct bridge_record** out)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int* indices = (int*)calloc(NETLIST_MAX_BRIDGES, sizeof(int));
    if (!indices) {
        close(fd);
        return -1;
    }
    unsigned long args[4] = {BRCTL_GET_BRIDGES_CMD, (unsigned long)indices,
                             NETLIST_MAX_BRIDGES, 0};
    int n = ioctl(fd, NETLIST_SIOCGIFBR, args);
    if (n > NETLIST_MAX_BRIDGES)
        n = NETLIST_MAX_BRIDGES;
    // The extra zeroed record has an empty name and ends the list. An early stop leaves the same
    // mark, since the records not reached are still zeroed.
    if (n > 0 && !*out)
        *out = (struct bridge_record*)calloc((size_t)n + 1, sizeof(struct bridge_record));
    int rc = 0;
    for (int i = 0; i < n && *out; i++) {
        char name[IF_NAMESIZE + 1];
        if (indices[i] <= 0 || !if_indextoname((unsigned)indices[i], name)) {
            rc = -2;
            break;
        }
        struct bridge_record* rec = &(*out)[i];
        memset(rec->name, 0, sizeof rec->name);
        memcpy(rec->name, name, 15);
        read_one_bridge(fd, rec);
    }
    free(indices);
    close(fd);
    return rc;
}

// Accepts null. The bound includes NETLIST_MAX_BRIDGES itself because a full list has its empty
// end record at that index.
void free_bridge_fdb(struct bridge_record* bridges)
{
    if (!bridges)
        return;
    for (int i = 0; i <= NETLIST_MAX_BRIDGES && bridges[i].name[0]; i++)
        free(bridges[i].entries);
    free(bridges);
}

// Interface names are written as JSON string contents.
static void json_text(FILE* out, const char* s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20 || c == 0x7f)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
}

// Every object is written with a trailing comma, and the closing null makes the array valid JSON.
// With no bridges, or a null list, the output is {"brmacs":[null]}.
void brmacs_write(FILE* out, const struct bridge_record* bridges)
{
    fputs("{\"brmacs\":[", out);
    for (int i = 0; bridges && i < NETLIST_MAX_BRIDGES && bridges[i].name[0]; i++) {
        const struct bridge_record* b = &bridges[i];
        for (uint32_t k = 0; b->entries && k < b->count; k++) {
            const struct bridge_fdb_entry* e = &b->entries[k];
            fputs("{\"bridge\":\"", out);
            json_text(out, b->name);
            fputs("\",\"port\":\"", out);
            json_text(out, e->port);
            fprintf(out, "\",\"hwaddr\":\"%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\",\"ageing\":\"%f\"},",
                    e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5],
                    (double)e->ageing);
        }
    }
    fputs("null]}", out);
}

// The result of the read is not checked: after a partial failure the bridges already read are
// still written, and after a complete one the list is just null.
void netlist_send_brmacs(FILE* out)
{
    struct bridge_record* bridges = nullptr;
    read_bridge_fdb(&bridges);
    brmacs_write(out, bridges);
    fflush(out);
    free_bridge_fdb(bridges);
}

// ---------------------------------------------------------------- address pool

int ip_pool_grow(struct ip_pool* pool)
{
    uint32_t cap = pool->capacity ? pool->capacity * 2 : 64;
    // Doubling 0x80000000 wraps to 0 in 32 bits, which this test catches before it could shrink
    // the array.
    if (cap < pool->capacity)
        return -1;
    struct ip_pool_entry* e = (struct ip_pool_entry*)realloc(
        pool->entries, (size_t)cap * sizeof(struct ip_pool_entry));
    if (!e)
        return -1;
    pool->entries = e;
    pool->capacity = cap;
    return 0;
}

void ip_pool_free(struct ip_pool* pool)
{
    free(pool->entries);
    pool->entries = nullptr;
    pool->count = 0;
    pool->capacity = 0;
}

// Inserts an address in network byte order, keeping the pool sorted and free of duplicates.
// Returns 0 also when the address was already there, -1 when the pool cannot grow.
int add_ip(struct ip_pool* pool, uint32_t addr, int own)
{
    if (pool->count == pool->capacity && ip_pool_grow(pool) != 0)
        return -1;
    uint32_t key = ntohl(addr);
    uint32_t i = 0;
    while (i < pool->count && ntohl(pool->entries[i].addr) < key)
        i++;
    if (i < pool->count && pool->entries[i].addr == addr) {
        // An entry can change from host to own but never back, so the order in which interfaces,
        // answers and ARP entries arrive does not matter.
        if (!pool->entries[i].own) {
            pool->entries[i].addr = addr;
            pool->entries[i].own = own;
        }
        return 0;
    }
    memmove(&pool->entries[i + 1], &pool->entries[i],
            (size_t)(pool->count - i) * sizeof(struct ip_pool_entry));
    pool->entries[i].addr = addr;
    pool->entries[i].own = own;
    pool->count++;
    return 0;
}

// Writes one address per line in pool order. Own addresses stay in the pool as markers and are
// skipped here.
int html_output_to(FILE* out, const struct ip_pool* pool)
{
    for (uint32_t i = 0; i < pool->count; i++) {
        if (pool->entries[i].own)
            continue;
        char text[INET_ADDRSTRLEN];
        struct in_addr a;
        a.s_addr = pool->entries[i].addr;
        if (inet_ntop(AF_INET, &a, text, sizeof text))
            fprintf(out, "%s\n", text);
    }
    return 0;
}

int html_output(struct ip_pool* pool)
{
    return html_output_to(stdout, pool);
}

// ---------------------------------------------------------------- sweep

uint16_t netlist_inet_checksum(const uint8_t* data, uint32_t len)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += ((uint32_t)data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i < len)
        sum += (uint32_t)data[i] << 8;
    // Carries above 16 bits are added back in until none remain: 0x1FFFE becomes 0xFFFE + 1 =
    // 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

void netlist_echo_request(uint8_t out[64])
{
    memset(out, 0, 64);
    out[0] = 8;  // echo request, code 0, identifier 0, sequence 0
    // The checksum field must still be zero at this point. Only the first word, 0x0800, is
    // non-zero, so the sum is 0x0800 and its complement 0xF7FF is stored as F7 FF, high byte
    // first.
    uint16_t ck = netlist_inet_checksum(out, 64);
    out[2] = (uint8_t)(ck >> 8);
    out[3] = (uint8_t)ck;
}

// A raw ICMP socket delivers the IP header too, and its length is the low half of the first byte
// in 4-byte units: 0x45 gives 20. An answer to the 64-byte request is therefore 84 bytes long with
// type 0 at offset 20. The exact length test comes first and keeps pkt[hl] inside the packet.
int netlist_is_echo_answer(const uint8_t* pkt, uint32_t len)
{
    if (len < 20)
        return 0;
    uint32_t hl = (uint32_t)(pkt[0] & 0x0f) * 4;
    return len == hl + 64 && pkt[hl] == 0;
}

static ssize_t send_request(int fd, const uint8_t* req, uint32_t dest)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dest;
    return sendto(fd, req, 64, 0, (struct sockaddr*)&to, sizeof to);
}

// The monotonic clock keeps the sweep's deadline unaffected when the system time is set.
static int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The address to sweep an interface at, from its broadcast address brd (as
// SIOCGIFBRDADDR gave it): that address, or, when the interface has none
// (0.0.0.0, which would reach only this device), its subnet's broadcast
// address, its address with every host bit set. 0 when there is none.
static int interface_broadcast(int fd, const struct ifreq* ifr, const struct ifreq* brd,
                               uint32_t* dest)
{
    struct sockaddr_in sin;
    memcpy(&sin, &brd->ifr_broadaddr, sizeof sin);
    if (sin.sin_addr.s_addr != htonl(INADDR_ANY)) {
        *dest = sin.sin_addr.s_addr;
        return 1;
    }
    struct ifreq q = *ifr;
    if (ioctl(fd, SIOCGIFADDR, &q) != 0)
        return 0;
    memcpy(&sin, &q.ifr_addr, sizeof sin);
    uint32_t addr = sin.sin_addr.s_addr;
    q = *ifr;
    if (ioctl(fd, SIOCGIFNETMASK, &q) != 0)
        return 0;
    memcpy(&sin, &q.ifr_netmask, sizeof sin);
    uint32_t mask = sin.sin_addr.s_addr;
    if (addr == htonl(INADDR_ANY))
        return 0;
    *dest = addr | ~mask;
    return 1;
}

// Sends the request to the broadcast address of every interface that is up
// and broadcast-capable and marks the interfaces' own addresses. Returns the
// number of whole sends; *last holds the result of the last send.
static int send_to_interfaces(int raw, const uint8_t* req, struct ip_pool* pool,
                              ssize_t* last)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    uint32_t len = 30 * sizeof(struct ifreq);
    char* buf = nullptr;
    struct ifconf ifc;
    memset(&ifc, 0, sizeof ifc);
    for (;;) {
        char* grown = (char*)realloc(buf, len);
        if (!grown)
            break;
        buf = grown;
        ifc.ifc_len = (int)len;
        ifc.ifc_buf = buf;
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            ifc.ifc_len = 0;
            break;
        }
        // The kernel cuts the list to the buffer without an error, so a completely filled buffer
        // may be missing interfaces. Only a result shorter than the buffer is taken as whole;
        // otherwise the call is repeated with room for ten more.
        if ((uint32_t)ifc.ifc_len < len)
            break;
        len += 10 * sizeof(struct ifreq);
    }
    if (!buf)
        ifc.ifc_len = 0;
    int whole = 0;
    uint32_t n = (uint32_t)ifc.ifc_len / sizeof(struct ifreq);
    for (uint32_t i = 0; i < n; i++) {
        struct ifreq ifr;
        memcpy(&ifr, buf + (size_t)i * sizeof(struct ifreq), sizeof ifr);
        ifr.ifr_name[IFNAMSIZ - 1] = '\0';
        // Every listed address is the device's own, whatever its
        // interface (loopback too): it is never shown as a host.
        struct sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        if (sin.sin_family == AF_INET)
            add_ip(pool, sin.sin_addr.s_addr, 1);
        // The address, flags and broadcast fields of an ifreq share the same storage, and each
        // ioctl overwrites it. Each query therefore starts from a fresh copy of ifr.
        struct ifreq q = ifr;
        if (ioctl(fd, SIOCGIFFLAGS, &q) < 0)
            continue;
        if (!(q.ifr_flags & IFF_UP) || !(q.ifr_flags & IFF_BROADCAST))
            continue;
        q = ifr;
        uint32_t dest;
        if (ioctl(fd, SIOCGIFBRDADDR, &q) == 0 && interface_broadcast(fd, &ifr, &q, &dest)) {
            *last = send_request(raw, req, dest);
            if (*last == 64)
                whole++;
        }
        q = ifr;
        if (ioctl(fd, SIOCGIFADDR, &q) == 0) {
            memcpy(&sin, &q.ifr_addr, sizeof sin);
            add_ip(pool, sin.sin_addr.s_addr, 1);
        }
    }
    close(fd);
    free(buf);
    return whole;
}

// Sweeps the LAN with one broadcast echo request per interface and collects who answers. Returns
// -1 without a raw socket, -2 if broadcasting is not permitted on it, -3 if the last send was not
// whole. Own addresses may already be in the pool when -3 is returned.
int get_bicmp(struct ip_pool* pool)
{
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0)
        return -1;
    int on = 1;
    if (setsockopt(raw, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        close(raw);
        return -2;
    }
    uint8_t req[64];
    netlist_echo_request(req);
    ssize_t last = -1;
    if (send_to_interfaces(raw, req, pool, &last) <= 0)
        last = send_request(raw, req, htonl(INADDR_BROADCAST));
    if (last != 64) {
        close(raw);
        return -3;
    }

    int64_t deadline = now_ms() + SWEEP_WAIT_MS;
    uint8_t pkt[1500];
    for (;;) {
        // Recomputed on each pass, so a packet that arrives shortens the next wait instead of
        // starting a new one.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {raw, POLLIN, 0};
        int pr = poll(&pfd, 1, (int)left);
        if (pr <= 0)
            break;
        int done = 0;
        // Empties the socket without blocking before polling again. An error other than "nothing
        // left" ends the sweep, but the addresses found so far are kept and the result is still 0.
        for (;;) {
            ssize_t got = recv(raw, pkt, sizeof pkt, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got <= 0) {
                done = 1;
                break;
            }
            if (netlist_is_echo_answer(pkt, (uint32_t)got)) {
                uint32_t src;
                // The source address sits at offset 12 of the IP header.
                memcpy(&src, pkt + 12, 4);  // already in network order
                // a loopback source is this device answering itself
                if ((ntohl(src) >> 24) != 127)
                    add_ip(pool, src, 0);
            }
        }
        if (done)
            break;
    }
    close(raw);
    return 0;
}

// ---------------------------------------------------------------- ARP table

int get_arps_from(struct ip_pool* pool, const char* path)
{
    // Only a regular file is read: a named pipe there would hold the
    // listing for good.
    FILE* f = fopen_regular(path);
    if (!f)
        return -1;
    char line[256];
    // The first line is the column heading and is dropped. An empty file gives no hosts and is not
    // an error.
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return 0;
    }
    char addr[16];
    unsigned int flags;
    // Fields marked with * are skipped and not counted, so a good line yields 2: the address and
    // the flags. Reading stops at the first line that does not fit.
    while (fscanf(f, "%15s 0x%*x 0x%x %*s %*s %*s\n", addr, &flags) == 2) {
        struct in_addr a;
        // Flag 0x2 marks a completed entry, one whose hardware address was resolved. Others are
        // lookups without an answer and do not prove a host is there.
        if ((flags & 0x2) && inet_pton(AF_INET, addr, &a) == 1)
            add_ip(pool, a.s_addr, 0);
    }
    fclose(f);
    return 0;
}

int get_arps(struct ip_pool* pool)
{
    static const char fixed[] = "/proc/net/arp";
    char path[VORN_PATH_SIZE(sizeof fixed)];
    if (!vorn_root_path(fixed, path, sizeof path))
        return -1;
    return get_arps_from(pool, path);
}

int netlist_ipscan(struct ip_pool* pool)
{
    if (vorn_root_init() != 0)
        return -1;
    // Neither result is checked, so either source can fill the pool alone: if the raw socket
    // cannot be opened, the hosts in the ARP table are still listed.
    get_bicmp(pool);
    get_arps(pool);
    return 0;
}

int netlist_send_ipscan(FILE* out)
{
    struct ip_pool pool;
    memset(&pool, 0, sizeof pool);
    // The pool needs no freeing here, because netlist_ipscan fails only before it adds anything.
    // Nothing has been written to out either.
    if (netlist_ipscan(&pool) != 0)
        return -1;
    html_output_to(out, &pool);
    fflush(out);
    ip_pool_free(&pool);
    return 0;
}
