/*
 * vorn_poll_host: log buffer of 768-byte chunks and the proc views "info"
 * and "noack_info". A view is generated once at open into its own buffer:
 * the polling record and the peer's station record are copied with local
 * interrupts disabled, then formatted from the copies.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/module.h>
#include <linux/bitops.h>
#include <linux/irqflags.h>
#include <linux/uaccess.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* ---- log buffer --------------------------------------------------------------------- */

struct vorn_poll_log_buffer *vorn_poll_log_buffer_create(void)
{
	/* Zeroed memory is a valid empty buffer: no chunks, no cursor, and position and total both 0.
	   NULL on allocation failure is accepted by the functions below that take a buffer from
	   outside. */
	return kzalloc(sizeof(struct vorn_poll_log_buffer), GFP_KERNEL);
}

/* Appends an empty chunk to the list and makes it the last one. The links change after the
   allocation has succeeded, so a failure leaves the list as it was. GFP_KERNEL may sleep, so text
   cannot be added with interrupts disabled. */
static struct vorn_poll_log_chunk *new_chunk(struct vorn_poll_log_buffer *b)
{
	struct vorn_poll_log_chunk *c = kmalloc(sizeof(*c), GFP_KERNEL);

	if (!c)
		return NULL;
	c->used = 0;
	c->next = NULL;
	c->prev = b->last;
	if (b->last)
		b->last->next = c;
	else
		b->first = c;
	b->last = c;
	return c;
}

void vorn_poll_log_buffer_puts(struct vorn_poll_log_buffer *b, const void *bytes, u32 length)
{
	const u8 *p = bytes;
	u32 n;

	if (!b)
		return;
	/* The first chunk is allocated on the first write rather than at creation. */
	if (!b->last && !new_chunk(b))
		return;
	/* Fills the last chunk and goes on in new ones: 1000 bytes into an empty buffer become 768 and
	   232. A chunk that was filled exactly stays last; the next write then copies 0 bytes in its
	   first round and allocates the following chunk. */
	while (length) {
		n = VPH_LOG_CHUNK - b->last->used;
		if (n > length)
			n = length;
		memcpy(b->last->data + b->last->used, p, n);
		b->last->used += n;
		/* Counted piece by piece, so total matches the stored bytes even when a later chunk cannot
		   be allocated. */
		b->total += n;
		p += n;
		length -= n;
		/* text that finds no chunk is dropped */
		if (length && !new_chunk(b))
			return;
	}
}

/* Formats through a stack line of one chunk's size, so a single call adds at most VPH_LOG_CHUNK -
   1 bytes; longer text has to be split over several calls. The return value is the length after
   cutting, whether or not the buffer could store it. */
int vorn_poll_log_buffer_printf(struct vorn_poll_log_buffer *b, const char *fmt, ...)
{
	char line[VPH_LOG_CHUNK];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	if (n > (int)sizeof(line) - 1)
		n = sizeof(line) - 1;	/* cut to the line buffer */
	vorn_poll_log_buffer_puts(b, line, (u32)n);
	return n;
}

u32 vorn_poll_log_buffer_get_length(struct vorn_poll_log_buffer *b)
{
	return b ? b->total : 0;
}

/* Hands up to count bytes from the read position to copy(), one contiguous piece per chunk, and
   returns how many were passed on. The cursor remembers chunk and offset between calls, so
   sequential reads do not walk the list again. */
