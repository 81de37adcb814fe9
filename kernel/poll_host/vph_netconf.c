/*
 * vorn_poll_host: PTMP network configuration. Built from per-bandwidth
 * tables, adjusted for fixed frame, ATPC, CMS and VoIP bias, and sent to
 * the target as message 33; a custom record can be built field by field
 * through the "netconf" command text.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/stddef.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* Holds a network configuration record as typed struct fields and moves it to and from a flat
   array of u32 words through one descriptor table, which also resolves field names typed as text.
   A build starts from a table column chosen by bandwidth, then lets later stages overwrite parts
   of it, so the stage order decides the result. Sending uses the hand-edited record when it is
   initialised, modified and still fits the current mode; otherwise it builds a fresh one. The
   record last stored from a word array is kept apart from the edited one, and the text dump prints
   that stored copy. */
#define NC_INIT		0x1
#define NC_MODIFIED	0x2

/* Describes one record field by place and size, so that the accessors, the message code and the
   text command can share one table instead of naming members. */
struct nc_field {
	const char *name;
	u16 off;
	/* Size in bytes: 4 and 2 have their own cases in the accessors, and any other value is handled
	   as a single byte. */
	u8 width;
	u8 is_signed;
};

/* Takes offset and width from the struct itself, so a member whose type changes keeps working as
   long as it stays 1, 2 or 4 bytes wide. The stringized member name doubles as the key for the
   command text and the bandwidth table. */
#define F(n) { #n, offsetof(struct ptmp_netconf, n), sizeof(((struct ptmp_netconf *)0)->n), 0 }
/* Variant for signed one-byte members; the width is fixed at 1 because sign extension is done in
   the one-byte case of nc_get(). */
#define FS(n) { #n, offsetof(struct ptmp_netconf, n), 1, 1 }

/* Every field in record (and message) order. */
static const struct nc_field nc_fields[HT_NETCONF_FIELDS] = {
	F(flags), F(down_dur_min), F(cfp_dur_min), F(cbp_dur_slot), F(down_dur), F(up_dur),
	F(cbp_dur), F(cbp_usable_dur), F(downlink_active_thresh), F(cbp_duty_cycle_thresh),
	F(cbp_duty_cycle_hwm), F(duty_cycle_metric_maws), F(duty_cycle_metric_sms),
	F(high_contention_sta_count), F(cbp_use_sta_count_limit), F(activity_aging),
	F(activity_aging_da), F(activity_aging_hb), F(usage_report_interval),
	F(sounding_interval), F(eval_report_interval), F(network_config_interval),
	F(high_contention_min_down_dur), F(high_contention_min_up_dur),
	F(cbp_use_txop_cycle_window), F(cbp_use_allowed_in_window), F(down_dur_gap),
	F(up_dur_gap), F(dl_rate_ratio_thresh_nr), F(dl_per_thresh_nr),
	F(ul_rate_ratio_thresh_nb), F(ul_per_thresh_nb), F(ul_rate_ratio_thresh_nr),
	F(ul_per_thresh_nr), F(txop_qual_thresh_nr_nb), F(cms_bias),
	F(hyb_cfp_min_dur_low_use), F(hyb_bal_dl_avg_dur_thresh),
	F(hyb_bal_dl_avg_txuse_thresh), F(hyb_cfp_dur_unit), F(voip_bias), F(voip_pps_min),
	F(voip_pps_max), F(atpc_target_rssi), F(ff_frame_dur), F(ff_dl_alloc), F(ff_cbp_slots),
	F(ff_dl_ctrl_rate), F(ff_ul_ctrl_rate), F(ff_dl_swr_count), F(ff_ul_swr_count),
	F(ff_dack_arbit_max), F(ff_unit_shift), F(ff_guard_units), FS(atpc_max_power),
	FS(atpc_min_power), F(ff_mcast_airtime_limit), F(ff_sta_rx_rssi_th),
};

/* Widens a field to 32 bits. Going through memcpy() avoids any alignment assumption about the
   computed address. */
