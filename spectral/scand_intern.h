// Internals of the daemon's own modules, visible to their tests.
#pragma once
#include <linux/netlink.h>
#include <sys/socket.h>

#include "scand.h"

// Netlink protocol of the driver's samples (17) and the port id samples
// must come from (0, the kernel); the test build may change both.
extern int scand_nl_proto;
extern uint32_t scand_nl_kernel_port;

int scand_run(int argc, char** argv);
// Options into scand_ctx: -1 to go on, else the exit status.
int scand_parse_options(int argc, char** argv, int* wait_up);
int scand_sender_ok(const struct sockaddr_nl* from, socklen_t len);
// Admission of one pending connection on listen_fd.
void accept_new_connection(void);
// Pushes the document to every client; returns the number served. A
// client still taking the previous document keeps it (and counts as
// served) if it took any of it since the last push, else it is dropped.
int scand_push(struct spectral_context* ctx);
// The clients with a document under way into *writable; the largest
// descriptor, or -1 when there is none.
int scand_push_fds(struct spectral_context* ctx, fd_set* writable);
// Sends more of their document to the clients ready in *writable.
void scand_push_writable(struct spectral_context* ctx, const fd_set* writable);
// Closes a client's connection and its document under way.
void scand_close_client(struct spectral_context* ctx, int slot);
// Serialises the backup fields (big-endian) into buf; returns the size.
size_t scand_backup_size(const struct spectral_context* ctx);
