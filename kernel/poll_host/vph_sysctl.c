/*
 * vorn_poll_host: sysctl tree. Global "dev/vph" (addradio, gpsreset,
 * gps_info) and per radio "dev/vph_<name>" with 31 entries. A write is
 * parsed into a buffer of the call, then kept in the radio's own buffer of
 * its kind for later reads; text commands are read with field widths and
 * a command whose values are missing or not numbers is not run.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/sysctl.h>
#include <linux/bitops.h>
#include <linux/irqflags.h>
#include <crv/crv_host.h>
#include "vph_int.h"

#define VPH_TEXT_BYTES	2048

/* ---- global entries ------------------------------------------------------------------ */

static char addradio_buf[128];
static int gpsreset_val;
static char gps_info_buf[256];

/* A read clears the buffer first and so returns an empty line. A write is parsed after the copy
   succeeds; mode and option stay 0 if left out, so "radio0 1" adds radio0 with ptp 1, mode 0 and
   option 0. */
static int addradio_handler(struct ctl_table *ctl, int write, void __user *buffer,
			    size_t *lenp, loff_t *ppos)
{
	char name[32];
	int ptp = 0, mode = 0, option = 0, rc;

	if (!write)
		addradio_buf[0] = 0;
	rc = proc_dostring(ctl, write, buffer, lenp, ppos);
	if (rc || !write)
		return rc;
	/* the name must fit the radio's name field; a line without the PTP
	 * flag adds nothing */
	if (sscanf(addradio_buf, "%31s %d %d %d", name, &ptp, &mode, &option) >= 2)
		vorn_poll_host_radio_add(name, ptp, mode, option);
	return 0;
}

static int gpsreset_handler(struct ctl_table *ctl, int write, void __user *buffer,
			    size_t *lenp, loff_t *ppos)
{
	int rc;

	if (!write)
		gpsreset_val = 0;
	rc = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!rc && write)
		vorn_poll_host_gps_reset(gpsreset_val);
	return rc;
}

static struct ctl_table vph_global_entries[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "addradio", .data = addradio_buf,
	  .maxlen = sizeof(addradio_buf), .mode = 0644, .proc_handler = addradio_handler },
	{ .ctl_name = CTL_UNNUMBERED, .procname = "gpsreset", .data = &gpsreset_val,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = gpsreset_handler },
	{ .ctl_name = CTL_UNNUMBERED, .procname = "gps_info", .data = gps_info_buf,
	  .maxlen = sizeof(gps_info_buf), .mode = 0644, .proc_handler = proc_dostring },
	{ 0 }
};

static struct ctl_table vph_global_dir[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "vph", .mode = 0555,
	  .child = vph_global_entries },
	{ 0 }
};

/* CTL_DEV joins the kernel's existing dev directory, which places the entries in
   /proc/sys/dev/vph. */
static struct ctl_table vph_global_dev[] = {
	{ .ctl_name = CTL_DEV, .procname = "dev", .mode = 0555, .child = vph_global_dir },
	{ 0 }
};

static struct ctl_table_header *vph_global_header;

int vorn_poll_host_init_proc_sysctl(void)
{
	vph_global_header = register_sysctl_table(vph_global_dev);
	return vph_global_header ? 0 : -ENOMEM;
}

/* Clearing the header makes a second call, or a call after a failed init, do nothing. */
void vorn_poll_host_uninit_proc_sysctl(void)
{
	if (vph_global_header)
		unregister_sysctl_table(vph_global_header);
	vph_global_header = NULL;
}

/* ---- per-radio helpers ---------------------------------------------------------------- */

static int is_ap(const struct poll_host_data *d)
{
	/* A missing record counts as not an access point, so callers that get 1 may use d without
	   testing it. */
	return d && d->role == ROLE_AP;
}

static int is_ptp(const struct radio *r, const struct poll_host_data *d)
{
	/* Once the record exists its running state decides; before that the configured flag does. */
	return d ? test_bit(PHD_PTP, &d->state) : (r->flags & RADIO_PTP) != 0;
}

