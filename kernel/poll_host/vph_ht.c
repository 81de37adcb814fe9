/*
 * vorn_poll_host: host-target message codec. Fields are written high byte
 * first with explicit byte operations; fixed report layouts are described
 * by width strings ('1', '2', '4'; 'n' a 16-bit host field sent as its
 * low byte).
 */
#include <linux/types.h>
#include <linux/string.h>
#include <crv/crv_host.h>
#include "vph_rec.h"

/* Converts messages between struct ht_msg and the byte stream shared by host and target. A message
   opens with a 9-byte header (format 4, reserved 1, type 2, reserved 2), and the type selects the
   payload layout. Building and parsing each run on a cursor with a sticky error flag, so payload
   code can chain field helpers and the entry point tests the flag at the end. A failed build
   returns 0; a failed parse frees what it allocated and returns -1. A parsed message can own heap
   buffers until vorn_poll_ht_comm_release is called on it. */
#define HT_HEADER	9

/* The 16 queue values sit between this run of fields and sys_info_b on the wire, yet both runs
   fill one array f: ten fields here, then five more from f[10]. */
static const char sys_info_a[] = "4444444142";
static const char sys_info_b[] = "24444";
static const char ap_status_w[] = "414411111112222444444222442241124444111111122222211112222";
static const char sta_status_w[] = "444111111411114422114422241111121414112";
/* These widths add up to 74 bytes; with the 6-byte address before them one station entry takes 80,
   the figure r_payload uses for its length check. Changing the string means changing that 80 too. */
static const char sta_entry_w[] = "1111411114422211442244411111112214141";
static const char noack_a[] = "114444442244";
static const char noack_b[] = "44442211144444";
static const char netconf_w[] = "422222222221111444444422222211111111222211112111111n111111";

/* ---- writer ------------------------------------------------------------------ */

struct ht_w {
	u8 *buf;
	/* Stays at or below cap, so cap - pos cannot wrap. */
	u32 pos;
	u32 cap;
	/* Sticky: once set, later writes do nothing and the whole message is refused. */
	int over;
};

static void w_bytes(struct ht_w *w, const void *p, u32 n)
{
	/* Comparing n with the room left, rather than pos + n with cap, avoids unsigned overflow for a
	   large n. */
	if (w->over || n > w->cap - w->pos) {
		w->over = 1;
		return;
	}
	if (n)
		memcpy(w->buf + w->pos, p, n);
	w->pos += n;
}

/* Width must be 1 to 4, since b holds four bytes; a value wider than the field loses its high
   bytes. */
static void w_int(struct ht_w *w, u32 v, int width)
{
	u8 b[4];

	vph_put_be(b, v, width);
	w_bytes(w, b, (u32)width);
}

/* Takes one u32 from f for each character of widths, whatever its wire size, so f must have at
   least as many elements as the string has characters. For "142" it reads three values and writes
   7 bytes. */
static void w_fields(struct ht_w *w, const char *widths, const u32 *f)
{
	for (; *widths; widths++, f++)
		w_int(w, *f, *widths == 'n' ? 1 : *widths - '0');
}

/* ---- reader -------------------------------------------------------------------- */

struct ht_r {
	const u8 *buf;
	/* Stays at or below len, so len - pos is the number of unread bytes. */
	u32 pos;
	u32 len;
	/* Sticky like the writer's flag: after one short read the following reads fail as well, even
	   if they would fit. */
	int bad;
};

static int r_bytes(struct ht_r *r, void *p, u32 n)
{
	if (r->bad || n > r->len - r->pos) {
		r->bad = 1;
		/* The destination is cleared on failure, so callers that ignore the result still see zeros
		   and not uninitialised memory. */
		if (p && n)
			memset(p, 0, n);
		return -1;
	}
	if (p && n)
		memcpy(p, r->buf + r->pos, n);
	r->pos += n;
	return 0;
}

/* A failed read gives 0, which looks like a real zero; where the value sizes something, r->bad has
   to be tested before it is used. */
