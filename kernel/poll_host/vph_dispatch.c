/*
 * vorn_poll_host: target-to-host messages of one polling record: printed
 * diagnostic answers, the rate-table answer, link, access-point and
 * station reports into the records, and host containers and EVM
 * measurements handed to the frame layer. Station lookups and writes to
 * station records run with local interrupts disabled, as the tick and the
 * timers walk the same lists.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/irqflags.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* In the access-point role the record is found by address. In the station role the single entry is
   returned whatever mac is. NULL means an unknown address, no entry or another role. The pointer
   is good while interrupts stay disabled: sta_entry looks the record up again after its driver
   calls. */
static struct poll_sta *peer_of(struct poll_host_data *d, const u8 *mac)
{
	if (d->role == ROLE_AP)
		return (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), mac);
	if (d->role == ROLE_STA)
		return (struct poll_sta *)d->sta_hash;
	return NULL;
}

static void link_status(struct poll_host_data *d, const struct ht_msg *m)
{
	unsigned long flags;
	struct poll_sta *p;

	d->chan_freq_mhz = m->u.link_status.chan_freq;
	d->centre_freq_mhz = m->u.link_status.centre_freq;
	d->ht_width = m->u.link_status.ht_width;
	d->chan_bw_mhz = m->u.link_status.chan_bw;
	if (m->u.link_status.noack & 1)
		d->cfg |= CFG_NOACK_ACTIVE;
	else
		d->cfg &= ~CFG_NOACK_ACTIVE;
	if (m->u.link_status.poll_flag & 1)
		d->cfg |= CFG_POLL_FLAG;
	else
		d->cfg &= ~CFG_POLL_FLAG;
	d->link_byte = m->u.link_status.link_byte;
	/* the report names no station: the peer values are kept only for
	 * the access-point entry of a station */
	if (d->role != ROLE_STA)
		return;
	local_irq_save(flags);
	p = d->sta_hash;
	if (p) {
		p->b.dur = m->u.link_status.peer_dur;
		p->b.dur_u = m->u.link_status.peer_dur2;
	}
	local_irq_restore(flags);
}

/* cfg bits from a report's flag word: bit 1 -> 12, 2 -> 11, 3 -> 10, 4 -> 9 */
static u32 flag_bits(u32 cfg, u32 flags)
{
	int i;

	for (i = 1; i <= 4; i++) {
		/* Each bit is cleared before it is set, so a flag the target has dropped also goes from
		   cfg. flags 0x0a, bits 1 and 3, sets 0x1400, bits 12 and 10, and clears bits 11 and 9. */
		cfg &= ~(1u << (13 - i));
		if (flags & (1u << i))
			cfg |= 1u << (13 - i);
	}
	return cfg;
}

/* cfg carries two things: flags in its low 16 bits and the link word in its high 16. The link word
   is replaced as a whole, while the other flags in the low half are kept. */
static u32 poll_and_link_word(u32 cfg, u32 poll, u32 link_word)
{
	if (poll & 1)
		cfg |= CFG_POLL_FLAG;
	else
		cfg &= ~CFG_POLL_FLAG;
	return (cfg & 0xffff) | (link_word << 16);
}

static void bytes5(u8 *dst, u32 four, u32 fifth)
{
	vph_put_be(dst, four, 4);
	dst[4] = (u8)fifth;
}

