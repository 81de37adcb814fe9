/*
 * vorn_poll_host: the 1-s polling tick, the access point's station-timer
 * pass, the deferred association indications, and the senders and the
 * probe recorder of the link-measurement exchange between peers.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/irqflags.h>
#include <linux/bitops.h>
#include <crv/crv_host.h>
#include "vph_int.h"

#define VPH_HC_BUF	768
#define MAC_FMT		"%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARG(m)	(m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

static u32 now_j(void)
{
	return (u32)jiffies;
}

/* more than ms milliseconds since t (jiffies are milliseconds; the
 * difference is compared as it is, so long gaps do not wrap) */
static int more_than(u32 t, u32 ms)
{
	/* Strictly more: exactly ms elapsed is not enough. The unsigned difference survives a wrap, so
	   a stamp of 0xFFFFFFF0 and a clock of 0x10 give 32. */
	return now_j() - t > ms;
}

/* less than 2 ms since t */
static int under_2ms(u32 t)
{
	return now_j() - t < 2u;
}

static void send_mac(struct poll_host_data *data, u16 type, const u8 *mac)
{
	struct ht_msg m;

	memset(&m, 0, sizeof(m));
	m.type = type;
	if (mac)
		memcpy(m.u.sta.addr, mac, 6);
	vorn_poll_host_ht_comm_tx(data, &m);
}

static int is_ap(struct poll_host_data *d)
{
	return d->role == ROLE_AP;
}

static struct poll_sta *ap_entry(struct poll_host_data *d)
{
	/* On a station sta_hash points at the single access point entry, not at buckets, so it must
	   not be given to the hash functions. */
	return d->role == ROLE_STA ? (struct poll_sta *)d->sta_hash : NULL;
}

static int ten_mhz(struct poll_host_data *d)
{
	return d->ht_width == 10 || d->chan_bw_mhz == 10;
}

/* In milliseconds. A nonzero host_diag[0] wins; otherwise it is 5000, or 10000 on a 10 MHz PTMP
   link. A PTP link uses 5000 at either width. */
u32 vorn_poll_host_probe_period(struct poll_host_data *d)
{
	if (d->host_diag[0])
		return d->host_diag[0];
	if (!test_bit(PHD_PTP, &d->state) && ten_mhz(d))
		return 10000;
	return 5000;
}

u32 vorn_poll_host_history_period(struct poll_host_data *d)
{
	if (d->host_diag[1])
		return d->host_diag[1];
	if (test_bit(PHD_PTP, &d->state))
		return 60000;
	return ten_mhz(d) ? 6000 : 3000;
}

static u32 diag_or(struct poll_host_data *d, int i, u32 def)
{
	return d->host_diag[i] ? d->host_diag[i] : def;
}

/* The container's 768-byte buffer and the message that carries it, taken
 * together from the driver's allocator: the receive path that answers a
 * peer's request is deep enough without a message on this frame. */
struct container_buf {
	struct ht_msg m;
	u8 bytes[VPH_HC_BUF];
};

/* Sends a host container to mac; the row and stream bytes only for probes. */
static void send_container(struct poll_host_data *d, const u8 *mac,
			   const struct host_container *hc, u8 row, u8 stream)
{
	struct container_buf *b = amalloc_private(0, sizeof(*b), 0);
	u8 *cursor;

	if (!b)
		return;
	cursor = b->bytes;
	memset(&b->m, 0, sizeof(b->m));
	b->m.type = HT_MSG_HOST_CONTAINER_TX;
	memcpy(b->m.u.container.addr, mac, 6);
	b->m.u.container.row = row;
	b->m.u.container.stream = stream;
	b->m.u.container.length = (u16)vorn_poll_host_setup_packet(hc, &cursor);
	b->m.u.container.data = b->bytes;
	vorn_poll_host_ht_comm_tx(d, &b->m);
	/* Freed as soon as the send returns, so the transmit call must be finished with the bytes by
	   then. */
	afree_private(0, b);
}

/* The peer served by a request: cursor walk on a PTMP access point, the
 * first station on a PTP access point, the authorized access point on a
 * station. The MAC is copied out with interrupts disabled. */
