/*
 * vorn_poll_host: requests to the radio's target firmware (poll
 * information, ATPC, priorities, diagnostics, registers, queues, rate
 * override, SWR limit, EVM and TID debugging) and the debug block list.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/bitops.h>
#include <linux/irqflags.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* Turns calls with plain parameters into messages for the target. A typical request zeroes an
   ht_msg on the stack, sets the fields of its type and passes it to vorn_poll_host_ht_comm_tx.
   Poll-info messages also draw on the cfg, tuning and atpc values of the polling record, and some
   requests update that record before sending. Several requests return silently when the record's
   role does not match. Host diagnostics and the debug block list change host memory alone, and
   station lookups and list changes run with local interrupts disabled. */
#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

/* Clearing the whole record matters: callers set only the fields they need, and the rest, reserved
   words and addresses included, must be zero rather than stack contents. */
static void msg_init(struct ht_msg *m, u16 type)
{
	memset(m, 0, sizeof(*m));
	m->type = type;
}

static void send(struct poll_host_data *data, struct ht_msg *m)
{
	vorn_poll_host_ht_comm_tx(data, m);
}

static int is_ptp(struct poll_host_data *data)
{
	return test_bit(PHD_PTP, &data->state);
}

/* Flag 0x10 is sent alone, with timings and ATPC bytes left at zero. Unlike the full poll-info
   request below, this one checks no role and leaves the record unchanged. */
void vorn_poll_host_set_ptp_atpc_def_power(struct poll_host_data *data)
{
	struct ht_msg m;

	msg_init(&m, HT_MSG_PTP_POLL_INFO);
	m.u.ptp_poll_info.flags = 0x10;
	m.u.ptp_poll_info.def_power = data->atpc[3];
	send(data, &m);
}

void vorn_poll_host_set_ptp_poll_info(struct poll_host_data *data, u16 timing_down,
				      u16 timing_up, u16 timing_burst, u8 noack_mode)
{
	struct ht_msg m;
	u32 flags;

	if (data->role != ROLE_AP)
		return;
	data->poll_enabled = 1;
	/* Only bit 0 counts, so a noack_mode of 2 clears CFG_NOACK. The setting is kept in cfg and the
	   message flags are then derived from it. */
	if (noack_mode & 1)
		data->cfg |= CFG_NOACK;
	else
		data->cfg &= ~CFG_NOACK;
	/* The flags add up bit by bit: no-ack gives 0x03, TUNING_DAPROT adds 0x20 and ATPC adds 0x08,
	   so all three together send 0x2b. */
	flags = (data->cfg & CFG_NOACK) ? 0x03 : 0x01;
	if (data->tuning & TUNING_DAPROT)
		flags |= 0x20;
	msg_init(&m, HT_MSG_PTP_POLL_INFO);
	/* The three ATPC bytes travel only together with flag 0x08; otherwise they stay zero. The
	   fourth byte, the default power, is sent either way. */
	if (data->cfg & CFG_ATPC) {
		flags |= 0x08;
		memcpy(m.u.ptp_poll_info.atpc, data->atpc, 3);
	}
	m.u.ptp_poll_info.flags = (u16)flags;
	m.u.ptp_poll_info.timing_down = timing_down;
	m.u.ptp_poll_info.timing_up = timing_up;
	m.u.ptp_poll_info.timing_burst = timing_burst;
	m.u.ptp_poll_info.def_power = data->atpc[3];
	m.u.ptp_poll_info.ptp_xmit = data->ptp_xmit;
	send(data, &m);
}