static u32 r_int(struct ht_r *r, int width)
{
	u8 b[4];

	if (r_bytes(r, b, (u32)width))
		return 0;
	return vph_get_be(b, width);
}

/* Mirror of w_fields: the same string drives both directions for HT_MSG_PTMP_NETCONF, which keeps
   the two layouts in step. */
static void r_fields(struct ht_r *r, const char *widths, u32 *f)
{
	for (; *widths; widths++, f++)
		*f = r_int(r, *widths == 'n' ? 1 : *widths - '0');
}

/* One record takes 54 bytes: three 16-bit values, a 32-byte bitmap and four 32-bit words. */
static void r_ba(struct ht_r *r, struct ht_ba_entry *e)
{
	int i;

	e->a = (u16)r_int(r, 2);
	e->b = (u16)r_int(r, 2);
	e->c = (u16)r_int(r, 2);
	r_bytes(r, e->bitmap, 32);
	for (i = 0; i < 4; i++)
		e->d[i] = r_int(r, 4);
}

/* Shared by connect and disconnect, which have the same 28-byte payload: the address, two bytes,
   four words, four bytes. */
static void w_sta_connect(struct ht_w *w, const struct ht_msg *m)
{
	w_bytes(w, m->u.sta_connect.addr, 6);
	w_int(w, m->u.sta_connect.b0, 1);
	w_int(w, m->u.sta_connect.b1, 1);
	w_int(w, m->u.sta_connect.w0, 4);
	w_int(w, m->u.sta_connect.w1, 4);
	w_int(w, m->u.sta_connect.w2, 4);
	w_int(w, m->u.sta_connect.w3, 4);
	w_int(w, m->u.sta_connect.b2, 1);
	w_int(w, m->u.sta_connect.b3, 1);
	w_int(w, m->u.sta_connect.b4, 1);
	w_int(w, m->u.sta_connect.b5, 1);
}

/* Appends the payload for m->type and reports trouble only through w->over. Variable-length cases
   write the count first and then the data; a nonzero count with a NULL pointer sets over, so a
   message whose count disagrees with its data is never sent. */