/* HT_MSG_AP_STATUS; f as the codec reads it (field k at the k-th width). */
static void ap_status(struct poll_host_data *d, const u32 *f)
{
	struct ap_report *r = &d->aprep;
	/* cfg is put together in a local copy and stored once below, so the new flags, the 4-bit field
	   and the link word reach d->cfg together. */
	u32 cfg = flag_bits(d->cfg, f[0]);
	int i;

	/* Bits 5 to 8 take a 4-bit value from the report. flag_bits has handled bits 9 to 12, so the
	   two do not overlap. f[1] = 3 gives 0x60. */
	cfg = (cfg & ~(0xfu << 5)) | ((f[1] & 0xf) << 5);
	d->chan_freq_mhz = f[2];
	d->centre_freq_mhz = f[3];
	d->ht_width = (u8)f[4];
	d->chan_bw_mhz = (u8)f[5];
	r->dl_cap_pct = (u8)f[6];
	r->ul_cap_pct = (u8)f[7];
	d->sta_count = f[8];
	r->active_count = (u8)f[9];
	r->peer_flag = (u8)f[10];
	for (i = 0; i < 4; i++)
		r->w[i] = (u16)f[11 + i];
	for (i = 0; i < 5; i++)
		r->d[i] = f[15 + i];
	r->avg_rx_rate = f[20];
	r->rx_per = (u16)f[21];
	r->w[4] = (u16)f[22];
	r->rx_use = (u16)f[23];
	r->rx_val = f[24];
	r->avg_tx_rate = f[25];
	r->tx_per = (u16)f[26];
	r->tx_use = (u16)f[27];
	r->tx_val = f[28];
	d->link_byte = (u8)f[30];
	d->cfg = poll_and_link_word(cfg, f[29], f[31]);
	for (i = 0; i < 4; i++)
		r->e[i] = f[32 + i];
	for (i = 0; i < 3; i++)
		r->b[i] = (u8)f[36 + i];
	for (i = 0; i < 4; i++)
		r->c[i] = (u8)f[39 + i];
	for (i = 0; i < 6; i++)
		r->h[i] = (u16)f[43 + i];
	for (i = 0; i < 4; i++)
		r->f[i] = (u8)f[49 + i];
	for (i = 0; i < 4; i++)
		r->g[i] = (u16)(f[53 + i] >> 1);
}

/* HT_MSG_STA_STATUS (station role). */
static void sta_status(struct poll_host_data *d, const u32 *f)
{
	struct poll_sta *p;
	unsigned long flags;
	u32 cfg = flag_bits(d->cfg, f[0]), rtt = 0;
	u8 mac[6];
	int have = 0;

	/* Bit 0 of the report's flag word turns fixed-frame mode on or off; the test of d->cfg at the
	   end of this function goes by the new setting. */
	if (f[0] & 1)
		cfg |= CFG_FIXED_FRAME;
	else
		cfg &= ~CFG_FIXED_FRAME;
	/* bit 7: the flag bit of the fixed-frame word */
	if (f[0] & 0x80)
		d->fixed_frame.word |= FF_WORD_NEXT;
	else
		d->fixed_frame.word &= ~FF_WORD_NEXT;
	d->chan_freq_mhz = f[1];
	d->centre_freq_mhz = f[2];
	d->ht_width = (u8)f[3];
	d->chan_bw_mhz = (u8)f[4];
	d->link_byte = (u8)f[30];
	/* Unlike ap_status, this does not go through poll_and_link_word, so the poll flag stays as it
	   was. */
	d->cfg = (cfg & 0xffff) | (f[31] << 16);

	local_irq_save(flags);
	p = d->sta_hash;
	if (p) {
		p->dl_cap_pct = (u8)f[5];
		p->ul_cap_pct = (u8)f[6];
		p->rep.dpri = (u8)f[7];
		p->rep.apri = (u8)f[8];
		p->rtt = rtt = f[9];
		p->rep.flag_b = (u8)f[10];
		p->rep.flag_a = (u8)f[11];
		p->a.rssi[0] = (u8)f[12];
		p->a.rssi[1] = (u8)f[13];
		p->a.rate = f[14];
		p->a.err_rate = (u16)f[16];
		p->a.use = (u16)f[17];
		p->b.rssi[0] = (u8)f[18];
		p->b.rssi[1] = (u8)f[19];
		p->b.rate = f[20];
		p->b.err_rate = (u16)f[22];
		p->rep.half_b = (u16)f[23];
		p->b.use = (u16)f[24];
		p->rep.word_b = f[25];
		p->rep.byte_a = (u8)f[26];
		p->rep.byte_b = (u8)f[27];
		p->rep.active = (u8)f[28];
		p->rep.byte_e = (u8)f[29];
		p->rep.byte_d = (u8)f[32];
		bytes5(p->rep.bytes_a, f[33], f[34]);
		bytes5(p->rep.bytes_b, f[35], f[36]);
		p->rep.ff_dl_alloc = (u8)f[37];
		p->rep.ff_frame_dur = (u16)f[38];
		p->rep.cap_rep = (f[0] >> 15) & 1;	/* the access point's flag */
		/* The address is copied while the record is known to exist, because the round-trip update
		   below runs after the section, when the record may go away. */
		memcpy(mac, p->h.mac, 6);
		have = 1;
	}
	local_irq_restore(flags);
	if (have && (d->cfg & CFG_FIXED_FRAME))
		vorn_poll_host_set_mac_rtt(d, mac, rtt);
}