void vorn_poll_host_set_ptmp_poll_info(struct poll_host_data *data, u8 enable)
{
	struct ht_msg m;
	u8 ff;

	if (data->role != ROLE_AP)
		return;
	/* Stored even when enable is 0, because vorn_poll_host_set_ptmp_sta_atpc repeats this value in
	   its own message. */
	data->poll_enabled = enable;
	msg_init(&m, HT_MSG_PTMP_POLL_INFO);
	m.u.ptmp_poll_info.enable = enable;
	m.u.ptmp_poll_info.mode = (test_bit(PHD_MODE_A, &data->state) ||
				   test_bit(PHD_MODE_B, &data->state)) ? 1 : 0;
	/* The message field has the opposite sense of CFG_ATPC: 1 means off. */
	m.u.ptmp_poll_info.atpc_off = (data->cfg & CFG_ATPC) ? 0 : 1;
	m.u.ptmp_poll_info.def_power = data->atpc[3];
	ff = (data->cfg & CFG_FIXED_FRAME) ? 1 : 0;
	m.u.ptmp_poll_info.fixed_frame = ff;
	vorn_poll_host_set_tid5_rate_war(data, 0, ff);
	send(data, &m);
}

void vorn_poll_host_set_ptmp_sta_atpc(struct poll_host_data *data, u8 atpc_off)
{
	struct ht_msg m;

	if (data->role != ROLE_STA)
		return;
	if (atpc_off == 0)
		data->cfg |= CFG_ATPC;
	else
		data->cfg &= ~CFG_ATPC;
	msg_init(&m, HT_MSG_PTMP_POLL_INFO);
	/* The ATPC change shares its message type with the polling switch, so the current enable state
	   is sent again; left out, it would go out as 0. */
	m.u.ptmp_poll_info.enable = data->poll_enabled;
	m.u.ptmp_poll_info.atpc_off = atpc_off;
	m.u.ptmp_poll_info.def_power = data->atpc[3];
	send(data, &m);
}

void vorn_poll_host_set_sta_priority(struct poll_host_data *data, u8 priority, u8 no_auto)
{
	struct ht_msg m;

	if (data->role != ROLE_STA)
		return;
	/* The address stays zero here; the access point's variant below fills it in to name one
	   station. */
	msg_init(&m, HT_MSG_STA_PRIORITY);
	m.u.sta_priority.priority = priority;
	m.u.sta_priority.second = no_auto;
	send(data, &m);
}

void vorn_poll_host_set_ap_sta_priority(struct poll_host_data *data, const u8 *mac, u8 priority)
{
	struct ht_msg m;
	unsigned long flags;
	int found;

	if (data->role != ROLE_AP)
		return;
	local_irq_save(flags);
	/* Only the yes or no of the lookup leaves the protected section. The entry pointer is not
	   kept, so nothing here depends on the entry still existing once interrupts are restored. */
	found = vorn_poll_host_sta_hash_find(vph_sta_buckets(data), mac) != NULL;
	local_irq_restore(flags);
	if (!found)
		return;
	msg_init(&m, HT_MSG_STA_PRIORITY);
	memcpy(m.u.sta_priority.addr, mac, 6);
	m.u.sta_priority.priority = priority;
	send(data, &m);
}

u32 vorn_poll_host_get_diag(struct poll_host_data *data, u32 index)
{
	struct ht_msg m;

	if (!data || index >= 32)
		return 0;
	msg_init(&m, HT_MSG_GET_DIAG);
	m.u.diag.index = index;
	send(data, &m);
	/* Nothing here waits for an answer: the result is the stored word as it stands when send()
	   returns. A result of 0 can also mean a null record or an index above 31. */
	return data->target_diag[index];
}

/* Writes a target diagnostic word and remembers it. */
void vorn_poll_host_set_diag(struct poll_host_data *data, u32 index, u32 value)
{
	struct ht_msg m;

	if (!data)
		return;
	/* Indexes 32 and 33 are commands, not diagnostic words: 32 requests system information and
	   ignores value, 33 hands value to the DFS backoff. Both must be tested before the range
	   check, which would otherwise drop them, and neither touches target_diag. */
	if (index == 32) {
		msg_init(&m, HT_MSG_GET_SYS_INFO);
		send(data, &m);
		return;
	}
	if (index == 33) {
		vorn_poll_host_set_dfs_backoff(data, value);
		return;
	}
	if (index >= 32)
		return;
	data->target_diag[index] = value;
	msg_init(&m, HT_MSG_SET_DIAG);
	m.u.diag.index = index;
	m.u.diag.value = value;
	send(data, &m);
}