u32 vorn_poll_log_buffer_read_ex(struct vorn_poll_log_buffer *b, vorn_poll_log_copy copy,
				 u32 count, void *ctx)
{
	struct vorn_poll_log_chunk *c;
	u32 sum, n, done = 0;

	if (!b || b->pos >= b->total || !b->first)
		return 0;
	/* No cursor means a first read, a seek, or a previous read that ran off the last chunk. The
	   walk finds it from pos: with chunks of 768 and 232 bytes, position 800 gives the second
	   chunk at offset 32, and position 768 its very start. */
	if (!b->cursor) {
		for (c = b->first, sum = 0; c; c = c->next) {
			if (b->pos < sum + c->used)
				break;
			sum += c->used;
		}
		if (!c)
			return 0;
		b->cursor = c;
		b->cursor_off = b->pos - sum;
	}
	while (count > 0 && b->pos < b->total && b->cursor) {
		c = b->cursor;
		n = c->used - b->cursor_off;
		if (n > count)
			n = count;
		copy(c->data + b->cursor_off, n, ctx);
		b->pos += n;
		b->cursor_off += n;
		done += n;
		count -= n;
		/* Moves on as soon as a chunk is used up. After the last one the cursor becomes NULL, and
		   if text is appended later the next read finds its place again from pos. */
		if (b->cursor_off >= c->used) {
			b->cursor = c->next;
			b->cursor_off = 0;
		}
	}
	return done;
}

static void copy_kernel(const u8 *bytes, u32 length, void *ctx)
{
	/* ctx points at the caller's destination pointer, which is advanced here so that the pieces of
	   successive chunks land one after another. */
	u8 **dest = ctx;

	memcpy(*dest, bytes, length);
	*dest += length;
}

u32 vorn_poll_log_buffer_read(struct vorn_poll_log_buffer *b, void *dest, u32 count)
{
	u8 *cursor = dest;

	return vorn_poll_log_buffer_read_ex(b, copy_kernel, count, &cursor);
}

/* Origin 0 sets an absolute position; other origins count from the current one. A position beyond
   the text is accepted, and reads there return 0. */
u32 vorn_poll_log_buffer_lseek(struct vorn_poll_log_buffer *b, s32 offset, int origin)
{
	s64 pos;

	if (!b)
		return 0;
	/* Computed in 64 bits so that the sum cannot overflow before a negative result is pulled up to
	   0. */
	pos = origin == 0 ? (s64)offset : (s64)b->pos + offset;
	if (pos < 0)
		pos = 0;
	b->pos = (u32)pos;
	/* The cached chunk belongs to the old position, so it is dropped and the next read looks it up
	   again. */
	b->cursor = NULL;
	return b->pos;
}

void vorn_poll_log_buffer_destroy(struct vorn_poll_log_buffer *b)
{
	struct vorn_poll_log_chunk *c, *next;

	if (!b)
		return;
	for (c = b->first; c; c = next) {
		/* Taken before the chunk is freed, as its link is gone afterwards. */
		next = c->next;
		kfree(c);
	}
	kfree(b);
}

/* ---- snapshots ------------------------------------------------------------------------ */

struct view_snap {
	/* A flat copy: pointers inside it still refer to live data, so the formatters use the copied
	   peer instead of following them. */
	struct poll_host_data d;
	struct poll_sta peer;
	/* The peer member holds meaningful data only when this is set, because the snapshot memory is
	   not cleared. */
	int has_peer;
};

/* Copies the polling record and the peer (PTP: the access point's first
 * station or the station's access point; PTMP station: its access point)
 * with interrupts disabled. NULL when the radio has no polling record. */
static struct view_snap *snapshot(struct radio *radio)
{
	/* Allocated before interrupts are disabled, since GFP_KERNEL may sleep. */
	struct view_snap *s = kmalloc(sizeof(*s), GFP_KERNEL);
	struct poll_host_data *d;
	struct poll_sta *p = NULL;
	unsigned long flags;

	if (!s)
		return NULL;
	local_irq_save(flags);
	d = radio->data;
	if (d) {
		memcpy(&s->d, d, sizeof(*d));
		/* An access point that is not in PTP mode gets no peer here; its view works from the
		   aggregate report in the polling record. */
		if (d->role == ROLE_STA)
			p = (struct poll_sta *)d->sta_hash;
		else if (d->role == ROLE_AP && test_bit(PHD_PTP, &d->state))
			p = (struct poll_sta *)d->sta_list;
		s->has_peer = p != NULL;
		if (p)
			memcpy(&s->peer, p, sizeof(*p));
	}
	local_irq_restore(flags);
	/* After interrupts are enabled again, d is just tested against NULL, not dereferenced. */
	if (!d) {
		kfree(s);
		return NULL;
	}
	return s;
}