static void resend_netconf(struct poll_host_data *d)
{
	vorn_poll_host_send_ptmp_netconf(d, d->chan_bw_mhz);
}

/* The timings are read from the radio, so a handler must store new ones there before calling this. */
static void send_ptp_info(struct radio *r, struct poll_host_data *d)
{
	vorn_poll_host_set_ptp_poll_info(d, r->timing_down, r->timing_up, r->timing_burst,
					 r->noack_mode);
}

/* Fixed frame resent when configured and the radio's mode is on. */
static int ff_resend_due(const struct radio *r, const struct poll_host_data *d)
{
	return (d->cfg & CFG_FIXED_FRAME) && (r->flags & RADIO_FIXED_FRAME);
}

/* Returns the entry for the first threshold that v reaches, so lo must be in descending order.
   With the duration table below, 7000 gives 5000 and 1999 gives the value of below. */
static u32 step(u32 v, const u16 *lo, const u16 *to, int n, u32 below)
{
	int i;

	for (i = 0; i < n; i++)
		if (v >= lo[i])
			return to[i];
	return below;
}

/* Rounds up to 12, 18, 24 or 36: 20 becomes 24. Values above 36 fall back to 12, not to 36. */
static u8 ctrl_rate(u32 v)
{
	if (v <= 12)
		return 12;
	if (v <= 18)
		return 18;
	if (v <= 24)
		return 24;
	if (v <= 36)
		return 36;
	return 12;
}

/* The radio and, on an access point, the record get the same packed values; the fields are limited
   before they are packed. */
static void fixed_frame_write(struct radio *r, struct poll_host_data *d, const int *a)
{
	static const u16 dur_lo[] = { 10000, 8000, 5000, 4000, 2000 };
	static const u16 alloc_lo[] = { 75, 67, 50, 33, 25 };
	struct fixed_frame *ff = &r->fixed_frame;
	/* The duration is cut to 16 bits before it is rounded: 70000 becomes 4464 and then 4000. */
	u32 dur = (u16)a[0], alloc = (u32)a[1] & 0x7f, slots = (u32)a[2] & 0xf;
	u32 opt = (u32)a[7], two = (u32)a[8] & 3, bits;
	u8 b[4] = { (u8)a[3], (u8)a[4], (u8)a[5], (u8)a[6] };
	int i, was;

	/* Anything below 2000 becomes 0, which means off unless bit 0 of a[9] is set; that bit turns a
	   zero duration into 10000. */
	dur = step(dur, dur_lo, dur_lo, 5, 0);
	if ((a[9] & 1) && !dur)
		dur = 10000;
	if ((a[9] & 1) || dur)
		r->flags |= RADIO_FIXED_FRAME;
	else
		r->flags &= ~RADIO_FIXED_FRAME;
	/* Input below 25 becomes 50, while 60 is rounded down to 50. */
	alloc = step(alloc, alloc_lo, alloc_lo, 5, 50);
	if (slots < 3)
		slots = 3;
	if (slots > 10)
		slots = 10;
	b[0] = ctrl_rate(b[0]);
	b[1] = ctrl_rate(b[1]);
	for (i = 2; i < 4; i++)
		if (b[i] > 40)
			b[i] = 40;
	if (two > 1)
		two = 1;
	/* Each field fits its width by now, so none spills into the next. Duration 5000, alloc 75, opt
	   1, slots 5 and two 1 give 0x13889754. Option bit 0 goes to bit 8, bit 1 stays in place and
	   bit 2 goes to bit 0. */
	bits = (dur << 16) | (alloc << 9) | ((opt & 1) << 8) | (slots << 4) | (two << 2) |
	       (opt & 2) | ((opt >> 2) & 1);
	ff->bits = bits;
	memcpy(ff->b, b, 4);
	/* The same word also holds the daprot bit and, in its high byte, the RSSI threshold, so the
	   other bits must survive. */
	ff->word = (u16)((ff->word & ~FF_WORD_NEXT) | ((a[9] & 1) ? FF_WORD_NEXT : 0));
	printk(KERN_DEBUG "vorn_poll_host: Fixed frame mode %s for radio %s\n",
	       dur ? "enabled" : "disabled", r->name);
	if (!is_ap(d))
		return;
	/* Evaluated with the radio's new flag but the record's old cfg: true if fixed frame was on and
	   stays on. Switching it on or off updates the record without sending the netconf here. */
	was = ff_resend_due(r, d);
	if (r->flags & RADIO_FIXED_FRAME)
		d->cfg |= CFG_FIXED_FRAME;
	else
		d->cfg &= ~CFG_FIXED_FRAME;
	d->fixed_frame.bits = bits;
	memcpy(d->fixed_frame.b, b, 4);
	d->fixed_frame.word = (u16)((d->fixed_frame.word & ~FF_WORD_NEXT) |
				    (ff->word & FF_WORD_NEXT));
	if (was)
		resend_netconf(d);
}