static u32 nc_get(const struct ptmp_netconf *nc, const struct nc_field *f)
{
	const u8 *p = (const u8 *)nc + f->off;
	u32 v32;
	u16 v16;

	switch (f->width) {
	case 4:
		memcpy(&v32, p, 4);
		return v32;
	case 2:
		memcpy(&v16, p, 2);
		return v16;
	default:
		/* A signed byte is extended through s8 and s32, so a stored 0xF6 comes back as 0xFFFFFFF6
		   and prints as -10; an unsigned byte 0xF6 comes back as 246. */
		return f->is_signed ? (u32)(s32)(s8)*p : *p;
	}
}

/* Counterpart of nc_get(): it keeps the low bytes that fit the field and drops the rest without an
   error, so 70000 written to a two-byte field is stored as 4464. */
static void nc_set(struct ptmp_netconf *nc, const struct nc_field *f, u32 v)
{
	u8 *p = (u8 *)nc + f->off;
	/* Narrowed into a variable of its own first, so that the two-byte copy takes the low half of v
	   on either byte order. */
	u16 v16 = (u16)v;

	switch (f->width) {
	case 4:
		memcpy(p, &v, 4);
		break;
	case 2:
		memcpy(p, &v16, 2);
		break;
	default:
		*p = (u8)v;
		break;
	}
}

/* Linear search by exact, case-sensitive name. The result indexes nc_fields, and -1 means there is
   no such field, so callers that accept outside text have to test it. */
static int nc_index(const char *name)
{
	int i;

	for (i = 0; i < HT_NETCONF_FIELDS; i++)
		if (!strcmp(nc_fields[i].name, name))
			return i;
	return -1;
}

/* ---- tables ------------------------------------------------------------------------ */

/* Columns: alt 40, def 40, alt 30, def 30, alt 20, def 20, alt 10, def 10. */
struct nc_column {
	/* Matched against nc_fields by nc_index() during a build; a name without a match there is
	   skipped silently. */
	const char *name;
	/* Two entries per bandwidth class c: the alternative value at 2 * c and the default at 2 * c +
	   1. For 20 MHz, c is 2, so cbp_dur_slot gets 50 from index 5 by default or 300 from index 4. */
	u32 v[8];
};

/* Row order does not matter because rows are looked up by name. A zero in an alternative column
   means "keep the default", not "set to zero"; fields without a row start a build as zero. */
static const struct nc_column nc_table[] = {
	{ "flags", { 0x2A10, 0x8D0, 0x2A10, 0x8D0, 0x2A10, 0x8D0, 0x2A10, 0x8D0 } },
	{ "down_dur_min", { 900, 210, 900, 210, 900, 210, 1800, 210 } },
	{ "cfp_dur_min", { 5000, 210, 10000, 210, 10000, 210, 15000, 210 } },
	{ "cbp_dur_slot", { 300, 20, 300, 30, 300, 50, 600, 100 } },
	{ "down_dur", { 15000, 8000, 30000, 8000, 30000, 8000, 30000, 10000 } },
	{ "up_dur", { 15000, 8000, 30000, 8000, 30000, 8000, 30000, 10000 } },
	{ "cbp_dur", { 900, 300, 900, 400, 900, 500, 1800, 1000 } },
	{ "cbp_usable_dur", { 900, 200, 900, 300, 900, 300, 1800, 800 } },
	{ "downlink_active_thresh", { 0, 100, 0, 100, 0, 100, 0, 200 } },
	{ "cbp_duty_cycle_thresh", { 5, 20, 5, 20, 5, 20, 10, 40 } },
	{ "cbp_duty_cycle_hwm", { 5, 15, 5, 15, 5, 15, 10, 30 } },
	{ "duty_cycle_metric_maws", { 0, 3, 0, 3, 0, 3, 0, 3 } },
	{ "duty_cycle_metric_sms", { 10, 3, 10, 3, 10, 3, 10, 3 } },
	{ "high_contention_sta_count", { 1, 4, 1, 4, 1, 4, 1, 4 } },
	{ "activity_aging", { 0, 3000000, 0, 3000000, 0, 3000000, 0, 3000000 } },
	{ "activity_aging_da", { 0, 10000000, 0, 10000000, 0, 10000000, 0, 10000000 } },
	{ "activity_aging_hb", { 0, 1000000, 0, 1000000, 0, 1000000, 0, 1000000 } },
	{ "usage_report_interval", { 0, 1000000, 0, 1000000, 0, 1000000, 0, 1000000 } },
	{ "sounding_interval", { 0, 1000000, 0, 1000000, 0, 1000000, 0, 1000000 } },
	{ "eval_report_interval", { 0, 5000000, 0, 5000000, 0, 5000000, 0, 5000000 } },
	{ "network_config_interval", { 0, 1000000, 0, 1000000, 0, 1000000, 0, 1000000 } },
	{ "high_contention_min_down_dur", { 15000, 8000, 30000, 8000, 30000, 8000, 30000, 10000 } },
	{ "high_contention_min_up_dur", { 15000, 2000, 30000, 2000, 30000, 2000, 30000, 4000 } },
	{ "cbp_use_txop_cycle_window", { 0, 100, 0, 100, 0, 100, 0, 100 } },
	{ "cbp_use_allowed_in_window", { 0, 40, 0, 40, 0, 40, 0, 40 } },
	{ "down_dur_gap", { 0, 75, 0, 75, 0, 75, 0, 150 } },
	{ "up_dur_gap", { 0, 200, 0, 300, 0, 400, 0, 400 } },
	{ "hyb_cfp_min_dur_low_use", { 210, 0, 210, 0, 210, 0, 630, 0 } },
	{ "hyb_bal_dl_avg_dur_thresh", { 2500, 0, 3333, 0, 5000, 0, 10000, 0 } },
	{ "hyb_bal_dl_avg_txuse_thresh", { 200, 0, 200, 0, 200, 0, 400, 0 } },
	{ "hyb_cfp_dur_unit", { 1000, 0, 1000, 0, 1000, 0, 2000, 0 } },
	{ "voip_pps_min", { 12, 12, 12, 12, 12, 12, 12, 12 } },
	{ "voip_pps_max", { 60, 60, 60, 60, 60, 60, 60, 60 } },
};