static int choose_peer(struct poll_host_data *d, u8 *cursor, int use_cursor, u8 *mac,
		       u8 *evm_i)
{
	struct poll_sta *s = NULL;
	unsigned long flags;

	local_irq_save(flags);
	if (is_ap(d)) {
		/* The cursor holds a MAC, not a pointer, because the station may be freed between calls. A
		   zeroed or unknown cursor starts at the list head. For A, B, C the picks are A, B, C and
		   then A again, as the cursor is zeroed after the last one. */
		if (use_cursor) {
			s = (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d),
									     cursor);
			if (!s)
				s = (struct poll_sta *)d->sta_list;
			if (!s)
				memset(cursor, 0, 6);
			else if (s->h.next)
				memcpy(cursor, s->h.next->mac, 6);
			else
				memset(cursor, 0, 6);
		} else {
			s = (struct poll_sta *)d->sta_list;
		}
	} else {
		s = ap_entry(d);
		if (s && !(s->h.flags & STA_AUTHORIZED))
			s = NULL;
	}
	if (s) {
		memcpy(mac, s->h.mac, 6);
		if (evm_i) {
			/* Histories are served in turn: 0, 1, 2, 0. One not updated for more than 300000 ms
			   has rows 0 and 2 reset to 0xff, so old samples are not sent, and its stamp renewed,
			   so the reset is not repeated on its next turn. */
			u8 i = s->evm_idx % 3;
			if (more_than(s->evm_stamp[i], 300000)) {
				memset(s->a.evm[i].ring[0], 0xff, VPH_EVM_RING);
				memset(s->a.evm[i].ring[2], 0xff, VPH_EVM_RING);
				s->evm_stamp[i] = now_j();
			}
			s->a.evm[i].id = i;
			s->evm_idx = (u8)((i + 1) % 3);
			*evm_i = i;
		}
	}
	local_irq_restore(flags);
	return s != NULL;
}

static int request_uses_cursor(struct poll_host_data *d)
{
	return is_ap(d) && !test_bit(PHD_PTP, &d->state);
}

/* Steps through streams and rows, each combination with its own sequence number. An access point
   sends one broadcast, or nothing when it has no station; a station sends to its access point,
   authorized or not. */
void vorn_poll_host_send_probe(struct poll_host_data *d)
{
	struct host_container hc;
	unsigned long flags;
	u8 mac[6], stream, row;
	int have = 0;

	local_irq_save(flags);
	if (is_ap(d)) {
		if (d->sta_list) {
			memcpy(mac, bcast, 6);
			have = 1;
		}
	} else if (ap_entry(d)) {
		memcpy(mac, ap_entry(d)->h.mac, 6);
		have = 1;
	}
	local_irq_restore(flags);
	if (!have)
		return;
	if (d->hc5_rot >= 3)
		d->hc5_rot = 0;
	if (d->hc5_rot2 >= 3)
		d->hc5_rot2 = 0;
	stream = d->hc5_rot;
	row = d->hc5_rot2;
	memset(&hc, 0, sizeof(hc));
	hc.kind = HC_PROBE;
	hc.b0 = d->hc5_seq[row][stream];
	hc.b1 = stream;
	hc.b2 = row;
	send_container(d, mac, &hc, row, (u8)(stream + 1));
	/* Advances even if the container could not be allocated; a receiver sees that as a gap. */
	d->hc5_seq[row][stream]++;
	if (++d->hc5_rot >= 3) {
		d->hc5_rot = 0;
		/* The row moves after a full round of streams, on a PTMP access point with cfg bit 11 set.
		   Bits 5 to 8 give the row count, capped at 3: with 2, the rows run 0, 0, 0, 1, 1, 1 and
		   then 0 again. */
		if (!test_bit(PHD_PTP, &d->state) && is_ap(d) && (d->cfg & (1u << 11))) {
			u32 len = (d->cfg >> 5) & 0xf;
			d->hc5_rot2++;
			if (d->hc5_rot2 >= len || d->hc5_rot2 >= 3)
				d->hc5_rot2 = 0;
		}
	}
}

void vorn_poll_host_send_history(struct poll_host_data *d)
{
	struct host_container hc;
	struct poll_sta *s;
	unsigned long flags;
	u8 mac[6], i = 0, bytes[HC_EVM_HISTORY_BYTES];
	struct evm_history *h;

	if (!choose_peer(d, d->hc6_cursor, request_uses_cursor(d), mac, &i))
		return;
	/* copy the history out under the same discipline */
	local_irq_save(flags);
	/* Looked up again because interrupts were enabled after choose_peer, and the station may have
	   been removed since. */
	s = is_ap(d) ? (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), mac)
		     : ap_entry(d);
	if (!s) {
		local_irq_restore(flags);
		return;
	}
	h = &s->a.evm[i];
	bytes[0] = h->id;
	bytes[1] = h->last_seq;
	bytes[2] = h->idx;
	memcpy(bytes + 3, h->ring, sizeof(h->ring));
	local_irq_restore(flags);
	memset(&hc, 0, sizeof(hc));
	hc.kind = HC_EVM_HISTORY;
	hc.b0 = 1;
	hc.data = bytes;
	send_container(d, mac, &hc, 0, 0);
}