/* The radio keeps the low byte of v, while the record takes four bits at shift. With shift 12 and
   v 5, tuning 0x0080 becomes 0x5080. On a PTP link the record is updated and nothing is sent. */
static void bias_write(struct radio *r, struct poll_host_data *d, u8 *field, int shift, int v)
{
	*field = (u8)v;
	if (!is_ap(d))
		return;
	d->tuning = (u16)((d->tuning & ~(0xfu << shift)) | (((u32)v & 0xf) << shift));
	if (!is_ptp(r, d))
		resend_netconf(d);
}

/* Without a record the settings stay in the radio. With one, an access point takes all four values
   and sends PTP info or the netconf, while a station takes a[4] alone and makes the call for its
   link type. */
static void atpc_write(struct radio *r, struct poll_host_data *d, const int *a)
{
	int on = a[0] != 0, i;

	if (on)
		r->flags |= RADIO_ATPC;
	else
		r->flags &= ~RADIO_ATPC;
	for (i = 0; i < 4; i++)
		r->atpc[i] = (u8)a[i + 1];
	printk(KERN_DEBUG "vorn_poll_host: ATPC %s (%d/%d/%d/%d) for radio %s\n",
	       on ? "enabled" : "disabled", a[1], a[2], a[3], a[4], r->name);
	if (!d)
		return;
	/* Stored before the station calls below, which get the record and not the value; the station's
	   authorization in the tick also reads it. */
	d->atpc[3] = (u8)a[4];
	if (is_ap(d)) {
		if (on)
			d->cfg |= CFG_ATPC;
		else
			d->cfg &= ~CFG_ATPC;
		for (i = 0; i < 3; i++)
			d->atpc[i] = (u8)a[i + 1];
		if (is_ptp(r, d))
			send_ptp_info(r, d);
		else
			resend_netconf(d);
	} else if (is_ptp(r, d)) {
		vorn_poll_host_set_ptp_atpc_def_power(d);
	} else {
		vorn_poll_host_set_ptmp_sta_atpc(d, on ? 0 : 1);
	}
}

/* ---- per-radio handlers ----------------------------------------------------------- */

static int name_is(const struct ctl_table *ctl, const char *name)
{
	return !strcmp(ctl->procname, name);
}

/* Replaces the buffered numbers for entries that have a live value. An entry not named here reads
   back what its kind of buffer last held. */
static void int_read_fill(struct radio *r, struct poll_host_data *d, struct ctl_table *ctl,
			  int *v)
{
	int i;

	if (name_is(ctl, "enable")) {
		v[0] = r->enable;
	} else if (name_is(ctl, "status")) {
		v[0] = d ? d->poll_enabled : 0;
	} else if (name_is(ctl, "timing")) {
		v[0] = r->timing_down;
		v[1] = r->timing_up;
		v[2] = r->timing_burst;
	} else if (name_is(ctl, "ro")) {
		for (i = 0; i < 9; i++)
			v[i] = d ? d->ro[i] : 0;
	} else if (name_is(ctl, "ptp_xmit")) {
		v[0] = r->ptp_xmit;
	}
}

/* Runs with interrupts disabled, and d may be NULL. For an E_INT entry a[0] alone is set, so a
   branch that reads further needs an E_VEC entry. */