/* Keeps a number within its column: with max 100 and shown 99, a value of 120 prints as 99, while
   57 passes unchanged. */
static u32 lim(u32 v, u32 max, u32 shown)
{
	return v >= max ? shown : v;
}

static const char cap_head[] =
	"+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
	"|DCAPKBPS|UCAPKBPS|DCAP|UCAP|TXPER|RXPER|TXUSE|RXUSE|TLUSE|\n"
	"+--------+--------+----+----+-----+-----+-----+-----+-----+\n";
static const char cap_tail[] =
	"+--------+--------+----+----+-----+-----+-----+-----+-----+\n";

static void cap_table(struct vorn_poll_log_buffer *b, u32 dcap, u32 ucap, u32 dp, u32 up,
		      u32 txper, u32 rxper, u32 txuse, u32 rxuse)
{
	/* Summed from the raw values and capped when printed, so 6000 and 5000 show as 10000 in TLUSE. */
	u32 tl = rxuse + txuse;

	/* The size less one leaves out the string's terminating zero, which would otherwise end up in
	   the proc output. */
	vorn_poll_log_buffer_puts(b, cap_head, sizeof(cap_head) - 1);
	vorn_poll_log_buffer_printf(b, "|%08d|%08d|%04d|%04d|%05d|%05d|%05d|%05d|%05d|\n",
				    (int)dcap, (int)ucap, (int)dp, (int)up,
				    (int)(txper > 10000 ? 10000 : txper),
				    (int)(rxper > 10000 ? 10000 : rxper),
				    (int)(txuse > 10000 ? 10000 : txuse),
				    (int)(rxuse > 10000 ? 10000 : rxuse),
				    (int)(tl > 10000 ? 10000 : tl));
	vorn_poll_log_buffer_puts(b, cap_tail, sizeof(cap_tail) - 1);
}

static void rate_row(struct vorn_poll_log_buffer *b, const char *dir, const struct link_block *l)
{
	static const char sep[] = "+--+----+-------+-------+-------+-------+------+------+\n";

	/* The rate is divided by 1000 to fit four digits, so 866700 prints as 0866. The four seg_rssi
	   pairs fill the PRI20, SEC20, SEC40 and SEC80 columns in index order. */
	vorn_poll_log_buffer_printf(b, "|%s|%04d|%03d/%03d|%03d/%03d|%03d/%03d|%03d/%03d|%06d|%06d|\n",
				    dir, (int)(l->rate / 1000),
				    l->seg_rssi[0][0], l->seg_rssi[0][1], l->seg_rssi[1][0],
				    l->seg_rssi[1][1], l->seg_rssi[2][0], l->seg_rssi[2][1],
				    l->seg_rssi[3][0], l->seg_rssi[3][1], (int)l->dur, (int)l->dur_u);
	vorn_poll_log_buffer_puts(b, sep, sizeof(sep) - 1);
}