/* Fixed-frame templates: the 30-MHz one (also the common one) and the
 * 10-MHz one. */
static void ff_template(struct ptmp_netconf *t, int ten)
{
	/* Clears the template first, since the assignments below cover just part of the record. */
	memset(t, 0, sizeof(*t));
	t->down_dur_min = 900;
	t->cfp_dur_min = ten ? 360 : 180;
	t->cbp_dur_slot = ten ? 120 : 60;
	t->high_contention_sta_count = 1;
	t->high_contention_min_down_dur = 5000;
	t->down_dur_gap = 120;
	t->up_dur_gap = 450;
	t->voip_pps_max = ten ? 0 : 110;
	t->ff_dack_arbit_max = 2;
	t->ff_unit_shift = 6;
}

/* Indexed by the CMS bias, 0 to 9. The columns are, in order, the rate ratio and PER thresholds
   for dl nr, ul nb and ul nr, followed by txop_qual_thresh_nr_nb; build() copies them by position,
   so a reordered column needs the same change there. */
static const u8 retr_supression_levels[10][7] = {
	{ 0, 100, 0, 100, 0, 100, 20 }, { 9, 80, 0, 100, 9, 80, 60 },
	{ 9, 80, 9, 80, 17, 80, 60 }, { 17, 70, 9, 80, 17, 70, 65 },
	{ 17, 70, 17, 70, 26, 70, 65 }, { 26, 70, 17, 70, 26, 70, 70 },
	{ 26, 70, 26, 70, 34, 65, 70 }, { 34, 65, 26, 70, 34, 65, 80 },
	{ 34, 65, 34, 65, 51, 60, 85 }, { 51, 60, 34, 65, 51, 55, 85 },
};

/* station count, minimum down duration, minimum up duration (0: keep) */
static const u16 voip_dynamic_duration_levels[10][3] = {
	{ 0, 0, 0 }, { 0, 0, 0 }, { 2, 15000, 15000 }, { 2, 15000, 7500 },
	{ 3, 15000, 7500 }, { 4, 15000, 7500 }, { 5, 15000, 7500 }, { 6, 15000, 7500 },
	{ 7, 15000, 7500 }, { 8, 15000, 7500 },
};