void vorn_poll_host_send_summary_req(struct poll_host_data *d)
{
	struct host_container hc;
	struct poll_sta *s;
	unsigned long flags;
	u8 mac[6], seq = 0, slot = d->local_slot;

	if (!choose_peer(d, d->hc8_cursor, request_uses_cursor(d), mac, NULL))
		return;
	local_irq_save(flags);
	s = is_ap(d) ? (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), mac)
		     : ap_entry(d);
	/* The sequence number already held for this slot goes into the request. It stays 0 if the
	   station is gone or has no summary, and the request is still sent. */
	if (s && s->summary && slot < VPH_SUMMARY_SLOTS)
		seq = s->summary->slot[slot].seq;
	local_irq_restore(flags);
	memset(&hc, 0, sizeof(hc));
	hc.kind = HC_SUMMARY_REQ;
	hc.b0 = slot;
	hc.b1 = seq;
	send_container(d, mac, &hc, 0, 0);
}

void vorn_poll_host_send_history_req(struct poll_host_data *d)
{
	struct host_container hc;
	u8 mac[6];

	if (!choose_peer(d, d->hc11_cursor, is_ap(d), mac, NULL))
		return;
	memset(&hc, 0, sizeof(hc));
	hc.kind = HC_HISTORY_REQ;
	send_container(d, mac, &hc, 0, 0);
}

void vorn_poll_host_send_summary_slot(struct poll_host_data *d, u32 slot, const u8 *mac)
{
	struct host_container hc;
	struct summary_slot *s;

	if (slot >= VPH_SUMMARY_SLOTS)
		return;
	s = &d->local_summary[slot];
	memset(&hc, 0, sizeof(hc));
	hc.kind = HC_SUMMARY;
	hc.b0 = (u8)slot;
	hc.b1 = s->seq;
	hc.data_length = s->length > VPH_SUMMARY_BYTES ? VPH_SUMMARY_BYTES : s->length;
	hc.data = s->data;
	send_container(d, mac, &hc, 0, 0);
}

/* The sent flag is set once there was someone to send to, so the tick calls this again until then.
   A slot with sequence number 0 is skipped. */
void vorn_poll_host_send_local_summary(struct poll_host_data *d)
{
	unsigned long flags;
	u8 mac[6];
	int have = 0;
	u32 i;

	local_irq_save(flags);
	if (is_ap(d)) {
		if (d->sta_list) {
			memcpy(mac, bcast, 6);
			have = 1;
		}
	} else if (ap_entry(d) && (ap_entry(d)->h.flags & STA_AUTHORIZED)) {
		memcpy(mac, ap_entry(d)->h.mac, 6);
		have = 1;
	}
	local_irq_restore(flags);
	if (!have)
		return;
	for (i = 0; i < VPH_SUMMARY_SLOTS; i++)
		if (d->local_summary[i].seq)
			vorn_poll_host_send_summary_slot(d, i, mac);
	d->cfg |= CFG_LOCAL_SUMMARY_SENT;
}

void vorn_poll_host_record_probe(struct poll_host_data *d, struct poll_sta *s, u8 seq, u8 i,
				 const u8 *m)
{
	struct evm_history *h;
	unsigned long flags;
	u8 v[4];
	u32 n, k, r;
	int ptp = test_bit(PHD_PTP, &d->state);

	if (i > 2)
		return;
	v[0] = m[2] >= 0x80 ? 0 : m[2];
	v[1] = m[0];
	/* For i 0, row 2 repeats row 0. Bytes of 0x80 and above are stored as 0, which keeps 0xff free
	   as the mark for no sample. */
	v[2] = i == 0 ? v[0] : (m[3] >= 0x80 ? 0 : m[3]);
	v[3] = m[1];
	local_irq_save(flags);
	h = &s->a.evm[i];
	s->evm_stamp[i] = now_j();
	h->id = i;
	/* The first probe fills the whole ring, so no unset columns remain beside its values. */
	if (!(s->evm_seen & (1u << i))) {
		h->last_seq = seq;
		for (r = 0; r < 4; r++)
			memset(h->ring[r], v[r], VPH_EVM_RING);
		s->evm_seen |= (u8)(1u << i);
	} else {
		/* Missed probes are filled by repeating the new sample once per step of the gap. The
		   subtraction is 8-bit, so last_seq 250 and seq 3 give 9 columns, capped at VPH_EVM_RING. */
		u8 gap = (u8)(seq - h->last_seq);

		h->last_seq = seq;
		/* On a PTP link a gap of 1 or 2 adds a single column; a repeated sequence number adds none
		   on either link type. */
		if (ptp && gap <= 2)
			n = gap ? 1 : 0;
		else
			n = gap > VPH_EVM_RING ? VPH_EVM_RING : gap;
		for (k = 0; k < n; k++) {
			for (r = 0; r < 4; r++)
				h->ring[r][h->idx % VPH_EVM_RING] = v[r];
			h->idx = (u8)((h->idx + 1) % VPH_EVM_RING);
		}
	}
	local_irq_restore(flags);
}