static void w_payload(struct ht_w *w, const struct ht_msg *m)
{
	u32 i;

	switch (m->type) {
	case HT_MSG_SET_DIAG:
		w_int(w, m->u.diag.index, 4);
		w_int(w, m->u.diag.value, 4);
		break;
	case HT_MSG_GET_DIAG:
		w_int(w, m->u.diag.index, 4);
		break;
	case HT_MSG_REG_VALUE:
	case HT_MSG_REG_VALUE_ALT:
		w_int(w, m->u.reg_value.address, 4);
		w_int(w, m->u.reg_value.value, 4);
		break;
	case HT_MSG_STA_CONNECT:
	case HT_MSG_STA_DISCONNECT:
		w_sta_connect(w, m);
		break;
	/* The size depends on the row count: 7 bytes, then 3 per row, then 4. With the 12 rows of the
	   40 table that is 7 + 36 + 4 = 47 bytes after the header. */
	case HT_MSG_RATES:
		w_int(w, m->u.rates.value, 4);
		w_int(w, m->u.rates.width, 1);
		w_int(w, m->u.rates.second, 1);
		w_int(w, m->u.rates.count, 1);
		/* The three columns are separate arrays in memory but go out interleaved, row by row, so
		   each must hold at least count entries. */
		for (i = 0; i < m->u.rates.count; i++) {
			if (!m->u.rates.code || !m->u.rates.min_col || !m->u.rates.thr_col) {
				w->over = 1;
				break;
			}
			w_int(w, m->u.rates.code[i], 1);
			w_int(w, m->u.rates.min_col[i], 1);
			w_int(w, m->u.rates.thr_col[i], 1);
		}
		w_int(w, m->u.rates.tail, 1);
		w_int(w, m->u.rates.zero1, 1);
		w_int(w, m->u.rates.zero2, 1);
		w_int(w, m->u.rates.def_code, 1);
		break;
	case HT_MSG_PTP_POLL_INFO:
		w_int(w, m->u.ptp_poll_info.flags, 2);
		w_int(w, m->u.ptp_poll_info.timing_down, 2);
		w_int(w, m->u.ptp_poll_info.timing_up, 2);
		w_int(w, m->u.ptp_poll_info.timing_burst, 2);
		w_bytes(w, m->u.ptp_poll_info.atpc, 3);
		w_int(w, m->u.ptp_poll_info.def_power, 1);
		w_int(w, m->u.ptp_poll_info.ptp_xmit, 1);
		break;
	case HT_MSG_PTMP_POLL_INFO:
		w_int(w, m->u.ptmp_poll_info.enable, 1);
		w_int(w, m->u.ptmp_poll_info.mode, 1);
		w_int(w, m->u.ptmp_poll_info.atpc_off, 1);
		w_int(w, m->u.ptmp_poll_info.def_power, 1);
		w_int(w, m->u.ptmp_poll_info.fixed_frame, 1);
		break;
	case HT_MSG_POLL_STA:
	case HT_MSG_STA_AUTHORIZED:
		w_bytes(w, m->u.sta.addr, 6);
		break;
	/* Addresses follow the count back to back, 6 bytes each: three stations make 1 + 18 = 19
	   bytes. */
	case HT_MSG_POLL_LIST:
		w_int(w, m->u.poll_list.count, 1);
		if (m->u.poll_list.count && !m->u.poll_list.addrs)
			w->over = 1;
		else
			w_bytes(w, m->u.poll_list.addrs, 6u * m->u.poll_list.count);
		break;
	case HT_MSG_GET_TXQ_PARAM:
		w_int(w, m->u.txq.ac, 1);
		break;
	case HT_MSG_SET_TXQ_PARAM:
	case HT_MSG_TXQ_PARAM:
		w_int(w, m->u.txq.ac, 1);
		w_int(w, m->u.txq.aifsn, 2);
		w_int(w, m->u.txq.cwmin, 2);
		w_int(w, m->u.txq.cwmax, 2);
		w_int(w, m->u.txq.flags, 4);
		break;
	case HT_MSG_HSR_DIAG:
	case HT_MSG_HSR_RESPONSE:
		w_int(w, m->u.hsr.length, 1);
		if (m->u.hsr.length && !m->u.hsr.text)
			w->over = 1;
		else
			w_bytes(w, m->u.hsr.text, m->u.hsr.length);
		break;
	case HT_MSG_SET_REG:
	case HT_MSG_GET_REG:
		w_int(w, m->u.reg.address, 4);
		w_int(w, m->u.reg.mask, 4);
		w_int(w, m->u.reg.value, 4);
		w_int(w, m->u.reg.shift, 1);
		break;
	case HT_MSG_RATE_OVERRIDE:
		w_int(w, m->u.rate_override.first, 1);
		w_int(w, m->u.rate_override.second, 1);
		w_int(w, m->u.rate_override.code_a, 1);
		w_int(w, m->u.rate_override.middle, 1);
		w_int(w, m->u.rate_override.code_b, 1);
		break;
	case HT_MSG_SWR_LIMIT:
		w_int(w, m->u.swr.enable, 1);
		w_int(w, m->u.swr.limit, 1);
		break;
	case HT_MSG_PTMP_NETCONF:
		w_fields(w, netconf_w, m->u.netconf.f);
		break;
	case HT_MSG_GET_PTMP_NETCONF:
		w_int(w, m->u.get_netconf.width, 1);
		w_int(w, m->u.get_netconf.custom_width, 1);
		break;
	case HT_MSG_HOST_CONTAINER_TX:
		w_bytes(w, m->u.container.addr, 6);
		w_int(w, m->u.container.row, 1);
		w_int(w, m->u.container.stream, 1);
		w_int(w, m->u.container.length, 2);
		if (m->u.container.length && !m->u.container.data)
			w->over = 1;
		else
			w_bytes(w, m->u.container.data, m->u.container.length);
		break;
	case HT_MSG_STA_PRIORITY:
		w_bytes(w, m->u.sta_priority.addr, 6);
		w_int(w, m->u.sta_priority.priority, 1);
		w_int(w, m->u.sta_priority.second, 1);
		break;
	case HT_MSG_EVM_MEAS_CONFIG:
		w_int(w, m->u.evm_config.value, 2);
		w_int(w, m->u.evm_config.a, 1);
		w_int(w, m->u.evm_config.b, 1);
		break;
	case HT_MSG_DEBUG_TID:
		w_int(w, m->u.debug_tid.tid, 1);
		w_bytes(w, m->u.debug_tid.addr, 6);
		w_int(w, m->u.debug_tid.value, 1);
		break;
	case HT_MSG_IGNORE_NAV:
		w_int(w, m->u.ignore_nav.flag, 1);
		break;
	case HT_MSG_DFS_BACKOFF:
		w_int(w, m->u.dfs_backoff.value, 1);
		break;
	default:
		break;		/* header alone */
	}
}