/* Column pair of a bandwidth class: 0 for 40, 1 for 30, 2 for 20, 3 for 10. */
static int bw_class(u32 bw)
{
	if (bw == 10)
		return 3;
	/* Both 29 and 30 select the 30-MHz columns. */
	if (bw == 29 || bw == 30)
		return 1;
	if (bw == 40)
		return 0;
	/* Anything not matched above, not just 20, uses the 20-MHz columns, so the result is a usable
	   column number for whatever bandwidth is passed. */
	return 2;
}

/* Overlays the VoIP level held in bits 8 to 11 of tuning. Level 3, for example, sets a station
   count of 2 and minimum durations of 15000 down and 7500 up, while levels 0 and 1 change nothing
   but voip_bias. */
static void apply_voip(struct poll_host_data *d, struct ptmp_netconf *nc)
{
	u32 j = (d->tuning >> 8) & 0xf;

	/* Four bits can hold up to 15 but the table ends at 9. The clamped level is written back as
	   well, so tuning 0x0C00 becomes 0x0900 and later readers see the level really in use. */
	if (j > 9) {
		j = 9;
		d->tuning = (u16)((d->tuning & ~0x0f00u) | (j << 8));
	}
	if (voip_dynamic_duration_levels[j][0])
		nc->high_contention_sta_count = (u8)voip_dynamic_duration_levels[j][0];
	if (voip_dynamic_duration_levels[j][1])
		nc->high_contention_min_down_dur = voip_dynamic_duration_levels[j][1];
	if (voip_dynamic_duration_levels[j][2])
		nc->high_contention_min_up_dur = voip_dynamic_duration_levels[j][2];
	nc->voip_bias = (u8)j;
}

/* Overwrites the table values in nc with a fixed-frame layout. In ff->bits the frame duration
   fills the upper 16 bits, the downlink share bits 9 to 15 and the slot count bits 4 to 7. Fields
   not assigned here keep what the table gave them. It replaces nc->flags outright, so it has to
   run before any step that adds flag bits. */
