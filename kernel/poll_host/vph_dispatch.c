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

static void ap_status(struct poll_host_data *d, const u32 *f)
{
	static const u8 to_cfg[4][2] = { { 1, 12 }, { 2, 11 }, { 3, 10 }, { 4, 9 } };
	u32 cfg = d->cfg;
	int i;

	for (i = 0; i < 4; i++) {
		cfg &= ~(1u << to_cfg[i][1]);
		if (f[1] & (1u << to_cfg[i][0]))
			cfg |= 1u << to_cfg[i][1];
	}
	cfg = (cfg & ~(0xfu << 5)) | ((f[2] & 0xf) << 5);
	d->chan_freq_mhz = f[3];
	d->centre_freq_mhz = f[4];
	d->ht_width = (u8)f[5];
	d->chan_bw_mhz = (u8)f[6];
	d->sta_count = f[9];
	if (f[32] & 1)
		cfg |= CFG_POLL_FLAG;
	else
		cfg &= ~CFG_POLL_FLAG;
	d->link_byte = (u8)f[33];
	cfg = (cfg & 0xffff) | (f[34] << 16);
	d->cfg = cfg;
}

/* One entry of HT_MSG_STA_REPORT; f as the codec reads the entry. */
static void sta_entry(struct poll_host_data *d, const struct ht_sta_entry *e)
{
	const u32 *f = e->f;
	struct poll_sta *s;
	unsigned long flags;
	int ff, check = 0;
	u32 rtt = f[4], word_b = f[21];

	local_irq_save(flags);
	s = peer_of(d, e->addr);
	if (s) {
		s->dl_cap_pct = (u8)f[0];
		s->ul_cap_pct = (u8)f[1];
		s->rtt = rtt;
		s->a.rssi[0] = (u8)f[7];
		s->a.rssi[1] = (u8)f[8];
		s->b.rssi[0] = (u8)f[14];
		s->b.rssi[1] = (u8)f[15];
		if (rtt > d->max_rtt)
			d->max_rtt = (u16)rtt;
		check = 1;
	}
	local_irq_restore(flags);
	ff = (d->cfg & CFG_FIXED_FRAME) != 0;
	if (!check || !ff)
		return;
	/* driver calls outside the interrupt-disabled section; the record
	 * is looked up again for each */
	local_irq_save(flags);
	s = peer_of(d, e->addr);
	local_irq_restore(flags);
	if (!s)
		return;
	if (!vorn_poll_host_check_sta(d, s)) {
		vorn_poll_host_kick_sta(d, s, 0);
		return;
	}
	vorn_poll_host_set_node_rtt(d, s, rtt);
	if (word_b > 120000000u)
		vorn_poll_host_kick_sta(d, s, 120000);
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
	struct ht_msg m, a;
	u32 i;

	if (!data || !buf)
		return;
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
		memset(&a, 0, sizeof(a));
		vorn_poll_ht_comm_rates(&a, m.u.get_rates.width, m.u.get_rates.second);
		vorn_poll_host_ht_comm_tx(data, &a);
		break;
	case HT_MSG_TARGET_LOG:
		printk(KERN_DEBUG "vorn_poll_host TARGET LOG:\n %s\n",
		       m.u.log.text ? m.u.log.text : "");
		break;
	case HT_MSG_LINK_STATUS:
		link_status(data, &m);
		break;
	case HT_MSG_AP_STATUS:
		if (data->role == ROLE_AP)
			ap_status(data, m.u.ap_status.f);
		break;
	case HT_MSG_STA_REPORT:
		if (data->role != ROLE_AP || !m.u.sta_report.entries)
			break;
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
	vorn_poll_ht_comm_release(&m);
}
