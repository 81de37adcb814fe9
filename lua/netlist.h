// Network listings shared by vlib and webtools: the MAC addresses learnt by
// the Ethernet bridges (printed as JSON) and the LAN address sweep (broadcast
// ping plus complete ARP entries, printed one address per line).
#pragma once
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One address of the sweep; addr in network byte order.
struct ip_pool_entry {
    uint32_t addr;
    int own;  // 1 = an address of this device, 0 = discovered
};

// Growable array kept sorted by the numeric value of the address.
struct ip_pool {
    struct ip_pool_entry* entries;
    uint32_t count;
    uint32_t capacity;
};

// One learnt MAC address of a bridge.
struct bridge_fdb_entry {
    char port[16];     // interface name of the bridge port
    uint8_t mac[6];
    float ageing;      // seconds since the last update (the kernel's hundredths / 100)
};

// The most the kernel gives: bridges in one request, port numbers of a bridge.
#define NETLIST_MAX_BRIDGES 2047
#define NETLIST_MAX_PORTS 1024
#define NETLIST_FDB_RECORD_SIZE 16

// One bridge; the array of records ends with a record whose name is empty.
// entries holds count entries followed by one cleared entry.
struct bridge_record {
    char name[16];
    struct bridge_fdb_entry* entries;
    uint32_t count;
};

// Fills *out with a newly allocated bridge array (one record per bridge and
// the empty one), or leaves it null when there is no bridge. 0; -1 no socket;
// -2 a bridge index without a name (bridges read before it stay).
int read_bridge_fdb(struct bridge_record** out);
void free_bridge_fdb(struct bridge_record* bridges);

// Turns n kernel forwarding records (16 bytes each, native order) into
// entries. port_names[p] names port number p (empty: unknown). Local entries
// and entries on unknown or unnamed ports are skipped. Returns the number of
// entries written to out (room for n).
uint32_t bridge_fdb_convert(const uint8_t* records, uint32_t n,
                            const char port_names[NETLIST_MAX_PORTS][16],
                            struct bridge_fdb_entry* out);

// Writes the bridge listing {"brmacs":[...,null]} (no line feed).
void brmacs_write(FILE* out, const struct bridge_record* bridges);
// read_bridge_fdb, brmacs_write, free_bridge_fdb.
void netlist_send_brmacs(FILE* out);

int ip_pool_grow(struct ip_pool* pool);
void ip_pool_free(struct ip_pool* pool);
int add_ip(struct ip_pool* pool, uint32_t addr, int own);

// Internet checksum (RFC 1071) over len bytes, in host order of the
// big-endian sum; store it high byte first.
uint16_t netlist_inet_checksum(const uint8_t* data, uint32_t len);
// The 64-byte echo request of the sweep.
void netlist_echo_request(uint8_t out[64]);
// 1 when a received IPv4 packet is an answer to the sweep, else 0.
int netlist_is_echo_answer(const uint8_t* pkt, uint32_t len);

// Broadcast ping sweep: 0; -1 no raw ICMP socket; -2 no broadcast;
// -3 the last request was not sent whole.
int get_bicmp(struct ip_pool* pool);
// Adds the complete entries of "/proc/net/arp" (under VORN_ROOT): 0, or -1
// (no such file, not a regular file, or the root refused).
int get_arps(struct ip_pool* pool);
int get_arps_from(struct ip_pool* pool, const char* path);
// Prints every discovered (own flag 0) address, one per line.
int html_output(struct ip_pool* pool);
int html_output_to(FILE* out, const struct ip_pool* pool);
// get_bicmp, then get_arps into pool: 0, or -1 when VORN_ROOT is refused
// (see rootpath.h): then nothing is sent or read.
int netlist_ipscan(struct ip_pool* pool);
// Empty pool, netlist_ipscan, html_output_to, ip_pool_free: 0, or -1 when
// VORN_ROOT is refused (nothing printed).
int netlist_send_ipscan(FILE* out);

#ifdef __cplusplus
}
#endif