/* Builds header and payload into buf and returns the bytes used, or 0 if the message does not fit
   or lacks data it announces. It sets msg->format itself, so a value put there by the caller is
   lost. */
u32 vorn_poll_ht_comm_setup(void *context, struct ht_msg *msg, u8 *buf, u32 capacity)
{
	struct ht_w w;

	(void)context;
	w.buf = buf;
	w.pos = 0;
	w.cap = (u16)capacity;
	w.over = 0;
	/* Clears the whole usable area and not just the message, so bytes after the returned length
	   are zero. Nothing worth keeping may lie in that range. */
	memset(buf, 0, w.cap);
	msg->format = 1;
	w_int(&w, msg->format, 4);
	w_int(&w, msg->reserved1, 1);
	w_int(&w, msg->type, 2);
	w_int(&w, msg->reserved2, 2);
	/* Types above 50 go out as a bare header. */
	if (msg->type <= 50)
		w_payload(&w, msg);
	if (w.over) {
		/* an encoding past the capacity is not sent */
		memset(buf, 0, w.cap);
		return 0;
	}
	return w.pos;
}

/* Appends one message at *cursor and moves the cursor past it. A failed build adds 0, so the
   cursor stays put and the spot can be reused. Capacity is the room left at the cursor; the caller
   has to lower it by the returned count before the next call. */
u32 vorn_poll_host_ht_comm_prepare(void *context, struct ht_msg *msg, u8 **cursor, u32 capacity)
{
	u32 n = vorn_poll_ht_comm_setup(context, msg, *cursor, capacity);

	*cursor += n;
	return n;
}

/* Frees the buffer that parsing attached to a message. The choice rests on msg->type, so the type
   must not be changed or cleared beforehand. Pointers of other types, such as the poll list
   addresses, the rate tables or the data of HT_MSG_HOST_CONTAINER_TX, are left alone and remain
   the caller's business. */
void vorn_poll_ht_comm_release(struct ht_msg *msg)
{
	switch (msg->type) {
	case HT_MSG_TARGET_LOG:
	case HT_MSG_TARGET_TEXT:
		afree_private(0, msg->u.log.text);
		msg->u.log.text = NULL;
		break;
	case HT_MSG_HSR_DIAG:
	case HT_MSG_HSR_RESPONSE:
		afree_private(0, msg->u.hsr.text);
		msg->u.hsr.text = NULL;
		break;
	case HT_MSG_HOST_CONTAINER_RX:
		afree_private(0, msg->u.container.data);
		msg->u.container.data = NULL;
		break;
	case HT_MSG_STA_REPORT:
		afree_private(0, msg->u.sta_report.entries);
		msg->u.sta_report.entries = NULL;
		break;
	case HT_MSG_NOACK_REPORT:
		afree_private(0, msg->u.noack.values);
		msg->u.noack.values = NULL;
		break;
	default:
		break;
	}
}

/* Allocation failure is recorded as a read error, so the parse drops the message as it does a
   truncated one. */