static void authorize_line(struct poll_host_data *d, const u8 *mac)
{
	if (crv_ic_debug(d->ic))
		printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " authorized...\n", MAC_ARG(mac));
}

static void ptp_body(struct poll_host_data *d)
{
	struct poll_sta *p;
	unsigned long flags;
	u8 mac[6];
	int authorize = 0, poll = 0;

	send_mac(d, HT_MSG_PTP_TICK, NULL);
	local_irq_save(flags);
	p = is_ap(d) ? (struct poll_sta *)d->sta_list : ap_entry(d);
	if (p && (p->h.flags & STA_CONNECTED)) {
		memcpy(mac, p->h.mac, 6);
		poll = 1;
		/* Authorization waits until 2 ms after t_auth. The flags change while interrupts are off;
		   the messages are sent later from the copied MAC, with the authorization ahead of this
		   tick's poll. */
		if ((p->h.flags & STA_AUTH_PENDING) && !(p->h.flags & STA_AUTHORIZED) &&
		    !under_2ms(p->t_auth)) {
			p->h.flags &= ~STA_AUTH_PENDING;
			p->h.flags |= STA_AUTHORIZED;
			authorize = 1;
		}
	}
	local_irq_restore(flags);
	if (authorize) {
		authorize_line(d, mac);
		send_mac(d, HT_MSG_STA_AUTHORIZED, mac);
	}
	if (poll)
		send_mac(d, HT_MSG_POLL_STA, mac);

	/* At most one of the three runs per tick, the probe first, so work that falls due together is
	   spread over several ticks. The stamp moves even if there was nobody to send to. */
	if (more_than(d->t_hc5, vorn_poll_host_probe_period(d))) {
		vorn_poll_host_send_probe(d);
		d->t_hc5 = now_j();
	} else if (more_than(d->t_hc6, vorn_poll_host_history_period(d))) {
		vorn_poll_host_send_history(d);
		d->t_hc6 = now_j();
	} else if (more_than(d->t_hc8, 30000)) {
		vorn_poll_host_send_summary_req(d);
		d->t_hc8 = now_j();
	}
	if (!(d->cfg & CFG_LOCAL_SUMMARY_SENT))
		vorn_poll_host_send_local_summary(d);
}