static void build_fixed_frame(struct poll_host_data *d, struct ptmp_netconf *nc, u32 bw)
{
	struct ptmp_netconf t;
	struct fixed_frame *ff = &d->fixed_frame;
	u32 min = 4000, dur, alloc, slots, s;
	s32 up;

	ff_template(&t, bw == 10);
	if (bw == 10)
		min = 8000;
	else if (bw == 40)
		min = 0;
	dur = ff->bits >> 16;
	/* Raises a frame that is too short to 8000 at 10 MHz or 4000 at the other widths; 40 MHz has
	   no lower limit. The new value goes back into fixed_frame with the low 16 bits untouched, so
	   the stored setting matches what is sent. */
	if (dur < min) {
		dur = min;
		ff->bits = (ff->bits & 0xffff) | (dur << 16);
	}
	alloc = (ff->bits >> 9) & 0x7f;
	slots = (ff->bits >> 4) & 0xf;
	/* Splits off the downlink part of the frame. A share other than 25, 33, 67 or 75 is computed
	   as half, although ff_dl_alloc still reports the number that was configured. */
	switch (alloc) {
	case 33:
		s = dur * 33 / 100;
		break;
	case 25:
		s = dur >> 2;
		break;
	case 67:
		s = dur * 67 / 100;
		break;
	case 75:
		s = (dur >> 2) + (dur >> 1);
		break;
	default:
		s = dur >> 1;
		break;
	}
	s &= 0xffff;
	/* The downlink gap is taken out of the downlink part. With a frame of 8000, a share of 67 and
	   2 slots at 20 MHz, s is 5360 and down_dur is 5240; cbp_dur is 120, which leaves 2640 - 450 -
	   120 = 2070 for up_dur. */
	nc->down_dur = (u16)(s - t.down_dur_gap);
	nc->cbp_dur = (u16)(slots * t.cbp_dur_slot);
	/* never below zero for any legal frame, allocation and slot count */
	up = (s32)(dur - s) - (s32)t.up_dur_gap - (s32)nc->cbp_dur;
	nc->up_dur = up > 0 ? (u16)up : 0;
	nc->high_contention_sta_count = t.high_contention_sta_count;
	nc->high_contention_min_down_dur = t.high_contention_min_down_dur;
	nc->down_dur_gap = t.down_dur_gap;
	nc->up_dur_gap = t.up_dur_gap;
	nc->cbp_dur_slot = t.cbp_dur_slot;
	nc->down_dur_min = t.down_dur_min;
	nc->cfp_dur_min = t.cfp_dur_min;
	nc->ff_dack_arbit_max = t.ff_dack_arbit_max;
	nc->ff_frame_dur = (u16)dur;
	nc->ff_dl_alloc = (u8)alloc;
	nc->ff_cbp_slots = (u8)slots;
	nc->ff_dl_ctrl_rate = ff->b[0];
	nc->ff_ul_ctrl_rate = ff->b[1];
	nc->ff_dl_swr_count = ff->b[2];
	nc->ff_ul_swr_count = ff->b[3];
	nc->ff_sta_rx_rssi_th = (u8)(ff->word >> 8);
	/* The shift grows with the uplink time: 2070 gives 4, 6000 gives 5 and anything above 8000
	   gives 6. It has to follow the up_dur calculation, and the FF_WORD_NEXT branch below may
	   replace it. */
	nc->ff_unit_shift = nc->up_dur <= 4000 ? 4 : nc->up_dur <= 8000 ? 5 : 6;
	nc->ff_guard_units = 1;
	/* Bit 0 is set in each of the four base values used here and clear in both table values of
	   flags; the send path relies on it to tell a fixed-frame record from another one. */
	nc->flags = 9;
	/* At most one of these variants applies: bit 8 wins over bit 1, which wins over bit 0. */
	if (ff->bits & 0x100)
		nc->flags = 0x4009;
	else if (ff->bits & 0x2)
		nc->flags = 0x10009;
	else if (ff->bits & 0x1)
		nc->flags = 0x20009;
	nc->ff_mcast_airtime_limit = d->ff_mcast_airtime_limit;
	if (((ff->bits >> 2) & 3) && !(ff->word & FF_WORD_NEXT))
		nc->flags |= 0x2;
	/* This mode sets its own shift, 5 at 40 MHz and 4 otherwise, in place of the one derived from
	   up_dur. Bit 7 of tuning is looked at when the mode is off. */
	if (ff->word & FF_WORD_NEXT) {
		nc->flags |= 0x80;
		nc->ff_unit_shift = 4;
		if (bw == 40) {
			nc->ff_unit_shift = 5;
			nc->hyb_bal_dl_avg_dur_thresh = 2200;
			nc->hyb_bal_dl_avg_txuse_thresh = 200;
		}
	} else if (d->tuning & 0x80) {
		nc->flags |= 0x8000;
	}
}

/* Builds a complete record in nc from the settings in d. Apart from filling nc it can also change
   d: out-of-range bias levels and a short fixed frame are corrected in place, so even a caller
   that just wants a preview may alter the stored settings. */