static void *ht_alloc(struct ht_r *r, u32 size)
{
	void *p;

	if (r->bad)
		return NULL;
	/* An empty item still gets one byte, which lets callers treat a NULL result purely as failure. */
	p = amalloc_private(0, size ? size : 1, 0);
	if (!p)
		r->bad = 1;
	return p;
}

/* Reads the payload for m->type. For variable-length data the announced count is checked against
   the unread bytes before allocating, so a short message cannot trigger a large allocation.
   Pointers are stored in m at once, which lets the caller release them if a later field fails. */
static void r_payload(struct ht_r *r, struct ht_msg *m)
{
	u32 i, n;

	switch (m->type) {
	case HT_MSG_SET_DIAG:
		m->u.diag.index = r_int(r, 4);
		m->u.diag.value = r_int(r, 4);
		break;
	case HT_MSG_REG_VALUE:
	case HT_MSG_REG_VALUE_ALT:
		m->u.reg_value.address = r_int(r, 4);
		m->u.reg_value.value = r_int(r, 4);
		break;
	case HT_MSG_SYS_INFO:
		r_fields(r, sys_info_a, m->u.sys_info.f);
		for (i = 0; i < 16; i++)
			m->u.sys_info.txq[i] = (u16)r_int(r, 2);
		r_fields(r, sys_info_b, m->u.sys_info.f + sizeof(sys_info_a) - 1);
		break;
	case HT_MSG_GET_RATES:
		m->u.get_rates.width = (u8)r_int(r, 1);
		m->u.get_rates.second = (u8)r_int(r, 1);
		break;
	case HT_MSG_TARGET_LOG:
	case HT_MSG_TARGET_TEXT:
		n = r_int(r, 2);
		if (r->bad || n > r->len - r->pos) {
			r->bad = 1;
			break;
		}
		m->u.log.length = (u16)n;
		/* The extra byte holds a terminator that is not part of log.length, so the text can be
		   used as a C string. */
		m->u.log.text = ht_alloc(r, n + 1);
		if (m->u.log.text) {
			r_bytes(r, m->u.log.text, n);
			m->u.log.text[n] = 0;
		}
		break;
	case HT_MSG_LINK_STATUS:
		m->u.link_status.chan_freq = r_int(r, 4);
		m->u.link_status.centre_freq = r_int(r, 4);
		m->u.link_status.ht_width = (u8)r_int(r, 1);
		m->u.link_status.chan_bw = (u8)r_int(r, 1);
		m->u.link_status.noack = (u8)r_int(r, 1);
		m->u.link_status.peer_dur = r_int(r, 4);
		m->u.link_status.peer_dur2 = r_int(r, 4);
		m->u.link_status.poll_flag = (u8)r_int(r, 1);
		m->u.link_status.link_byte = (u8)r_int(r, 1);
		break;
	case HT_MSG_AP_STATUS:
		r_fields(r, ap_status_w, m->u.ap_status.f);
		break;
	case HT_MSG_NOACK_REPORT:
		r_bytes(r, m->u.noack.addr, 6);
		r_fields(r, noack_a, m->u.noack.f);
		for (i = 0; i < 4; i++)
			r_ba(r, &m->u.noack.rx[i]);
		for (i = 0; i < 4; i++)
			r_ba(r, &m->u.noack.tx[i]);
		r_fields(r, noack_b, m->u.noack.f + sizeof(noack_a) - 1);
		n = r_int(r, 1);
		/* The 1 covers the last byte that follows the array: with n = 3, at least 13 bytes must
		   remain. */
		if (r->bad || 4u * n + 1 > r->len - r->pos) {
			r->bad = 1;
			break;
		}
		m->u.noack.count = (u8)n;
		m->u.noack.values = ht_alloc(r, 4u * n);
		for (i = 0; m->u.noack.values && i < n; i++)
			m->u.noack.values[i] = r_int(r, 4);
		m->u.noack.last = (u8)r_int(r, 1);
		break;
	case HT_MSG_STA_REPORT:
		n = r_int(r, 1);
		/* Checked in wire size, 80 bytes an entry, while the allocation below uses the in-memory
		   struct size, because each field is widened to a u32. */
		if (r->bad || 80u * n > r->len - r->pos) {
			r->bad = 1;
			break;
		}
		m->u.sta_report.count = (u8)n;
		m->u.sta_report.entries = ht_alloc(r, n * (u32)sizeof(struct ht_sta_entry));
		for (i = 0; m->u.sta_report.entries && i < n; i++) {
			r_bytes(r, m->u.sta_report.entries[i].addr, 6);
			r_fields(r, sta_entry_w, m->u.sta_report.entries[i].f);
		}
		break;
	case HT_MSG_SET_TXQ_PARAM:
	case HT_MSG_TXQ_PARAM:
		m->u.txq.ac = (u8)r_int(r, 1);
		m->u.txq.aifsn = (u16)r_int(r, 2);
		m->u.txq.cwmin = (u16)r_int(r, 2);
		m->u.txq.cwmax = (u16)r_int(r, 2);
		m->u.txq.flags = r_int(r, 4);
		break;
	case HT_MSG_HSR_DIAG:
	case HT_MSG_HSR_RESPONSE:
		n = r_int(r, 1);
		if (r->bad || n > r->len - r->pos) {
			r->bad = 1;
			break;
		}
		/* The length is a single byte, so at most 255 characters plus the terminator are stored,
		   well within the 1024 allocated. */
		m->u.hsr.text = r->bad ? NULL : amalloc_private(0, 1024, 0);
		/* Unlike the ht_alloc cases, a failed allocation here does not reject the message: the
		   text is skipped and the message is delivered with length 0 and no text. */
		if (!m->u.hsr.text) {
			m->u.hsr.length = 0;
			r->pos += n;
			break;
		}
		m->u.hsr.length = (u8)n;
		r_bytes(r, m->u.hsr.text, n);
		m->u.hsr.text[n] = 0;
		break;
	case HT_MSG_SET_REG:
	case HT_MSG_GET_REG:
		m->u.reg.address = r_int(r, 4);
		m->u.reg.mask = r_int(r, 4);
		m->u.reg.value = r_int(r, 4);
		m->u.reg.shift = (u8)r_int(r, 1);
		break;
	case HT_MSG_PTMP_NETCONF:
		r_fields(r, netconf_w, m->u.netconf.f);
		break;
	case HT_MSG_GET_PTMP_NETCONF:
		m->u.get_netconf.width = (u8)r_int(r, 1);
		m->u.get_netconf.custom_width = (u8)r_int(r, 1);
		break;
	case HT_MSG_STA_STATUS:
		r_fields(r, sta_status_w, m->u.sta_status.f);
		break;
	case HT_MSG_HOST_CONTAINER_RX:
		r_bytes(r, m->u.container.addr, 6);
		r_bytes(r, m->u.container.meas, 7);
		n = r_int(r, 2);
		if (r->bad || n > r->len - r->pos) {
			r->bad = 1;
			break;
		}
		m->u.container.length = (u16)n;
		m->u.container.data = ht_alloc(r, n);
		if (m->u.container.data)
			r_bytes(r, m->u.container.data, n);
		break;
	case HT_MSG_EVM_MEAS:
		r_bytes(r, m->u.evm_meas.addr, 6);
		r_bytes(r, m->u.evm_meas.meas, 6);
		break;
	default:
		break;		/* header alone */
	}
}