static void int_write(struct radio *r, struct poll_host_data *d, struct ctl_table *ctl,
		      const int *a)
{
	int v = a[0], i;

	if (name_is(ctl, "set_diag")) {
		if (d && v >= 0)
			vorn_poll_host_set_diag(d, (u32)a[0], (u32)a[1]);
	} else if (name_is(ctl, "get_diag")) {
		if (d && v >= 0)
			vorn_poll_host_get_diag(d, (u32)v);
	} else if (name_is(ctl, "get_host_diag")) {
		if (d && v >= 0 && v < 32)
			printk(KERN_DEBUG "Host Diag register %d has value %08X\n", v,
			       d->host_diag[v]);
	} else if (name_is(ctl, "set_host_diag")) {
		if (d && v >= 0)
			vorn_poll_host_set_host_diag(d, (u32)a[0], (u32)a[1]);
	} else if (name_is(ctl, "enable")) {
		/* Refused while a record exists; noack_mode and daprot follow the same rule. */
		if (d) {
			printk(KERN_DEBUG "vorn_poll_host: Polling cannot be enabled/disabled right now for radio %s\n",
			       r->name);
			return;
		}
		r->enable = (u8)v;
		r->flags |= RADIO_ENABLE;
		printk(KERN_DEBUG "vorn_poll_host: Polling %s for radio %s\n",
		       v ? "enabled" : "disabled", r->name);
	} else if (name_is(ctl, "timing")) {
		r->timing_down = (u16)a[0];
		r->timing_up = (u16)a[1];
		r->timing_burst = (u16)a[2];
		if (!d) {
			/* Marks the timings as configured, since there is no record yet to send them to. */
			r->flags |= RADIO_TIMING;
			return;
		}
		printk(KERN_DEBUG "vorn_poll_host: %s Timings set to down:%d up:%d burst:%d, noack=%d\n",
		       r->name, r->timing_down, r->timing_up, r->timing_burst, r->noack_mode);
		send_ptp_info(r, d);
	} else if (name_is(ctl, "gqparam")) {
		if (d)
			vorn_poll_host_get_txq_param(d, (u8)v);
	} else if (name_is(ctl, "sqparam")) {
		if (d)
			vorn_poll_host_set_txq_param(d, (u8)a[0], (u16)a[1], (u16)a[2], (u16)a[3],
						     (u32)a[4]);
	} else if (name_is(ctl, "get_reg")) {
		if (d)
			vorn_poll_host_get_reg(d, (u32)a[0], (u32)a[1], (u8)a[2]);
	} else if (name_is(ctl, "set_reg")) {
		if (d)
			vorn_poll_host_set_reg(d, (u32)a[0], (u32)a[1], (u8)a[2], (u32)a[3]);
	} else if (name_is(ctl, "ro")) {
		if (!d)
			return;
		for (i = 0; i < 9; i++)
			d->ro[i] = (u8)a[i];
		vorn_poll_host_set_rate_override(d, (u8)a[0], (u8)a[1], (u8)a[2], (u8)a[3],
						 (u8)a[4], (u8)a[5], (u8)a[6], (u8)a[7],
						 (u8)a[8]);
	} else if (name_is(ctl, "swr_limit")) {
		if (d)
			vorn_poll_host_set_swr_limit(d, (u8)a[0], (u8)a[1]);
	} else if (name_is(ctl, "noack_mode")) {
		if (d) {
			printk(KERN_DEBUG "vorn_poll_host: noack_mode cannot be set right now for radio %s\n",
			       r->name);
			return;
		}
		r->noack_mode = (u8)v;
		printk(KERN_DEBUG "vorn_poll_host: noack_mode set to %d for radio %s\n",
		       r->noack_mode, r->name);
	} else if (name_is(ctl, "evm_meas_config")) {
		if (d)
			vorn_poll_host_set_evm_meas_config(d, (u16)a[0], (u8)a[1], (u8)a[2]);
	} else if (name_is(ctl, "atpc")) {
		atpc_write(r, d, a);
	} else if (name_is(ctl, "cms_bias")) {
		bias_write(r, d, &r->cms_bias, 12, v);
	} else if (name_is(ctl, "voip_bias")) {
		bias_write(r, d, &r->voip_bias, 8, v);
	} else if (name_is(ctl, "ff_cap_rep")) {
		r->ff_cap_rep = (u8)v;
		if (!is_ap(d))
			return;
		/* Bit 7 of tuning carries the low bit of v. The bias values use the four bits at 12 and at
		   8, so the three do not overlap. */
		d->tuning = (u16)((d->tuning & ~0x80u) | ((v & 1) << 7));
		if (ff_resend_due(r, d))
			resend_netconf(d);
	} else if (name_is(ctl, "ff_mcast_airtime_limit")) {
		r->ff_mcast_airtime_limit = (u8)v;
		if (!is_ap(d))
			return;
		d->ff_mcast_airtime_limit = (u8)v;
		if (ff_resend_due(r, d))
			resend_netconf(d);
	} else if (name_is(ctl, "daprot")) {
		if (d) {
			printk(KERN_DEBUG "vorn_poll_host: DAPROT cannot be set right now for radio %s\n",
			       r->name);
			return;
		}
		printk(KERN_DEBUG "vorn_poll_host: DAPROT set to %d for radio %s\n", v, r->name);
		r->fixed_frame.word = (u16)((r->fixed_frame.word & ~FF_WORD_DAPROT) |
					    ((v & 1) ? FF_WORD_DAPROT : 0));
	} else if (name_is(ctl, "sta_rx_rssi_th")) {
		/* The threshold is the high byte: -70 is stored as 0xBA, giving 0xBA00 plus the low flags. */
		r->fixed_frame.word = (u16)((r->fixed_frame.word & 0xff) | ((u32)(u8)v << 8));
		if (!is_ap(d) || (d->fixed_frame.word >> 8) == (u8)v)
			return;
		d->fixed_frame.word = (u16)((d->fixed_frame.word & 0xff) | ((u32)(u8)v << 8));
		if (ff_resend_due(r, d))
			resend_netconf(d);
	} else if (name_is(ctl, "ptp_xmit")) {
		r->ptp_xmit = (u8)v;
		if (!is_ap(d))
			return;
		d->ptp_xmit = (u8)v;
		if (is_ptp(r, d))
			send_ptp_info(r, d);
	} else if (name_is(ctl, "fixed_frame")) {
		fixed_frame_write(r, d, a);
	}
}