static void build(struct poll_host_data *d, struct ptmp_netconf *nc, u32 bw, int for_init)
{
	int c = bw_class(bw), i, k;
	u32 bias;

	/* Fields that no later stage sets must read as zero, since the callers may pass an
	   uninitialised stack record. */
	memset(nc, 0, sizeof(*nc));
	for (i = 0; i < (int)ARRAY_SIZE(nc_table); i++) {
		k = nc_index(nc_table[i].name);
		if (k >= 0)
			nc_set(nc, &nc_fields[k], nc_table[i].v[2 * c + 1]);
	}
	/* Second pass over the table with the alternative column, skipped for fixed frame. Zero
	   entries leave the default alone: at 20 MHz downlink_active_thresh stays 100 while down_dur
	   goes from 8000 to 30000. */
	if ((d->cfg & CFG_OPTION) && !(d->cfg & CFG_FIXED_FRAME))
		for (i = 0; i < (int)ARRAY_SIZE(nc_table); i++) {
			k = nc_index(nc_table[i].name);
			if (k >= 0 && nc_table[i].v[2 * c])
				nc_set(nc, &nc_fields[k], nc_table[i].v[2 * c]);
		}
	if (d->cfg & CFG_FIXED_FRAME)
		build_fixed_frame(d, nc, bw);
	/* Flag bits are ORed in after the fixed-frame stage because that stage assigns flags as a
	   whole and would wipe them. */
	if (d->tuning & TUNING_DAPROT)
		nc->flags |= 0x40000;
	if (d->cfg & CFG_ATPC) {
		nc->atpc_target_rssi = d->atpc[0];
		/* The limits are signed, so they pass through s8 here and are sign-extended again by
		   nc_get() when sent. */
		nc->atpc_max_power = (s8)d->atpc[1];
		nc->atpc_min_power = (s8)d->atpc[2];
		nc->flags |= 0x1000;
	}
	bias = (d->tuning >> 12) & 0xf;
	/* Same clamp and write-back as for the VoIP level, on bits 12 to 15: tuning 0xB200 becomes
	   0x9200 and the VoIP bits keep their value. */
	if (bias > 9) {
		bias = 9;
		d->tuning = (u16)((d->tuning & 0x0fffu) | (bias << 12));
	}
	nc->dl_rate_ratio_thresh_nr = retr_supression_levels[bias][0];
	nc->dl_per_thresh_nr = retr_supression_levels[bias][1];
	nc->ul_rate_ratio_thresh_nb = retr_supression_levels[bias][2];
	nc->ul_per_thresh_nb = retr_supression_levels[bias][3];
	nc->ul_rate_ratio_thresh_nr = retr_supression_levels[bias][4];
	nc->ul_per_thresh_nr = retr_supression_levels[bias][5];
	nc->txop_qual_thresh_nr_nb = retr_supression_levels[bias][6];
	nc->cms_bias = (u8)bias;
	/* Runs last so that its station count and minimum durations win over the table and fixed-frame
	   values. A custom record started in fixed-frame mode skips it and keeps the fixed-frame
	   values, with voip_bias left at 0. */
	if (!for_init || !(d->cfg & CFG_FIXED_FRAME))
		apply_voip(d, nc);
}

/* ---- entries ---------------------------------------------------------------------- */

void vorn_poll_host_build_ptmp_netconf(struct poll_host_data *data, struct ptmp_netconf *nc,
				       u32 bandwidth)
{
	build(data, nc, bandwidth, 0);
}

/* Starts a new custom record, discarding earlier field edits. Assigning the state, rather than
   ORing into it, also drops NC_MODIFIED, so the record is not sent as custom until a field has
   been set. */
void vorn_poll_host_init_ptmp_netconf(struct poll_host_data *data, u32 bandwidth)
{
	build(data, &data->netconf_custom, bandwidth, 1);
	data->netconf_bw = (u8)bandwidth;
	data->netconf_state = NC_INIT;
}

void vorn_poll_host_send_ptmp_netconf(struct poll_host_data *data, u32 bandwidth)
{
	struct ptmp_netconf built;
	const struct ptmp_netconf *nc = &data->netconf_custom;
	struct ht_msg m;
	int i, ff = (data->cfg & CFG_FIXED_FRAME) != 0;

	/* The custom record is used when it was initialised and then edited, was made for this
	   bandwidth, and agrees with the current fixed-frame setting through flag bit 0. If any of
	   these fails, a record is built from the current settings instead. */
	if ((data->netconf_state & (NC_INIT | NC_MODIFIED)) != (NC_INIT | NC_MODIFIED) ||
	    data->netconf_bw != bandwidth || (int)(nc->flags & 1) != ff) {
		build(data, &built, bandwidth, 0);
		nc = &built;
	}
	memset(&m, 0, sizeof(m));
	m.type = HT_MSG_PTMP_NETCONF;
	/* Each field travels as a full 32-bit word at its nc_fields position, so the order of that
	   table is part of the message format. */
	for (i = 0; i < HT_NETCONF_FIELDS; i++)
		m.u.netconf.f[i] = nc_get(nc, &nc_fields[i]);
	vorn_poll_host_ht_comm_tx(data, &m);
}

void vorn_poll_host_get_ptmp_netconf(struct poll_host_data *data)
{
	struct ht_msg m;

	memset(&m, 0, sizeof(m));
	m.type = HT_MSG_GET_PTMP_NETCONF;
	vorn_poll_host_ht_comm_tx(data, &m);
}

/* Inverse of the packing loop in the send function. The array f must hold HT_NETCONF_FIELDS words,
   and each is cut down to the width of its field. */
void vorn_poll_host_store_ptmp_netconf(struct poll_host_data *data, const u32 *f)
{
	int i;

	for (i = 0; i < HT_NETCONF_FIELDS; i++)
		nc_set(&data->netconf_target, &nc_fields[i], f[i]);
}