/* One entry of HT_MSG_STA_REPORT; f as the codec reads the entry. */
static void sta_entry(struct poll_host_data *d, const struct ht_sta_entry *e)
{
	const u32 *f = e->f;
	struct poll_sta *s;
	unsigned long flags;
	int check = 0, was_auth = 0, ok, authorized;
	u32 rtt = f[4], word_b = f[21];

	local_irq_save(flags);
	s = peer_of(d, e->addr);
	/* A station missing from the table is skipped: check stays 0 and the function returns before
	   any driver call. */
	if (s) {
		s->rep.last_report_ms = jiffies_to_msecs(jiffies);
		s->dl_cap_pct = (u8)f[0];
		s->ul_cap_pct = (u8)f[1];
		s->rep.dpri = (u8)f[2];
		s->rep.apri = (u8)f[3];
		s->rtt = rtt;
		s->rep.flag_b = (u8)f[5];
		s->rep.flag_a = (u8)f[6];
		s->a.rssi[0] = (u8)f[7];
		s->a.rssi[1] = (u8)f[8];
		s->a.rate = f[9];
		s->a.err_rate = (u16)f[11];
		s->rep.half_b = (u16)f[12];
		s->a.use = (u16)f[13];
		s->b.rssi[0] = (u8)f[14];
		s->b.rssi[1] = (u8)f[15];
		s->b.rate = f[16];
		s->b.err_rate = (u16)f[18];
		s->b.use = (u16)f[19];
		s->rep.word_a = f[20];
		s->rep.word_b = word_b;
		s->rep.word_c = f[22];
		s->rep.byte_a = (u8)f[23];
		s->rep.byte_b = (u8)f[24];
		s->rep.active = (u8)f[25];
		s->rep.byte_e = (u8)f[26];
		/* A percentage, rounded down, with 0 for a zero divisor: f[28] = 30 and f[27] = 40 give
		   75. */
		s->rep.half_a = f[27] ? (u16)(f[28] * 100 / f[27]) : 0;
		s->rep.byte_c = (u8)f[29];
		s->rep.half_c = (u16)f[30];
		s->rep.half_d = (u16)f[31];
		s->rep.byte_d = (u8)f[32];
		bytes5(s->rep.bytes_a, f[33], f[34]);
		bytes5(s->rep.bytes_b, f[35], f[36]);
		/* max_rtt keeps the largest value the stations have reported; this function never lowers
		   it. */
		if (rtt > d->max_rtt)
			d->max_rtt = (u16)rtt;
		was_auth = (s->h.flags & STA_WAS_AUTHORIZED) != 0;
		check = 1;
	}
	local_irq_restore(flags);
	if (!check || !(d->cfg & CFG_FIXED_FRAME))
		return;
	/* driver calls outside the interrupt-disabled section, by the
	 * station's address: a kick may free the record */
	ok = vorn_poll_host_check_mac(d, e->addr, was_auth, &authorized);
	/* The flag is written through a fresh lookup because the earlier pointer may be stale once the
	   section has ended. When it is set, the next report's check gives a node that lost its
	   authorization a limited time before it is rejected. */
	if (authorized) {
		local_irq_save(flags);
		s = peer_of(d, e->addr);
		if (s)
			s->h.flags |= STA_WAS_AUTHORIZED;
		local_irq_restore(flags);
	}
	if (!ok) {
		vorn_poll_host_kick_mac(d, e->addr, 0);
		return;
	}
	vorn_poll_host_set_mac_rtt(d, e->addr, rtt);
	/* With 120000 as the minimum age, a station that associated a short time ago stays connected
	   even if word_b is over the limit. */
	if (word_b > 120000000u)
		vorn_poll_host_kick_mac(d, e->addr, 120000);
}

/* The source numbers its 256 bits from the low bit of each byte, the destination from the high bit
   of each 32-bit word. Bit 33 is bit 1 of source byte 4 and becomes bit 30 of word 1. The bitmap
   has to be cleared first, since the loop sets bits but clears none. */
static void ba_copy(struct ba_record *dst, const struct ht_ba_entry *src)
{
	int k;

	dst->start_seq = src->a;
	dst->end_seq = src->b;
	dst->start_bit = src->c;
	memset(dst->bitmap, 0, sizeof(dst->bitmap));
	for (k = 0; k < 256; k++)
		if (src->bitmap[k / 8] & (1u << (k % 8)))
			dst->bitmap[k / 32] |= 1u << (31 - (k % 32));
	dst->seq_reg = src->d[0];
	dst->reg[0] = src->d[1];
	dst->reg[1] = src->d[2];
	dst->reg[2] = src->d[3];
}