/*
 * The handlers copy from and to user space (which may sleep, while a VAP
 * deleted meanwhile frees its record) only outside the section where they
 * look the radio's record up and use it, with interrupts disabled.
 */
static int vph_int_handler(struct ctl_table *ctl, int write, void __user *buffer,
			   size_t *lenp, loff_t *ppos)
{
	struct radio *r = ctl->extra1;
	/* A private copy of the table entry lets data point at vals, so calls running at once do not
	   parse into the same memory. */
	struct ctl_table t = *ctl;
	unsigned long flags;
	int vals[16], rc;

	/* values not given keep what the radio's buffer of this kind held */
	if (ctl->maxlen == sizeof(int))
		vals[0] = r->ctl_int;
	else
		memcpy(vals, r->ctl_vec, sizeof(vals));
	if (!write && !*ppos) {
		local_irq_save(flags);
		int_read_fill(r, r->data, ctl, vals);
		local_irq_restore(flags);
	}
	t.data = vals;
	rc = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (rc || !write)
		return rc;
	if (ctl->maxlen == sizeof(int))
		r->ctl_int = vals[0];
	else
		memcpy(r->ctl_vec, vals, sizeof(vals));
	local_irq_save(flags);
	int_write(r, r->data, ctl, vals);
	local_irq_restore(flags);
	return 0;
}

/* %x accepts more than two digits, and the later cast to u8 would turn 1ff into ff; such an
   address is rejected. */
static int mac_ok(const unsigned int *m)
{
	int i;

	for (i = 0; i < 6; i++)
		if (m[i] > 0xff)
			return 0;
	return 1;
}