/* Whole-word decimal with an optional sign; 0 when the word is not one. */
int vorn_poll_host_parse_dec(const char *s, s32 *out)
{
	u32 v = 0;
	int neg = 0, digits = 0;

	/* The sign test is evaluated while s steps past the character, so a plus sign is consumed too
	   and leaves neg at 0. */
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	for (; *s >= '0' && *s <= '9'; s++, digits++)
		v = v * 10 + (u32)(*s - '0');
	/* Rejects an empty word, a lone sign and trailing characters such as "12a"; *out is left
	   untouched then. */
	if (!digits || *s)
		return 0;
	*out = (s32)(neg ? 0u - v : v);
	return 1;
}

static const char *radio_name(struct poll_host_data *d)
{
	struct radio *r = vorn_poll_host_radio_get(d);

	return r ? r->name : "";
}

/* Handles "conf-init <bandwidth>", "<field> <value>" and "conf-commit", meant to be used in that
   order. Unknown names and incomplete commands are ignored without a message. Fields set before
   conf-init are lost, because it rebuilds the whole record. */
void vorn_poll_host_netconf_command(struct poll_host_data *data, const char *text)
{
	char key[64], val[64];
	int n, k;
	s32 v;

	key[0] = val[0] = 0;
	/* The width 63 leaves room for the terminating zero in the 64-byte buffers. */
	n = sscanf(text, "%63s %63s", key, val);
	if (n < 1)
		return;
	/* Checked before the value is parsed because this command takes none. */
	if (!strcmp(key, "conf-commit")) {
		if (!(data->netconf_state & NC_INIT))
			return;
		printk(KERN_DEBUG "vorn-poll-host: [%s] Commiting PTMP Network Configuration for bandwidth of %d MHz\n",
		       radio_name(data), data->netconf_bw);
		vorn_poll_host_send_ptmp_netconf(data, data->netconf_bw);
		/* Cleared after sending, since the send function needs NC_INIT to pick the custom record.
		   From then on ordinary sends build from the settings again, and another commit needs a
		   new conf-init. */
		data->netconf_state &= ~NC_INIT;
		return;
	}
	/* a missing or non-decimal value leaves the command undone */
	if (n < 2 || !vorn_poll_host_parse_dec(val, &v))
		return;
	if (!strcmp(key, "conf-init")) {
		vorn_poll_host_init_ptmp_netconf(data, (u32)v);
		printk(KERN_DEBUG "vorn-poll-host: [%s] PTMP Network Configuration initialized for bandwidth of %d MHz\n",
		       radio_name(data), (int)v);
		return;
	}
	k = nc_index(key);
	if (k < 0)
		return;
	/* Negative input works for the signed fields: -5 is stored as 0xFB and read back as -5. */
	nc_set(&data->netconf_custom, &nc_fields[k], (u32)v);
	data->netconf_state |= NC_MODIFIED;
}

/* Expects a local variable nc and a name present in nc_fields, because the lookup result is used
   as an index without a test. */
#define V(n) ((int)nc_get(nc, &nc_fields[nc_index(#n)]))

/* Advances the text length after an snprintf(), which returns the length it wanted rather than
   what it wrote. With cap 100, len 90 and n 30 the result is 99, not 120, so cap - l stays at
   least 1 and later calls write just the terminating zero. */
static u32 add(u32 cap, u32 len, int n)
{
	if (n < 0)
		return len;
	len += (u32)n;
	return len < cap ? len : cap - 1;
}

/* Formats netconf_target, the copy filled by the store function, so edits to the custom record do
   not show up here. The text is cut to fit cap, and the returned length leaves out the terminating
   zero. */