/* Decodes one message and returns 0, or -1 with msg all zero. On success the caller must release
   msg when done. Bytes left over after the payload are ignored. */
int vorn_poll_ht_comm_parse(void *context, const u8 *buf, u32 length, struct ht_msg *msg)
{
	struct ht_r r;

	(void)context;
	/* Old contents are overwritten without being freed, so a reused msg must be released first.
	   The zeroing also leaves pointers NULL until r_payload fills them. */
	memset(msg, 0, sizeof(*msg));
	r.buf = buf;
	r.pos = 0;
	r.len = length;
	r.bad = 0;
	msg->format = r_int(&r, 4);
	msg->reserved1 = (u8)r_int(&r, 1);
	msg->type = (u16)r_int(&r, 2);
	msg->reserved2 = (u16)r_int(&r, 2);
	if (r.bad) {
		memset(msg, 0, sizeof(*msg));
		return -1;
	}
	/* Types from 43 up are accepted with their header fields only. */
	if (msg->type < 43)
		r_payload(&r, msg);
	if (r.bad) {
		/* dropped whole: nothing stays allocated */
		vorn_poll_ht_comm_release(msg);
		/* Must come after the release, which needs both the type and the pointer. */
		memset(msg, 0, sizeof(*msg));
		return -1;
	}
	return 0;
}