/* The PTMP station's authorization step; 1 ends the tick. */
static int ptmp_sta_auth(struct poll_host_data *d)
{
	struct poll_sta *p;
	unsigned long flags;
	u8 mac[6], ff = 0;
	int bmiss = 0, authorize = 0;

	local_irq_save(flags);
	p = ap_entry(d);
	if (p && (p->h.flags & STA_ADMITTED) && (p->h.flags & STA_CONNECTED) &&
	    !(p->h.flags & STA_AUTHORIZED)) {
		/* An admitted entry that has been connected for 2 ms or more with no authorization pending
		   is reported as bmiss, and the rest of the tick is skipped. */
		if (!(p->h.flags & STA_AUTH_PENDING)) {
			if (!under_2ms(p->t_connect))
				bmiss = 1;
		} else {
			/* With bit 0x20 in peer_caps the wait must exceed host_diag[7], or 5000 ms if that is
			   0; without the bit 2 ms is enough. */
			ff = (p->peer_caps & 0x20) ? 1 : 0;
			if (ff ? more_than(p->t_auth, diag_or(d, 7, 5000)) : !under_2ms(p->t_auth)) {
				p->h.flags &= ~STA_AUTH_PENDING;
				p->h.flags |= STA_AUTHORIZED;
				memcpy(mac, p->h.mac, 6);
				authorize = 1;
			}
		}
	}
	local_irq_restore(flags);
	if (bmiss) {
		vorn_poll_host_sta_bmiss_ind(d);
		return 1;
	}
	if (authorize) {
		struct ht_msg m;
		u8 a, b;

		authorize_line(d, mac);
		memset(&m, 0, sizeof(m));
		m.type = HT_MSG_PTMP_POLL_INFO;
		m.u.ptmp_poll_info.enable = 1;
		m.u.ptmp_poll_info.mode = 0;
		m.u.ptmp_poll_info.atpc_off = (d->cfg & CFG_ATPC) ? 0 : 1;
		m.u.ptmp_poll_info.def_power = d->atpc[3];
		m.u.ptmp_poll_info.fixed_frame = ff;
		vorn_poll_host_ht_comm_tx(d, &m);
		vorn_poll_host_set_tid5_rate_war(d, 1, ff);
		if (vorn_poll_host_get_sta_conf_prio(d, &a, &b))
			vorn_poll_host_set_sta_priority(d, a, b);
		d->t_hc5 = d->t_hc6 = now_j();
	}
	return 0;
}

static void ptmp_body(struct poll_host_data *d)
{
	unsigned long flags;
	int start;

	if (is_ap(d) && !test_bit(PHD_ASSOC_IND, &d->state)) {
		local_irq_save(flags);
		start = d->deferred_list != NULL;
		local_irq_restore(flags);
		if (start) {
			/* The bit is set before the timer starts because the callback clears it when done; a
			   failed start clears it so that a later tick can try again. */
			set_bit(PHD_ASSOC_IND, &d->state);
			d->assoc_ind_timer = vorn_poll_host_start_os_timer(300000,
					vorn_poll_host_assoc_ind_cb, d);
			if (!d->assoc_ind_timer)
				clear_bit(PHD_ASSOC_IND, &d->state);
		}
	}
	if (d->role == ROLE_STA && ptmp_sta_auth(d))
		return;
	send_mac(d, HT_MSG_PTMP_TICK, NULL);
	if (is_ap(d) && !test_bit(PHD_STA_PASS, &d->state) && !d->sta_timer) {
		/* max_rtt still holds the result of the previous pass; the callback zeroes it when the new
		   pass begins. */
		if (d->cfg & CFG_FIXED_FRAME)
			vorn_poll_host_set_node_rtt(d, NULL, d->max_rtt);
		d->sta_timer = vorn_poll_host_start_os_timer(diag_or(d, 3, 40000),
							     vorn_poll_host_sta_timer_cb, d);
	}
	if (!(d->cfg & CFG_LOCAL_SUMMARY_SENT))
		vorn_poll_host_send_local_summary(d);
	if (is_ap(d)) {
		/* The interval is shared among the stations: 60000 ms with 20 stations allows one request
		   every 3000 ms, and the cursor takes them in turn. At 10 MHz it is 120000 ms. The
		   sta_count test below also guards the division. */
		u32 hist = d->host_diag[1] ? d->host_diag[1] : 60000u * (ten_mhz(d) ? 2 : 1);

		if (more_than(d->t_hc5, vorn_poll_host_probe_period(d))) {
			vorn_poll_host_send_probe(d);
			d->t_hc5 = now_j();
		} else if (more_than(d->t_hc8, 5000)) {
			vorn_poll_host_send_summary_req(d);
			d->t_hc8 = now_j();
		} else if (more_than(d->t_hc6, vorn_poll_host_history_period(d))) {
			vorn_poll_host_send_history(d);
			d->t_hc6 = now_j();
		} else if (d->sta_count && (now_j() - d->t_hc11) >= hist / d->sta_count) {
			d->t_hc11 = now_j();
			vorn_poll_host_send_history_req(d);
		}
	} else if (d->role == ROLE_STA) {
		if (!(d->cfg & CFG_STA_HELLO_SENT)) {
			vorn_poll_host_send_probe(d);
			d->t_hc5 = now_j();
			d->cfg |= CFG_STA_HELLO_SENT;
		} else if (more_than(d->t_hc8, 5000)) {
			vorn_poll_host_send_summary_req(d);
			d->t_hc8 = now_j();
		}
	}
}