static void info_ptp(struct vorn_poll_log_buffer *b, const struct view_snap *s)
{
	/* Stands in for the peer's link data when there is none, so both rate rows still appear,
	   filled with zeros. */
	static const struct link_block zero;
	static const char head[] =
		"   +----+-------+-------+-------+-------+------+------+\n"
		"   |RATE|PRI20  |SEC20  |SEC40  |SEC80  |DUR   |DUR U |\n"
		"+--+----+-------+-------+-------+-------+------+------+\n";
	const struct poll_sta *p = s->has_peer ? &s->peer : NULL;
	int ap = s->d.role == ROLE_AP;
	const u8 *m;
	u32 dl = 0, ul = 0;

	if (p) {
		m = p->h.mac;
		/* Both format strings take the same arguments in the same order, so a change to one has to
		   be made to the other. An rtt of 20 is shown as 3000 m. */
		vorn_poll_log_buffer_printf(b, ap ? "STA: %02X:%02X:%02X:%02X:%02X:%02X NOACK: %s DISTANCE: %dm\n"
					    : "AP: %02X:%02X:%02X:%02X:%02X:%02X  NOACK: %s DISTANCE: %dm\n",
					    m[0], m[1], m[2], m[3], m[4], m[5],
					    (s->d.cfg & CFG_NOACK_ACTIVE) ? "enabled" : "disabled",
					    (int)(p->rtt * 150));
		/* The direction depends on the role: the downlink figure uses the rate from the TX row on
		   an access point and from the RX row on a station, and the uplink figure the opposite
		   one. A share of 60 and a rate of 866700 give 520020. */
		dl = p->dl_cap_pct * (ap ? p->b.rate : p->a.rate) / 100;
		ul = p->ul_cap_pct * (ap ? p->a.rate : p->b.rate) / 100;
		cap_table(b, dl, ul, p->dl_cap_pct, p->ul_cap_pct, p->b.err_rate, p->a.err_rate,
			  p->b.use, p->a.use);
	} else {
		cap_table(b, 0, 0, 0, 0, 0, 0, 0, 0);
	}
	vorn_poll_log_buffer_puts(b, head, sizeof(head) - 1);
	rate_row(b, "RX", p ? &p->a : &zero);
	rate_row(b, "TX", p ? &p->b : &zero);
	vorn_poll_log_buffer_puts(b, "\n", 1);
}

/* Prints averages over the cell from the access point report and needs no peer, so it also works
   with no stations attached. */
static void info_ptmp_ap(struct vorn_poll_log_buffer *b, const struct view_snap *s)
{
	static const char head[] = "+----+----+-------+-------+\n|STAs|ACTv|AVGTXRT|AVGRXRT|\n"
				   "+----+----+-------+-------+\n";
	const struct ap_report *r = &s->d.aprep;

	vorn_poll_log_buffer_puts(b, head, sizeof(head) - 1);
	vorn_poll_log_buffer_printf(b, "|%04d|%04d|%07d|%07d|\n+----+----+-------+-------+\n",
				    (int)s->d.sta_count, r->active_count,
				    (int)lim(r->avg_tx_rate, 10000000, 9999999),
				    (int)lim(r->avg_rx_rate, 10000000, 9999999));
	/* The capacity is worked out from the uncapped average rate and limited afterwards to the
	   eight digits of its column. */
	cap_table(b, lim(r->dl_cap_pct * r->avg_tx_rate / 100, 100000000, 99999999),
		  lim(r->ul_cap_pct * r->avg_rx_rate / 100, 100000000, 99999999),
		  r->dl_cap_pct, r->ul_cap_pct, r->tx_per, r->rx_per, r->tx_use, r->rx_use);
}

/* Reads the copied peer directly, so the caller must have checked has_peer. */
static void info_ptmp_sta(struct vorn_poll_log_buffer *b, const struct view_snap *s)
{
	static const char sep[] =
		"+-----------------+-------+-------+-------+-------+----+----+----+-+\n";
	const struct poll_sta *p = &s->peer;
	const u8 *m = p->h.mac;

	vorn_poll_log_buffer_puts(b, sep, sizeof(sep) - 1);
	vorn_poll_log_buffer_printf(b, "|AP ADDRESS       |RX RSSI|TX RSSI|TX RATE|RX RATE|RTT |DPRI|APRI| |\n");
	vorn_poll_log_buffer_puts(b, sep, sizeof(sep) - 1);
	vorn_poll_log_buffer_printf(b, "|%02X:%02X:%02X:%02X:%02X:%02X|%03d/%03d|%03d/%03d|%07d|%07d|%04d|%04d|%04d|%c|\n",
				    m[0], m[1], m[2], m[3], m[4], m[5],
				    (int)lim(p->a.rssi[0], 100, 99), (int)lim(p->a.rssi[1], 100, 99),
				    (int)lim(p->b.rssi[0], 100, 99), (int)lim(p->b.rssi[1], 100, 99),
				    (int)lim(p->b.rate, 10000000, 9999999),
				    (int)lim(p->a.rate, 10000000, 9999999),
				    (int)lim(p->rtt, 10000, 9999), p->rep.dpri, p->rep.apri,
				    p->rep.active ? 'A' : 'I');
	vorn_poll_log_buffer_puts(b, sep, sizeof(sep) - 1);
	cap_table(b, lim(p->dl_cap_pct * p->a.rate / 100, 100000000, 99999999),
		  lim(p->ul_cap_pct * p->b.rate / 100, 100000000, 99999999),
		  p->dl_cap_pct, p->ul_cap_pct, p->b.err_rate, p->a.err_rate, p->b.use, p->a.use);
}