u32 vorn_poll_host_netconf_dump(struct poll_host_data *data, char *buf, u32 cap)
{
	const struct ptmp_netconf *nc = &data->netconf_target;
	u32 l = 0;

	if (!cap)
		return 0;
	buf[0] = 0;
	l = add(cap, l, snprintf(buf + l, cap - l,
		"\nAP NETWORK CONFIGURATION: \nflags: %d, down_dur_min=%d, cfp_dur_min=%d, cbp_dur_slot=%d\n",
		V(flags), V(down_dur_min), V(cfp_dur_min), V(cbp_dur_slot)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"down_dur: %d, up_dur=%d, cbp_dur=%d, cbp_usable_dur=%d\n",
		V(down_dur), V(up_dur), V(cbp_dur), V(cbp_usable_dur)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"downlink_active_thresh=%d cbp_duty_cycle_thresh=%d, cbp_duty_cycle_hwm=%d, duty_cycle_metric_maws=%d\n",
		V(downlink_active_thresh), V(cbp_duty_cycle_thresh), V(cbp_duty_cycle_hwm),
		V(duty_cycle_metric_maws)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"duty_cycle_metric_sms: %d, activity_aging=%d, activity_aging_da=%d, activity_aging_hb=%d, usage_report_interval=%d, sounding_interval=%d\n",
		V(duty_cycle_metric_sms), V(activity_aging), V(activity_aging_da),
		V(activity_aging_hb), V(usage_report_interval), V(sounding_interval)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"eval_report_interval: %d, network_config_interval=%d\n",
		V(eval_report_interval), V(network_config_interval)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"high_contention_sta_count: %d, high_contention_min_down_dur: %d, high_contention_min_up_dur: %d\n",
		V(high_contention_sta_count), V(high_contention_min_down_dur),
		V(high_contention_min_up_dur)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"cbp_use_txop_cycle_window: %d, cbp_use_allowed_in_window: %d, cbp_use_sta_count_limit: %d\n",
		V(cbp_use_txop_cycle_window), V(cbp_use_allowed_in_window),
		V(cbp_use_sta_count_limit)));
	l = add(cap, l, snprintf(buf + l, cap - l, "down_dur_gap: %d, up_dur_gap: %d\n",
		V(down_dur_gap), V(up_dur_gap)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"atpc_target_rssi: %d, atpc_max_power: %d atpc_min_power: %d\n",
		V(atpc_target_rssi), V(atpc_max_power), V(atpc_min_power)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"cms_bias: %d, dl_rate_ratio_thresh_nr: %d, dl_per_thresh_nr: %d\n",
		V(cms_bias), V(dl_rate_ratio_thresh_nr), V(dl_per_thresh_nr)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"ul_rate_ratio_thresh_nb: %d, ul_per_thresh_nb: %d\n",
		V(ul_rate_ratio_thresh_nb), V(ul_per_thresh_nb)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"ul_rate_ratio_thresh_nr: %d, ul_per_thresh_nr: %d, txop_qual_thresh_nr_nb: %d\n",
		V(ul_rate_ratio_thresh_nr), V(ul_per_thresh_nr), V(txop_qual_thresh_nr_nb)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"hyb_cfp_min_dur_low_use: %d, hyb_bal_dl_avg_dur_thresh: %d, hyb_bal_dl_avg_txuse_thresh: %d hyb_cfp_dur_unit: %d\n",
		V(hyb_cfp_min_dur_low_use), V(hyb_bal_dl_avg_dur_thresh),
		V(hyb_bal_dl_avg_txuse_thresh), V(hyb_cfp_dur_unit)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"voip_bias: %d voip_pps_min: %d, voip_pps_max: %d\n",
		V(voip_bias), V(voip_pps_min), V(voip_pps_max)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"ff_frame_dur: %d ff_dl_alloc: %d, ff_cbp_slots: %d\n",
		V(ff_frame_dur), V(ff_dl_alloc), V(ff_cbp_slots)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"ff_dl_ctrl_rate: %d ff_ul_ctrl_rate: %d, ff_dl_swr_count: %d ff_ul_swr_count: %d ff_dack_arbit_max: %d\n",
		V(ff_dl_ctrl_rate), V(ff_ul_ctrl_rate), V(ff_dl_swr_count), V(ff_ul_swr_count),
		V(ff_dack_arbit_max)));
	l = add(cap, l, snprintf(buf + l, cap - l,
		"ff_unit_shift: %d ff_guard_units: %d ff_mcast_airtime_limit: %d ff_sta_rx_rssi_th %hhu\n",
		V(ff_unit_shift), V(ff_guard_units), V(ff_mcast_airtime_limit),
		(unsigned char)V(ff_sta_rx_rssi_th)));
	return l;
}