void vorn_poll_host_set_host_diag(struct poll_host_data *data, u32 index, u32 value)
{
	if (!data || index >= 32)
		return;
	data->host_diag[index] = value;
}

/* Wraps one diagnostic word in a host container addressed to mac; kind selects whether it is meant
   for the peer's target or its host. The index limit of 32 also ensures that the index fits the
   single byte b0. */
static void remote_diag(struct poll_host_data *data, const u8 *mac, u8 kind, u32 index,
			u32 value)
{
	struct host_container hc;
	struct ht_msg m;
	u8 bytes[16], *cursor = bytes;

	if (!data || index >= 32)
		return;
	memset(&hc, 0, sizeof(hc));
	hc.kind = kind;
	hc.b0 = (u8)index;
	hc.value = value;
	msg_init(&m, HT_MSG_HOST_CONTAINER_TX);
	memcpy(m.u.container.addr, mac, 6);
	m.u.container.length = (u16)vorn_poll_host_setup_packet(&hc, &cursor);
	/* The message points into this function's stack buffer, so the pointer is valid only until the
	   function returns. */
	m.u.container.data = bytes;
	send(data, &m);
}

void vorn_poll_host_set_remote_target_diag(struct poll_host_data *data, const u8 *mac,
					   u32 index, u32 value)
{
	remote_diag(data, mac, HC_TARGET_DIAG, index, value);
}

void vorn_poll_host_set_remote_host_diag(struct poll_host_data *data, const u8 *mac,
					 u32 index, u32 value)
{
	remote_diag(data, mac, HC_HOST_DIAG, index, value);
}

void vorn_poll_host_set_ignore_nav(struct poll_host_data *data, u8 flag)
{
	struct ht_msg m;

	msg_init(&m, HT_MSG_IGNORE_NAV);
	m.u.ignore_nav.flag = flag;
	send(data, &m);
}

void vorn_poll_host_hsr_diag(struct poll_host_data *data, const char *text)
{
	struct ht_msg m;
	/* The length field is one byte, so longer text is cut to 255 characters. The terminator is not
	   counted, and the message refers to the caller's string instead of a copy. */
	size_t n = strnlen(text, 255);

	msg_init(&m, HT_MSG_HSR_DIAG);
	m.u.hsr.length = (u8)n;
	m.u.hsr.text = (char *)text;
	send(data, &m);
}

/* Mask of the low `bits` bits; 32 or more gives all bits. */
u32 vorn_poll_host_reg_mask(u32 bits)
{
	/* Shifting a 32-bit value by 32 is undefined in C, so full width needs its own case. For
	   example, 8 bits give 0xff and 0 bits give 0. */
	if (bits >= 32)
		return 0xffffffffu;
	return (1u << bits) - 1u;
}

void vorn_poll_host_set_reg(struct poll_host_data *data, u32 address, u32 bits, u8 shift,
			    u32 value)
{
	struct ht_msg m;

	if (!data)
		return;
	msg_init(&m, HT_MSG_SET_REG);
	m.u.reg.address = address;
	/* The mask is not shifted here; the position travels separately. A 4-bit field at bit 8 is
	   sent as mask 0xf with shift 8, and value goes out as the caller gave it. */
	m.u.reg.mask = vorn_poll_host_reg_mask(bits);
	m.u.reg.value = value;
	m.u.reg.shift = shift;
	send(data, &m);
}

void vorn_poll_host_get_reg(struct poll_host_data *data, u32 address, u32 bits, u8 shift)
{
	struct ht_msg m;

	msg_init(&m, HT_MSG_GET_REG);
	m.u.reg.address = address;
	m.u.reg.mask = vorn_poll_host_reg_mask(bits);
	m.u.reg.shift = shift;
	send(data, &m);
}