/* Text for hsr_diag and netconf is passed on unparsed. For the others a missing field or an
   address byte above 0xff ends the call before anything is changed. */
static void text_write(struct radio *r, struct poll_host_data *d, struct ctl_table *ctl,
		       const char *s)
{
	unsigned int m[6], x;
	u8 mac[6];
	int a, b, i, n;

	if (name_is(ctl, "hsr_diag")) {
		if (d)
			vorn_poll_host_hsr_diag(d, s);
	} else if (name_is(ctl, "netconf")) {
		if (d)
			vorn_poll_host_netconf_command(d, s);
	} else if (name_is(ctl, "sta_priority")) {
		/* The role picks the syntax: an access point expects six hex bytes and a priority, a
		   station or a radio without a record expects two numbers. */
		if (is_ap(d)) {
			if (sscanf(s, "%x:%x:%x:%x:%x:%x %d", &m[0], &m[1], &m[2], &m[3], &m[4],
				   &m[5], &a) != 7 || !mac_ok(m))
				return;
			for (i = 0; i < 6; i++)
				mac[i] = (u8)m[i];
			printk(KERN_DEBUG "vorn-poll-host: [%s] AP forcing priority for %02X:%02X:%02X:%02X:%02X:%02X to %d\n",
			       r->name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], a);
			vorn_poll_host_set_ap_sta_priority(d, mac, (u8)a);
			return;
		}
		if (sscanf(s, "%d %d", &a, &b) != 2)
			return;
		r->sta_prio[0] = (u8)a;
		r->sta_prio[1] = (u8)b;
		if (!d) {
			/* Marks the pair as configured while there is no record to apply it to; a read shows
			   this flag as its first number. */
			r->flags |= RADIO_STA_PRIO;
			printk(KERN_DEBUG "vorn-poll-host: [%s] Station priority configured to %d (no-auto=%d)\n",
			       r->name, a, b);
			return;
		}
		vorn_poll_host_set_sta_priority(d, (u8)a, (u8)b);
	} else if (name_is(ctl, "set_remote_host_diag") || name_is(ctl, "set_remote_target_diag")) {
		/* The register number is read as decimal and its value as hexadecimal. */
		if (!d || sscanf(s, "%x:%x:%x:%x:%x:%x %d %x", &m[0], &m[1], &m[2], &m[3], &m[4],
				 &m[5], &a, &x) != 8 || !mac_ok(m) || a < 0)
			return;
		for (i = 0; i < 6; i++)
			mac[i] = (u8)m[i];
		if (name_is(ctl, "set_remote_host_diag"))
			vorn_poll_host_set_remote_host_diag(d, mac, (u32)a, x);
		else
			vorn_poll_host_set_remote_target_diag(d, mac, (u32)a, x);
	} else if (name_is(ctl, "debug_block_sta")) {
		if (!d || sscanf(s, "%x:%x:%x:%x:%x:%x %d", &m[0], &m[1], &m[2], &m[3], &m[4],
				 &m[5], &a) != 7 || !mac_ok(m))
			return;
		for (i = 0; i < 6; i++)
			mac[i] = (u8)m[i];
		if (a)
			vorn_poll_host_debug_block_sta(d, mac);
		else
			vorn_poll_host_debug_unblock_sta(d, mac);
	} else if (name_is(ctl, "debug_tid")) {
		if (!d)
			return;
		n = sscanf(s, "%d %d %x:%x:%x:%x:%x:%x", &a, &b, &m[0], &m[1], &m[2], &m[3],
			   &m[4], &m[5]);
		if (n != 8 || !mac_ok(m))
			return;
		for (i = 0; i < 6; i++)
			mac[i] = (u8)m[i];
		vorn_poll_host_debug_tid(d, (u8)a, mac, (u8)b);
	}
}