/* Reverses the bytes of each 4-byte group in place: 01 02 03 04 becomes 04 03 02 01. The copy in t
   is needed because the loop overwrites the bytes it would otherwise still have to read. */
void vorn_poll_host_wmi_dword_swap(u8 *buf, u32 len)
{
	u32 i, j;
	u8 t[4];

	for (i = 0; i < len; i += 4) {
		u32 n = len - i < 4 ? len - i : 4;
		memset(t, 0, sizeof(t));
		memcpy(t, buf + i, n);
		for (j = 0; j < n; j++)
			buf[i + j] = t[3 - j];
	}
}

/* ---- rate tables of HT_MSG_RATES ------------------------------------------------------ */

static const u8 rates20_code[] = { 2, 4, 6, 8, 7, 9, 11, 13, 15, 17 };
static const u8 rates20_min[] = { 0, 0, 0, 14, 14, 14, 18, 21, 23, 30 };
static const u8 rates20_thr[] = { 14, 18, 22, 22, 26, 26, 100, 100, 100, 100 };
static const u8 rates40_code[] = { 2, 34, 36, 38, 40, 39, 41, 43, 45, 47, 49, 51 };
static const u8 rates40_min[] = { 0, 0, 0, 0, 14, 14, 14, 18, 21, 23, 30, 34 };
static const u8 rates40_thr[] = { 14, 14, 18, 22, 22, 26, 26, 100, 100, 100, 100, 100 };
static const u8 rates80_code[] = { 2, 34, 66, 68, 70, 72, 71, 73, 75, 77, 79, 81, 83 };
static const u8 rates80_min[] = { 0, 0, 0, 0, 0, 14, 14, 14, 18, 21, 23, 30, 34 };
static const u8 rates80_thr[] = { 14, 14, 14, 18, 22, 22, 26, 26, 100, 100, 100, 100, 100 };

/* Prepares a rates message for vorn_poll_ht_comm_setup. The columns point at static tables, so
   nothing here needs freeing. A width other than 40 or 80 selects the 20 tables, though msg still
   carries the width as passed. */
void vorn_poll_ht_comm_rates(struct ht_msg *msg, u8 width, u8 second)
{
	memset(msg, 0, sizeof(*msg));
	msg->type = HT_MSG_RATES;
	msg->u.rates.value = 9;
	msg->u.rates.width = width;
	msg->u.rates.second = second;
	if (width == 40) {
		msg->u.rates.count = sizeof(rates40_code);
		msg->u.rates.code = rates40_code;
		msg->u.rates.min_col = rates40_min;
		msg->u.rates.thr_col = rates40_thr;
		msg->u.rates.tail = 6;
		msg->u.rates.def_code = 4;
	} else if (width == 80) {
		msg->u.rates.count = sizeof(rates80_code);
		msg->u.rates.code = rates80_code;
		msg->u.rates.min_col = rates80_min;
		msg->u.rates.thr_col = rates80_thr;
		msg->u.rates.tail = 7;
		msg->u.rates.def_code = 36;
	} else {
		msg->u.rates.count = sizeof(rates20_code);
		msg->u.rates.code = rates20_code;
		msg->u.rates.min_col = rates20_min;
		msg->u.rates.thr_col = rates20_thr;
		msg->u.rates.tail = 5;
		msg->u.rates.def_code = 4;
	}
}