void vorn_poll_host_get_txq_param(struct poll_host_data *data, u8 ac)
{
	struct ht_msg m;

	msg_init(&m, HT_MSG_GET_TXQ_PARAM);
	m.u.txq.ac = ac;
	send(data, &m);
}

void vorn_poll_host_set_txq_param(struct poll_host_data *data, u8 ac, u16 aifsn, u16 cwmin,
				  u16 cwmax, u32 flags)
{
	struct ht_msg m;

	msg_init(&m, HT_MSG_SET_TXQ_PARAM);
	m.u.txq.ac = ac;
	m.u.txq.aifsn = aifsn;
	m.u.txq.cwmin = cwmin;
	m.u.txq.cwmax = cwmax;
	m.u.txq.flags = flags;
	send(data, &m);
}

/* Packs a rate into one byte: bit 0 is set for two or more streams, bits 1 to 4 hold the low four
   bits of mcs, and 0x20 or 0x40 marks a width of 40 or 80. MCS 9 with two streams at 80 gives 0x01
   + 0x12 + 0x40 = 0x53. Any other width sets neither width bit. */
static u8 rate_code(u32 mcs, u32 streams, u32 width)
{
	u8 code = (u8)((streams >= 2 ? 1 : 0) | ((mcs & 0xf) << 1));

	if (width == 40)
		code |= 0x20;
	else if (width == 80)
		code |= 0x40;
	return code;
}

void vorn_poll_host_set_rate_override(struct poll_host_data *data, u8 first, u8 second,
				      u32 mcs_a, u32 streams_a, u32 width_a, u8 middle,
				      u32 mcs_b, u32 streams_b, u32 width_b)
{
	struct ht_msg m;
	u8 a = rate_code(mcs_a, streams_a, width_a);

	/* Logs the first rate only. The MCS is printed as passed in, whereas the code holds just its
	   low four bits. */
	printk(KERN_DEBUG "vorn_poll_host: Rate override set to %08X (%d, %d, %d)\n", a,
	       width_a == 40 ? 1 : width_a == 80 ? 2 : 0, (int)mcs_a, a & 1);
	msg_init(&m, HT_MSG_RATE_OVERRIDE);
	m.u.rate_override.first = first;
	m.u.rate_override.second = second;
	m.u.rate_override.code_a = a;
	m.u.rate_override.middle = middle;
	m.u.rate_override.code_b = rate_code(mcs_b, streams_b, width_b);
	send(data, &m);
}

void vorn_poll_host_set_swr_limit(struct poll_host_data *data, u8 enable, u8 limit)
{
	struct ht_msg m;

	if (enable)
		printk(KERN_DEBUG "vorn_poll_host: SWR Limit enabled at set to %d\n", limit);
	else
		printk(KERN_DEBUG "vorn_poll_host: SWR Limit disabled\n");
	msg_init(&m, HT_MSG_SWR_LIMIT);
	m.u.swr.enable = enable;
	/* The limit is sent even when enable is 0. */
	m.u.swr.limit = limit;
	send(data, &m);
}

void vorn_poll_host_set_evm_meas_config(struct poll_host_data *data, u16 value, u8 a, u8 b)
{
	struct ht_msg m;
	struct poll_sta_head *e;
	unsigned long flags;

	msg_init(&m, HT_MSG_EVM_MEAS_CONFIG);
	m.u.evm_config.value = value;
	m.u.evm_config.a = a;
	m.u.evm_config.b = b;
	send(data, &m);
	local_irq_save(flags);
	if (data->role == ROLE_AP) {
		for (e = data->sta_list; e; e = e->next) {
			/* Lite and deferred entries consist of the head alone, so writing evm_meas_state
			   through the cast would land beyond their end. */
			if (!(e->flags & (STA_LITE | STA_DEFERRED)))
				((struct poll_sta *)e)->evm_meas_state = 0;
			/* On a point-to-point link only the first list entry is looked at, even if it was
			   skipped above. */
			if (is_ptp(data))
				break;
		}
	} else if (data->role == ROLE_STA && data->sta_hash) {
		((struct poll_sta *)data->sta_hash)->evm_meas_state = 0;
	}
	local_irq_restore(flags);
}