int vorn_poll_host_tick(void *arg, u32 *new_period_us)
{
	struct poll_host_data *d = arg;

	(void)new_period_us;
	if (!d)
		return 0;
	if (test_bit(PHD_PTP, &d->state))
		ptp_body(d);
	else
		ptmp_body(d);
	return 0;
}

/* Each run polls one batch and returns 0 to be called again until the list is done. With 12
   stations and the default of 5 the batches are 5, 5 and 2. */
int vorn_poll_host_sta_timer_cb(void *arg, u32 *new_period_us)
{
	struct poll_host_data *d = arg;
	struct poll_sta_head *e;
	struct ht_msg m;
	unsigned long flags;
	u8 *macs = d->pass_macs;	/* the timer's own: no 960 bytes on the stack */
	u32 n, count = 0;
	int more = 0;

	(void)new_period_us;
	if (!is_ap(d))
		goto end;
	n = diag_or(d, 2, 5);
	if (n > VPH_PASS_MAX)
		n = VPH_PASS_MAX;
	local_irq_save(flags);
	if (!test_bit(PHD_STA_PASS, &d->state)) {
		d->max_rtt = 0;
		set_bit(PHD_STA_PASS, &d->state);
		e = d->sta_list;
	} else {
		/* Resumes at the MAC saved by the last run. If that station has left, the pass ends and
		   the stations behind it wait for the next one. */
		e = vorn_poll_host_sta_hash_find(vph_sta_buckets(d), d->sta_pass_cursor);
		if (!e) {
			local_irq_restore(flags);
			goto end;
		}
	}
	for (; e && count < n; e = e->next, count++) {
		memcpy(macs + 6 * count, e->mac, 6);
		((struct poll_sta *)e)->last_poll_ms = jiffies_to_msecs(jiffies);
	}
	if (e) {
		memcpy(d->sta_pass_cursor, e->mac, 6);
		more = 1;
	}
	local_irq_restore(flags);
	memset(&m, 0, sizeof(m));
	m.type = HT_MSG_POLL_LIST;
	m.u.poll_list.count = (u8)count;
	m.u.poll_list.addrs = macs;
	vorn_poll_host_ht_comm_tx(d, &m);
	if (more)
		return 0;
end:
	/* The tick starts a new pass when both the bit and the pointer are clear, so both must be
	   reset wherever the timer is freed. */
	clear_bit(PHD_STA_PASS, &d->state);
	d->sta_timer = NULL;
	return OS_TIMER_FREE;
}

/* Handles at most one deferred station per run, taken from the front. A front entry younger than
   host_diag[6], or 20000 ms if that is 0, holds back those behind it. */
int vorn_poll_host_assoc_ind_cb(void *arg, u32 *new_period_us)
{
	struct poll_host_data *d = arg;
	struct poll_sta_head *e;
	struct poll_sta *s;
	unsigned long flags;
	u8 mac[6];
	int found = 0, flag = 0;

	(void)new_period_us;
	if (!is_ap(d))
		goto end;
	local_irq_save(flags);
	e = d->deferred_list;
	if (!e) {
		local_irq_restore(flags);
		goto end;
	}
	if (now_j() - e->stamp < diag_or(d, 6, 20000)) {
		local_irq_restore(flags);
		return 0;
	}
	d->deferred_list = e->next;
	e->next = NULL;
	/* The MAC and flag are copied because the entry is freed before the indication goes out with
	   interrupts restored. */
	memcpy(mac, e->mac, 6);
	flag = (e->flags & STA_ASSOC_FLAG) ? 1 : 0;
	/* The station may have left while its indication was deferred; in that case none is made. */
	s = (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), mac);
	found = s != NULL;
	vorn_poll_host_destroy_sta_def(d, (struct poll_sta_def *)e);
	local_irq_restore(flags);
	if (found) {
		if (crv_ic_debug(d->ic))
			printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " indicating assoc\n",
			       MAC_ARG(mac));
		vorn_poll_host_indicate_assoc(d, mac, flag);
	} else if (crv_ic_debug(d->ic)) {
		printk(KERN_DEBUG "vorn_poll_host: STA unknown " MAC_FMT
		       " skipping assoc indicate\n", MAC_ARG(mac));
	}
	/* Read again because the list can change during the indication. An empty list ends the timer;
	   ptmp_body starts another when an entry appears. */
	local_irq_save(flags);
	e = d->deferred_list;
	local_irq_restore(flags);
	if (e)
		return 0;
end:
	clear_bit(PHD_ASSOC_IND, &d->state);
	d->assoc_ind_timer = NULL;
	return OS_TIMER_FREE;
}