/* Each chain word packs four segment values, the first in the top byte: 0x11223344 gives 0x11 for
   segment 0 and 0x44 for segment 3. */
static void signal8(struct link_block *l, u32 chain0, u32 chain1)
{
	int k;

	for (k = 0; k < 4; k++) {
		l->seg_rssi[k][0] = (u8)(chain0 >> (24 - 8 * k));
		l->seg_rssi[k][1] = (u8)(chain1 >> (24 - 8 * k));
	}
	l->rssi[0] = l->seg_rssi[0][0];
	l->rssi[1] = l->seg_rssi[1][0];
}

/* HT_MSG_NOACK_REPORT, either role. */
static void noack_report(struct poll_host_data *d, const struct ht_msg *m)
{
	const u32 *f = m->u.noack.f;
	struct poll_sta *s;
	unsigned long flags;
	u32 i, n;

	/* The whole copy is done in one section, so the tick and the timers on this processor do not
	   see a half-updated record. */
	local_irq_save(flags);
	s = peer_of(d, m->u.noack.addr);
	if (s) {
		s->dl_cap_pct = (u8)f[0];
		s->ul_cap_pct = (u8)f[1];
		s->rtt = f[2];
		s->rep.word_b = f[3];
		signal8(&s->a, f[4], f[5]);
		s->a.rate = f[6];
		s->a.err_rate = (u16)f[8];
		s->a.use = (u16)f[9];
		s->a.dur = f[10];
		s->a.dur_u = f[11];
		for (i = 0; i < 4; i++) {
			ba_copy(&s->ba_rx[i], &m->u.noack.rx[i]);
			ba_copy(&s->ba_tx[i], &m->u.noack.tx[i]);
		}
		signal8(&s->b, f[12], f[13]);
		s->b.rate = f[14];
		s->b.err_rate = (u16)f[16];
		s->b.use = (u16)f[17];
		s->rc.rix = (u8)f[18];
		s->rc.probe_rix = (u8)f[19];
		s->rc.ncpc = (u8)f[20];
		s->rc.last_change = f[21];
		s->rc.last_probe = f[22];
		s->rc.next_probe = f[23];
		s->rc.last_check = f[24];
		s->rc.overall_per = f[25];
		n = m->u.noack.count;
		/* The count comes from the message, so it is limited before it is stored in a byte and
		   bounds the loop into rc.rate. */
		if (n > VPH_RC_RATES)
			n = VPH_RC_RATES;
		s->rc.count = (u8)n;
		for (i = 0; i < n && m->u.noack.values; i++)
			s->rc.rate[i] = m->u.noack.values[i];
		s->rep.byte_c = m->u.noack.last;
	}
	local_irq_restore(flags);
}

static void sys_info(const struct ht_msg *m)
{
	const u32 *f = m->u.sys_info.f;
	int q;

	printk(KERN_DEBUG "------- vorn_poll_host: Target SYSTEM INFO ------- \n"
	       "Free RAM in DEFAULT ARENA: %d\nFree RAM in IRAM ARENA: %d\n"
	       "Free RAM in INTERFACE ARENA: %d\nDEFAULT HEAP RAM used: %d\n"
	       "GEN POOL ALLOC/FREE/FAIL: %d/%d/%d\n"
	       "---------------------------------------------------\n",
	       (int)f[0], (int)f[1], (int)f[2], (int)f[3], (int)f[4], (int)f[5], (int)f[6]);
	printk(KERN_DEBUG "------- vorn_poll_host: STATE INFO ------- \nSTATE ID: %d\n"
	       "STATE CYCLE COUNT: %d\nTICK: %d, TS: %d, TCC: %08X STATE DECISION TS: %d\n"
	       "PPDUs BUFFERED: %d\nTX ABORTS: %d\nTX PENDING PER QUEUE: ",
	       (int)f[7], (int)f[8], (int)f[9], (int)f[10], f[11], (int)f[12], (int)f[13],
	       (int)f[14]);
	for (q = 0; q < 10; q++)
		printk(KERN_DEBUG "QNUM%d: %d\n", q, (int)m->u.sys_info.txq[q]);
}