void vorn_poll_host_debug_tid(struct poll_host_data *data, u8 tid, u8 *mac, u8 value)
{
	static const u8 sta_addr[6] = { 0, 0, 0, 0, 0, 0xff };
	struct ht_msg m;

	/* A first byte of 0xff is a placeholder that is replaced in the caller's own buffer, which
	   must therefore be writable. An access point puts in its own address, a station
	   00:00:00:00:00:ff. */
	if (mac[0] == 0xff) {
		if (data->role == ROLE_AP)
			memcpy(mac, crv_vap_macaddr(data->vap), 6);
		else if (data->role == ROLE_STA)
			memcpy(mac, sta_addr, 6);
	} else if (data->role == ROLE_STA && data->sta_hash) {
		/* A station's sta_hash is its current access point entry, not a bucket array, so any other
		   address passed in is replaced by that access point's. */
		memcpy(mac, ((struct poll_sta *)data->sta_hash)->h.mac, 6);
	}
	msg_init(&m, HT_MSG_DEBUG_TID);
	m.u.debug_tid.tid = tid;
	memcpy(m.u.debug_tid.addr, mac, 6);
	m.u.debug_tid.value = value;
	send(data, &m);
}

/* The block list is changed with interrupts disabled: the receive path
 * reads it. */
void vorn_poll_host_debug_block_sta(struct poll_host_data *data, const u8 *mac)
{
	struct poll_sta_lite *e;
	unsigned long flags;
	int state;

	if (data->role != ROLE_AP) {
		printk(KERN_DEBUG "vorn_poll_host: Debug blocking is allowed only in AP mode\n");
		return;
	}
	if (is_ptp(data)) {
		printk(KERN_DEBUG "vorn_poll_host: Debug blocking is allowed only in PTMP mode\n");
		return;
	}
	/* Lookup and insertion share one section so that no interrupt on this CPU can add the same
	   address in between. The outcome is carried out in state, which keeps the printk calls
	   outside. */
	local_irq_save(flags);
	if (vorn_poll_host_sta_hash_find(data->blocked_hash, mac)) {
		state = 0;
	} else {
		e = vorn_poll_host_create_sta_lite(data, mac);
		if (e) {
			/* One entry is linked into both the hash and the list through its embedded head, so
			   removal must be given both as well. */
			vorn_poll_host_sta_add(data->blocked_hash, &data->blocked_list, &e->h);
			state = 1;
		} else {
			state = 2;
		}
	}
	local_irq_restore(flags);
	if (state == 0)
		printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " is already debug blocked\n",
		       MAC_ARG(mac));
	else if (state == 1)
		printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " is now debug blocked\n",
		       MAC_ARG(mac));
	else
		printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " is not debug blocked due to error\n",
		       MAC_ARG(mac));
}

void vorn_poll_host_debug_unblock_sta(struct poll_host_data *data, const u8 *mac)
{
	unsigned long flags;
	int found;

	if (data->role != ROLE_AP) {
		printk(KERN_DEBUG "vorn_poll_host: Debug unblocking is allowed only in AP mode\n");
		return;
	}
	if (is_ptp(data)) {
		printk(KERN_DEBUG "vorn_poll_host: Debug unblocking is allowed only in PTMP mode\n");
		return;
	}
	local_irq_save(flags);
	/* Looked up before the removal, because afterwards the entry is gone and the log could not
	   tell the two cases apart. The removal itself is called either way. */
	found = vorn_poll_host_sta_hash_find(data->blocked_hash, mac) != NULL;
	vorn_poll_host_sta_remove(data, data->blocked_hash, &data->blocked_list, mac);
	local_irq_restore(flags);
	if (found)
		printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " is now unblocked\n", MAC_ARG(mac));
	else
		printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT " is already unblocked\n",
		       MAC_ARG(mac));
}