/* Returns NULL only when the buffer itself cannot be allocated. A missing snapshot yields an empty
   buffer, which a reader sees as an empty file rather than an error. The caller owns the result
   and must destroy it. */
struct vorn_poll_log_buffer *vorn_poll_host_info_text(struct radio *radio)
{
	struct vorn_poll_log_buffer *b = vorn_poll_log_buffer_create();
	struct view_snap *s;

	if (!b)
		return NULL;
	s = snapshot(radio);
	if (!s)
		return b;
	vorn_poll_log_buffer_printf(b, "Channel Frequency: %d MHz, Centre: %d MHz, Bandwidth: %d MHz [HT%d] DFS BACKOFF:%d\n",
				    (int)s->d.chan_freq_mhz, (int)s->d.centre_freq_mhz,
				    s->d.chan_bw_mhz, s->d.ht_width,
				    (s->d.cfg & CFG_POLL_FLAG) ? 1 : 0);
	/* PTP is tested before the role because that view serves both ends of the link and copes with
	   a missing peer. A PTMP station without an access point gets just the channel line. */
	if (test_bit(PHD_PTP, &s->d.state))
		info_ptp(b, s);
	else if (s->d.role == ROLE_AP)
		info_ptmp_ap(b, s);
	else if (s->has_peer)
		info_ptmp_sta(b, s);
	kfree(s);
	return b;
}

/* Needs PTP mode and a peer; otherwise the returned buffer is empty, with no headings. */
struct vorn_poll_log_buffer *vorn_poll_host_noack_info_text(struct radio *radio)
{
	static const char sep[] = "+---+----+----+----+----+----+----+----+-----------------+\n";
	struct vorn_poll_log_buffer *b = vorn_poll_log_buffer_create();
	const struct ba_record *rx, *tx;
	const struct noack_rc *rc;
	struct view_snap *s;
	int t, k;

	if (!b)
		return NULL;
	s = snapshot(radio);
	if (!s)
		return b;
	if (!test_bit(PHD_PTP, &s->d.state) || !s->has_peer) {
		kfree(s);
		return b;
	}
	vorn_poll_log_buffer_printf(b, "\nNOACK mode BLOCK ACK DATA\n%s"
				    "|TID|SQST|SQEN|SBIT|SEQR|REGA|REGB|REGC|RXBITMAP/TXBITMAP|\n%s",
				    sep, sep);
	/* Each TID takes eight lines, one per bitmap word, with RX and TX side by side. The first line
	   also carries the receive state and the second the transmit state. */
	for (t = 0; t < 4; t++) {
		rx = &s->peer.ba_rx[t];
		tx = &s->peer.ba_tx[t];
		vorn_poll_log_buffer_printf(b, "|%03d|%04d|%04d|%04d|%04d|%04d|%04d|%04d|%08X/%08X|\n",
					    t, rx->start_seq, rx->end_seq, rx->start_bit,
					    (int)(rx->seq_reg % 1000), (int)(rx->reg[0] % 1000),
					    (int)(rx->reg[1] % 1000), (int)(rx->reg[2] % 1000),
					    rx->bitmap[0], tx->bitmap[0]);
		vorn_poll_log_buffer_printf(b, "|   |%04d|%04d|%04d|%04d|%04d|%04d|%04d|%08X/%08X|\n",
					    tx->start_seq, tx->end_seq, tx->start_bit,
					    (int)(tx->seq_reg % 1000), (int)(tx->reg[0] % 1000),
					    (int)(tx->reg[1] % 1000), (int)(tx->reg[2] % 1000),
					    rx->bitmap[1], tx->bitmap[1]);
		for (k = 2; k < 8; k++)
			vorn_poll_log_buffer_printf(b, "|   |    |    |    |    |    |    |    |%08X/%08X|\n",
						    rx->bitmap[k], tx->bitmap[k]);
		vorn_poll_log_buffer_puts(b, sep, sizeof(sep) - 1);
	}
	rc = &s->peer.rc;
	vorn_poll_log_buffer_printf(b, "\nNOACK mode RATE CTRL DATA\nRIX: %d PROBE-RIX: %d NCPC: %d OVERALL-PER: %d\n"
				    "LAST-CHECK: %d LAST-CHANGE: %d LAST-PROBE: %d NEXT-PROBE: %d\n",
				    rc->rix, rc->probe_rix, rc->ncpc, (int)rc->overall_per,
				    (int)rc->last_check, (int)rc->last_change, (int)rc->last_probe,
				    (int)rc->next_probe);
	/* Bounded by the array size as well as by the copied count, so a larger count cannot index
	   past rate[]. */
	for (k = 0; k < rc->count && k < VPH_RC_RATES; k++)
		vorn_poll_log_buffer_printf(b, "RATE-%d: %d\n", k, (int)rc->rate[k]);
	kfree(s);
	return b;
}