void vorn_poll_host_ht_comm_rx(struct poll_host_data *data, u8 *buf, u32 len)
{
	struct ht_msg m;
	u8 width, second;
	u32 i;

	if (!data || !buf)
		return;
	/* A buffer that does not parse is dropped here, before any handler runs and without a release. */
	if (vorn_poll_ht_comm_parse(NULL, buf, len, &m))
		return;
	switch (m.type) {
	case HT_MSG_REG_VALUE:
	case HT_MSG_REG_VALUE_ALT:
		printk(KERN_DEBUG "vorn_poll_host: Target reg %08X has value %08X\n",
		       m.u.reg_value.address, m.u.reg_value.value);
		break;
	case HT_MSG_SYS_INFO:
		sys_info(&m);
		break;
	case HT_MSG_GET_RATES:
		if (crv_ic_debug(data->ic))
			printk(KERN_DEBUG "vorn_poll_host: Received get_rates request for chan_bw: %d\n",
			       m.u.get_rates.width);
		/* the answer is built in the request's record: one message
		 * on the stack (the request owns no allocation) */
		width = m.u.get_rates.width;
		second = m.u.get_rates.second;
		/* width and second had to be copied out first, as this clears the request. From here on m
		   is the answer, and the release at the end works on that. */
		memset(&m, 0, sizeof(m));
		vorn_poll_ht_comm_rates(&m, width, second);
		vorn_poll_host_ht_comm_tx(data, &m);
		break;
	case HT_MSG_TARGET_LOG:
		printk(KERN_DEBUG "vorn_poll_host TARGET LOG:\n %s\n",
		       m.u.log.text ? m.u.log.text : "");
		break;
	case HT_MSG_LINK_STATUS:
		link_status(data, &m);
		break;
	case HT_MSG_AP_STATUS:
		/* The report fills the access point's own report record, so it is ignored in the station
		   role; HT_MSG_STA_STATUS is the counterpart there. */
		if (data->role == ROLE_AP)
			ap_status(data, m.u.ap_status.f);
		break;
	case HT_MSG_NOACK_REPORT:
		noack_report(data, &m);
		break;
	case HT_MSG_STA_STATUS:
		if (data->role == ROLE_STA)
			sta_status(data, m.u.sta_status.f);
		break;
	case HT_MSG_PTMP_NETCONF:
		vorn_poll_host_store_ptmp_netconf(data, m.u.netconf.f);
		break;
	case HT_MSG_GET_PTMP_NETCONF:
		if (crv_ic_debug(data->ic))
			printk(KERN_DEBUG "vorn_poll_host: Received get_ptmp_netconf request for chan_bw: %d chan_custom_bw: %d\n",
			       m.u.get_netconf.width, m.u.get_netconf.custom_width);
		vorn_poll_host_send_ptmp_netconf(data, m.u.get_netconf.custom_width);
		break;
	case HT_MSG_STA_REPORT:
		if (data->role != ROLE_AP || !m.u.sta_report.entries)
			break;
		/* Each entry is handled in its own interrupt-disabled sections, so a long report does not
		   hold interrupts off throughout, and a kick for one entry cannot leave a stale pointer
		   for the next. */
		for (i = 0; i < m.u.sta_report.count; i++)
			sta_entry(data, &m.u.sta_report.entries[i]);
		break;
	case HT_MSG_TXQ_PARAM:
		printk(KERN_DEBUG "vorn_poll_host: AC %d AIFSN %d CWMIN %d CWMAX %d FLAGS 0x%08X\n",
		       m.u.txq.ac, m.u.txq.aifsn, m.u.txq.cwmin, m.u.txq.cwmax, m.u.txq.flags);
		break;
	case HT_MSG_HSR_RESPONSE:
		printk(KERN_DEBUG "vorn_poll_host: HSR response: %s\n",
		       m.u.hsr.text ? m.u.hsr.text : "");
		break;
	case HT_MSG_HOST_CONTAINER_RX:
		vorn_poll_host_on_rx_host_container(data, m.u.container.addr, m.u.container.meas,
						    m.u.container.length, m.u.container.data);
		break;
	case HT_MSG_EVM_MEAS:
		vorn_poll_host_on_rx_evm_meas(data, m.u.evm_meas.addr, m.u.evm_meas.meas[0],
					      m.u.evm_meas.meas[1], m.u.evm_meas.meas[2],
					      m.u.evm_meas.meas[3], m.u.evm_meas.meas[4],
					      m.u.evm_meas.meas[5]);
		break;
	default:
		break;
	}
	/* Each case leaves the switch with break to get here; a return inside one would skip the
	   release. The texts, entries and container data in m must not be used after this call. */
	vorn_poll_ht_comm_release(&m);
}