static int vph_text_handler(struct ctl_table *ctl, int write, void __user *buffer,
			    size_t *lenp, loff_t *ppos)
{
	struct radio *r = ctl->extra1;
	struct poll_host_data *d;
	struct ctl_table t = *ctl;
	unsigned long flags;
	char *text;
	int rc, len;

	/* Taken from the heap because 2048 bytes are too much for a kernel stack frame, and before
	   interrupts are disabled because GFP_KERNEL may sleep. */
	text = kmalloc(VPH_TEXT_BYTES, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	/* Starts from the stored text, so an entry with no case below reads back the last text kept
	   for the radio. */
	memcpy(text, r->ctl_text, VPH_TEXT_BYTES);
	if (!write && !*ppos) {
		local_irq_save(flags);
		d = r->data;
		if (name_is(ctl, "hsr_diag")) {
			text[0] = 0;
		} else if (name_is(ctl, "netconf")) {
			if (d)
				vorn_poll_host_netconf_dump(d, text, VPH_TEXT_BYTES);
		} else if (name_is(ctl, "sta_priority")) {
			len = snprintf(text, VPH_TEXT_BYTES, "%d %d %d\n",
				       (r->flags & RADIO_STA_PRIO) ? 1 : 0, r->sta_prio[0],
				       r->sta_prio[1]);
			(void)len;
		}
		/* Saved so that a read continuing at a later offset, which skips this block, gets the rest
		   of the same text. */
		memcpy(r->ctl_text, text, VPH_TEXT_BYTES);
		/* Requested after the dump, so this read returns the configuration as it was before the
		   request. */
		if (d && name_is(ctl, "netconf"))
			vorn_poll_host_get_ptmp_netconf(d);
		local_irq_restore(flags);
	}
	t.data = text;
	t.maxlen = VPH_TEXT_BYTES;
	rc = proc_dostring(&t, write, buffer, lenp, ppos);
	if (!rc && write) {
		memcpy(r->ctl_text, text, VPH_TEXT_BYTES);
		local_irq_save(flags);
		text_write(r, r->data, ctl, text);
		local_irq_restore(flags);
	}
	kfree(text);
	return rc;
}

#define E_INT(n) { .ctl_name = CTL_UNNUMBERED, .procname = n, .maxlen = sizeof(int), \
		   .mode = 0644, .proc_handler = vph_int_handler }
/* The 16 integers match vals in the handler; a maxlen of one int is what selects r->ctl_int
   instead of r->ctl_vec. */
#define E_VEC(n) { .ctl_name = CTL_UNNUMBERED, .procname = n, .maxlen = 16 * sizeof(int), \
		   .mode = 0644, .proc_handler = vph_int_handler }
#define E_TXT(n) { .ctl_name = CTL_UNNUMBERED, .procname = n, .maxlen = VPH_TEXT_BYTES, \
		   .mode = 0644, .proc_handler = vph_text_handler }

/* Entry names must match the strings the handlers compare, since one handler serves many entries.
   extra1 is not set here; a radio's copy has to point it at the radio, because the handlers take
   the radio from it. */
const struct ctl_table vorn_poll_host_radio_template[VPH_RADIO_ENTRIES + 1] = {
	E_VEC("set_host_diag"), E_VEC("set_diag"), E_INT("get_diag"), E_INT("get_host_diag"),
	E_INT("enable"), E_VEC("timing"), E_INT("gqparam"), E_VEC("sqparam"), E_INT("status"),
	E_TXT("hsr_diag"), E_VEC("get_reg"), E_VEC("set_reg"), E_VEC("ro"), E_VEC("swr_limit"),
	E_INT("noack_mode"), E_TXT("netconf"), E_TXT("sta_priority"),
	E_TXT("set_remote_host_diag"), E_TXT("set_remote_target_diag"), E_TXT("debug_block_sta"),
	E_VEC("evm_meas_config"), E_TXT("debug_tid"), E_VEC("atpc"), E_VEC("cms_bias"),
	E_VEC("ff_cap_rep"), E_VEC("ff_mcast_airtime_limit"), E_VEC("voip_bias"),
	E_INT("ptp_xmit"), E_VEC("fixed_frame"), E_VEC("sta_rx_rssi_th"), E_INT("daprot"),
	{ 0 }
};