/* ---- proc file operations ------------------------------------------------------------- */

typedef struct vorn_poll_log_buffer *(*view_gen)(struct radio *radio);

static int vph_proc_open(struct inode *inode, struct file *file)
{
	/* The proc entry's data must point at two pointers, the view generator first and its radio
	   second, and both must stay valid while the entry can be opened. */
	void **ctx = PDE(inode)->data;
	struct vorn_poll_log_buffer *b;

	b = ((view_gen)ctx[0])((struct radio *)ctx[1]);
	if (!b)
		return -ENOMEM;
	/* The open file owns this text until release. Later reads return the figures from the time of
	   opening, so a reader has to reopen the file for fresh ones. */
	file->private_data = b;
	return 0;
}

/* Context for copy_user(). The copy callback returns nothing, so a failed copy is recorded here
   and reported by the read function. */
struct user_cursor {
	char __user *p;
	int fault;
};

static void copy_user(const u8 *bytes, u32 length, void *ctx)
{
	struct user_cursor *c = ctx;

	/* After one fault the remaining pieces are skipped, and fault stays set until the read ends. */
	if (!c->fault && copy_to_user(c->p, bytes, length))
		c->fault = 1;
	c->p += length;
}

static ssize_t vph_proc_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct user_cursor c = { buf, 0 };
	u32 n;

	/* Keeps the request within 31 bits, so it fits the u32 count and the result cannot turn
	   negative in a 32-bit ssize_t. */
	if (count > 0x7fffffff)
		count = 0x7fffffff;
	/* Where to read from is decided by the position inside the log buffer; *pos is advanced to
	   follow it but not consulted. */
	n = vorn_poll_log_buffer_read_ex(file->private_data, copy_user, (u32)count, &c);
	if (c.fault)
		return -EFAULT;
	*pos += n;
	return n;
}

static loff_t vph_proc_llseek(struct file *file, loff_t offset, int origin)
{
	loff_t p = vorn_poll_log_buffer_lseek(file->private_data, (s32)offset, origin);

	/* Copies the position chosen by the log buffer, which may have been raised to 0, so that the
	   file and the buffer agree. */
	file->f_pos = p;
	return p;
}

static int vph_proc_release(struct inode *inode, struct file *file)
{
	(void)inode;
	vorn_poll_log_buffer_destroy(file->private_data);
	file->private_data = NULL;
	return 0;
}

/* Shared by the views, since the generator comes from the proc entry. The owner field keeps the
   module loaded while a file is open. */
const struct file_operations vorn_poll_host_proc_fops = {
	.owner = THIS_MODULE,
	.open = vph_proc_open,
	.read = vph_proc_read,
	.llseek = vph_proc_llseek,
	.release = vph_proc_release,
};
