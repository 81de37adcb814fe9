/*
 * vorn_poll_host: character device "/dev/vph_%s" (major 190, minors 0 to
 * 3) with the link status, station list, station record and spectral
 * summary ioctls. Records are filled in a kernel copy with local
 * interrupts disabled, from the radio's record as it is then, and copied
 * to user space afterwards; a failed user copy returns -EFAULT.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/slab.h>
#include <linux/module.h>
#include <linux/jiffies.h>
#include <linux/bitops.h>
#include <linux/irqflags.h>
#include <linux/uaccess.h>
#include <crv/crv_host.h>
#include "vph_int.h"
#include "vph_ioctl.h"

/* Nonzero while the module holds the device number region, so that uninit gives back only what
   init obtained. */
static int region_ok;

/* Returns 0 even when the region is refused: the failure is logged and kept in region_ok, and the
   caller goes on without it. */
int vorn_poll_host_init_char_dev(void)
{
	if (register_chrdev_region(MKDEV(VPH_MAJOR, 0), VPH_CHAR_MINORS, VPH_NAME)) {
		printk("vorn_poll_host: Could not allocate chardev region for major %d\n", VPH_MAJOR);
		region_ok = 0;
		return 0;
	}
	printk("vorn_poll_host: Allocated chardev region for major %d\n", VPH_MAJOR);
	region_ok = 1;
	return 0;
}

void vorn_poll_host_uninit_char_dev(void)
{
	if (region_ok)
		unregister_chrdev_region(MKDEV(VPH_MAJOR, 0), VPH_CHAR_MINORS);
	/* Cleared so that a second call does not unregister the region again. */
	region_ok = 0;
}

/* Maps a channel width to its summary slot, 0 to 6; 40 gives 3. The pairs 29/30 and 59/60 share a
   slot. Other widths give -1, which callers must test before they index a slot array with the
   result. */
int vorn_poll_host_width_slot(u32 width_class)
{
	switch (width_class) {
	case 10: return 0;
	case 20: return 1;
	case 29: case 30: return 2;
	case 40: return 3;
	case 50: return 4;
	case 59: case 60: return 5;
	case 80: return 6;
	default: return -1;
	}
}

static int is_ptp(const struct poll_host_data *d)
{
	return test_bit(PHD_PTP, &d->state);
}

/* The one peer of a PTP access point or of a station; NULL for others. */
static struct poll_sta *single_peer(struct poll_host_data *d)
{
	/* On a station sta_hash points straight at the access point's entry and is not a bucket table,
	   so it must not go to the hash lookup. */
	if (d->role == ROLE_STA)
		return (struct poll_sta *)d->sta_hash;
	/* A PTP link has one peer, so the head of the list is that peer, or NULL before it has
	   associated. */
	if (d->role == ROLE_AP && is_ptp(d))
		return (struct poll_sta *)d->sta_list;
	return NULL;
}

/* Adjusts a rate to the channel bandwidth, or to ht_width while the bandwidth is 0. A rate of
   100000 becomes 50000 at 10 MHz, 150000 at 30 and 125000 at 50; at 20, 40 and 80 it stays. The
   multiplication comes first to keep precision, so six times the rate must fit in 32 bits. */
static u32 scale_width(const struct poll_host_data *d, u32 v)
{
	u32 w = d->chan_bw_mhz ? d->chan_bw_mhz : d->ht_width;

	switch (w) {
	case 10: return v / 2;
	case 29: case 30: return v * 3 / 2;
	case 50: return v * 5 / 4;
	case 59: case 60: return v * 6 / 4;
	default: return v;
	}
}

/* Multiplies before dividing, so 75 percent of 300000 is 225000 and fractions are cut off. The
   product must fit in 32 bits, which at 100 percent limits the rate to 42949672. */
static u32 pct(u32 p, u32 rate)
{
	return p * rate / 100;
}

/* ap is the access point's entry on a station and NULL on an access point, which does not need it. */
static u8 ptmp_flags(const struct poll_host_data *d, const struct poll_sta *ap)
{
	u8 f = 0;

	if (d->cfg & CFG_FIXED_FRAME)
		f |= VPH_PTMP_FIXED_FRAME;
	if (d->cfg & (1u << 12))
		f |= VPH_PTMP_CFG12;
	if (d->tuning & TUNING_DAPROT)
		f |= VPH_PTMP_DAPROT;
	if (d->fixed_frame.word & FF_WORD_NEXT)
		f |= VPH_PTMP_FF_FLAG;
	/* An access point derives this flag from its own tuning, and only when the FF flag is not set.
	   A station passes on what its access point reported. */
	if (d->role == ROLE_AP) {
		if (!(f & VPH_PTMP_FF_FLAG) && (d->tuning & 0x80))
			f |= VPH_PTMP_CAP_REP;
	} else if (ap && ap->rep.cap_rep) {
		f |= VPH_PTMP_CAP_REP;
	}
	return f;
}

/* The error rates and use of the one peer p (none: zero); no access-point
 * report (a link with one peer has none). */
static void peer_rates(struct vph_status *st, const struct poll_sta *p)
{
	/* st starts out holding the caller's bytes, so fields without a value are cleared here;
	   skipping them would hand the caller's own data back as a result. */
	memset(st->ap_report_d, 0, sizeof(st->ap_report_d));
	/* Block a supplies the receive side and block b the transmit side, whichever role this end
	   has. */
	st->rx_per = p ? p->a.err_rate : 0;
	st->rx_use = p ? p->a.use : 0;
	st->tx_per = p ? p->b.err_rate : 0;
	st->tx_use = p ? p->b.use : 0;
	st->ap_report_rx = st->ap_report_tx = 0;
	memset(st->ap_report_e, 0, sizeof(st->ap_report_e));
	memset(st->ap_report_b, 0, sizeof(st->ap_report_b));
	memset(st->ap_report_c, 0, sizeof(st->ap_report_c));
	memset(st->ap_report_h, 0, sizeof(st->ap_report_h));
	memset(st->ap_report_f, 0, sizeof(st->ap_report_f));
	memset(st->ap_report_g, 0, sizeof(st->ap_report_g));
}

/* Fills the status along one of three paths: a PTP link, a PTMP access point, or a PTMP station.
   The first takes its figures from the single peer, the second from the access-point report, the
   third from the access point's entry. It reads the live record, so the caller keeps interrupts
   disabled around it. */
static void fill_status(struct poll_host_data *d, struct vph_status *st)
{
	const struct ap_report *r = &d->aprep;
	struct poll_sta *p = single_peer(d);
	int i;

	st->chan_bw_mhz = d->chan_bw_mhz;
	st->ht_width = d->ht_width;
	st->centre_freq_mhz = d->centre_freq_mhz;
	st->chan_freq_mhz = d->chan_freq_mhz;
	st->link_byte = d->link_byte;
	st->link_word = (u16)(d->cfg >> 16);
	if (is_ptp(d)) {
		st->link_kind = d->role == ROLE_AP ? VPH_LINK_PTP_AP : VPH_LINK_PTP_STA;
		st->ptmp_flags = 0;
		st->noack = (d->cfg & CFG_NOACK_ACTIVE) ? 1 : 0;
		st->peer_count = p ? 1 : 0;
		st->active_count = 0;
		st->peer_flag = 0;
		st->dl_capacity_kbps = 0;
		st->ul_capacity_kbps = 0;
		/* Downlink runs from the access point to the station. An access point therefore uses its
		   transmit rate, b, for downlink, and a station its receive rate, a; uplink is the
		   reverse. Without a peer both stay 0. */
		if (p && d->role == ROLE_AP) {
			st->dl_capacity_kbps = scale_width(d, pct(p->dl_cap_pct, p->b.rate));
			st->ul_capacity_kbps = scale_width(d, pct(p->ul_cap_pct, p->a.rate));
		} else if (p) {
			st->dl_capacity_kbps = scale_width(d, pct(p->dl_cap_pct, p->a.rate));
			st->ul_capacity_kbps = scale_width(d, pct(p->ul_cap_pct, p->b.rate));
		}
		memset(st->ap_report_w, 0, sizeof(st->ap_report_w));
		st->rtt = 0;
		peer_rates(st, p);
		st->ff_dl_alloc = 0;
		st->ff_frame_dur = 0;
		return;
	}
	st->noack = 0;
	if (d->role == ROLE_AP) {
		st->link_kind = VPH_LINK_PTMP_AP;
		st->ptmp_flags = ptmp_flags(d, NULL);
		st->peer_count = (u8)d->sta_count;
		st->active_count = r->active_count;
		st->peer_flag = r->peer_flag;
		/* With many stations there is no single rate, so the averages of the report are used. */
		st->dl_capacity_kbps = scale_width(d, pct(r->dl_cap_pct, r->avg_tx_rate));
		st->ul_capacity_kbps = scale_width(d, pct(r->ul_cap_pct, r->avg_rx_rate));
		for (i = 0; i < 5; i++)
			st->ap_report_w[i] = r->w[i];
		st->rtt = d->max_rtt;
		for (i = 0; i < 7; i++)
			st->ap_report_d[i] = r->d[i];
		st->rx_per = r->rx_per;
		st->rx_use = r->rx_use;
		st->ap_report_rx = r->rx_val;
		st->tx_per = r->tx_per;
		st->tx_use = r->tx_use;
		st->ap_report_tx = r->tx_val;
		for (i = 0; i < 4; i++) {
			st->ap_report_e[i] = r->e[i];
			st->ap_report_c[i] = r->c[i];
			st->ap_report_f[i] = r->f[i];
			st->ap_report_g[i] = r->g[i];
		}
		for (i = 0; i < 3; i++)
			st->ap_report_b[i] = r->b[i];
		for (i = 0; i < 6; i++)
			st->ap_report_h[i] = r->h[i];
		/* Bits 9 to 15 hold the allocation, and the part from bit 16 up is divided by 1000 for the
		   frame duration. For example, (5000 << 16) | (50 << 9) gives 50 and 5. */
		st->ff_dl_alloc = (u8)((d->fixed_frame.bits >> 9) & 0x7f);
		st->ff_frame_dur = (u16)((d->fixed_frame.bits >> 16) / 1000);
		return;
	}
	/* PTMP station: p is the access-point entry */
	st->link_kind = VPH_LINK_PTMP_STA;
	st->ptmp_flags = ptmp_flags(d, p);
	st->peer_count = p ? 1 : 0;
	st->active_count = p ? p->rep.active : 0;
	/* The flag is bit 3 of the byte the access point reported. */
	st->peer_flag = p ? (p->rep.byte_d >> 3) & 1 : 0;
	st->dl_capacity_kbps = p ? scale_width(d, pct(p->dl_cap_pct, p->a.rate)) : 0;
	st->ul_capacity_kbps = p ? scale_width(d, pct(p->ul_cap_pct, p->b.rate)) : 0;
	memset(st->ap_report_w, 0, sizeof(st->ap_report_w));
	st->ap_report_w[4] = p ? p->rep.half_b : 0;
	if (p)
		st->rtt = p->rtt;
	peer_rates(st, p);
	st->ff_dl_alloc = p ? p->rep.ff_dl_alloc : 0;
	st->ff_frame_dur = p ? p->rep.ff_frame_dur : 0;
}

/* Writes three histories of four rings, oldest sample first, so out needs room for 12 *
   VPH_EVM_RING bytes. idx is where the next sample goes and so marks the oldest. In a ring of 64
   with idx 10, entries 10 to 63 come first and entries 0 to 9 follow. */
static void copy_evm(u8 *out, const struct evm_history *h)
{
	int k, r;
	u32 idx;

	for (k = 0; k < 3; k++) {
		/* The modulo keeps both copy lengths within the ring; at idx 0 the second copy is empty. */
		idx = h[k].idx % VPH_EVM_RING;
		for (r = 0; r < 4; r++) {
			memcpy(out, &h[k].ring[r][idx], VPH_EVM_RING - idx);
			memcpy(out + VPH_EVM_RING - idx, h[k].ring[r], idx);
			out += VPH_EVM_RING;
		}
	}
}

/* Writes to the record as well as to o, which is why b is not const and the caller must have
   interrupts disabled. */
static void fill_block(struct vph_link_block *o, struct link_block *b, int ptp)
{
	/* On a PTP link the second signal value comes from the segment table and not from rssi[1]. */
	u8 *r1 = ptp ? &b->seg_rssi[0][1] : &b->rssi[1];

	/* a negative receive signal reads as 0, in the record too */
	if ((s8)b->rssi[0] < 0)
		b->rssi[0] = 0;
	/* A stored 0xf6 is -10 as a signed byte and becomes 0. */
	if ((s8)*r1 < 0)
		*r1 = 0;
	o->rssi0 = b->rssi[0];
	o->rssi1 = *r1;
	o->rate = b->rate;
	o->per = b->err_rate;
	o->use = b->use;
	copy_evm(o->evm, b->evm);
}

/* Copies one station's entry into the user record. On a PTP link a number of report fields are
   given as 0, while the remaining ones are copied for both kinds of link. The caller holds
   interrupts disabled, and s must not be NULL. */
static void fill_sta_info(struct poll_host_data *d, struct poll_sta *s, struct vph_sta_info *o)
{
	int ptp = is_ptp(d), i;
	const struct sta_report *r = &s->rep;
	/* Downlink is what an access point transmits (block b) and what a station receives (block a);
	   uplink is the other block. */
	u32 dl_rate = d->role == ROLE_AP ? s->b.rate : s->a.rate;
	u32 ul_rate = d->role == ROLE_AP ? s->a.rate : s->b.rate;

	memcpy(o->mac, s->h.mac, 6);
	memcpy(o->hostname, s->hostname, sizeof(o->hostname));
	/* Ends the string even if the stored name fills the whole field. */
	o->hostname[sizeof(o->hostname) - 1] = 0;
	o->peer_opt_a = s->dev_b;
	o->peer_opt_b = s->dev_a;
	o->peer_caps = s->peer_caps;
	o->peer_word = s->peer_word;
	o->sta_flag_a = ptp ? 0 : r->flag_a;
	o->dl_capacity_kbps = scale_width(d, pct(s->dl_cap_pct, dl_rate));
	o->ul_capacity_kbps = scale_width(d, pct(s->ul_cap_pct, ul_rate));
	o->rtt = s->rtt;
	o->sta_flag_b = ptp ? 0 : r->flag_b;
	o->dpri = ptp ? 0 : r->dpri;
	o->apri = ptp ? 0 : r->apri;
	o->sta_word_a = ptp ? 0 : r->word_a;
	o->sta_word_b = r->word_b;
	o->sta_word_c = ptp ? 0 : r->word_c;
	o->sta_byte_a = ptp ? 0 : r->byte_a;
	o->sta_byte_b = ptp ? 0 : r->byte_b;
	o->active = ptp ? 0 : r->active;
	o->sta_half_a = ptp ? 0 : r->half_a;
	o->sta_half_b = ptp ? 0 : r->half_b;
	o->sta_byte_c = r->byte_c;
	o->sta_half_c = r->half_c;
	o->sta_half_d = r->half_d;
	o->sta_byte_d = r->byte_d;
	for (i = 0; i < 5; i++) {
		o->sta_bytes_a[i] = ptp ? 0 : r->bytes_a[i];
		o->sta_bytes_b[i] = ptp ? 0 : r->bytes_b[i];
	}
	o->last_report_ms = r->last_report_ms;
	o->last_poll_ms = s->last_poll_ms;
	o->now_ms = (u32)((u32)jiffies * 1000u / HZ);
	fill_block(&o->local, &s->a, ptp);
	fill_block(&o->remote, &s->b, ptp);
}

/*
 * Every handler copies from the caller and allocates first (both may
 * sleep, and a VAP deleted meanwhile frees its record), then looks the
 * radio's record up and uses it with interrupts disabled, and copies to
 * the caller after that. No record, or one of a role without peers:
 * -EINVAL.
 */
static int has_peers(const struct poll_host_data *d)
{
	return d && (d->role == ROLE_AP || d->role == ROLE_STA);
}

/* The first byte of the caller's buffer says how many stations it has room for. The answer
   replaces it with the count, followed by the addresses. If there are more stations than room, the
   count alone is returned with -E2BIG, so the caller can retry with a larger buffer. */
static int get_stalist(struct radio *r, u8 __user *arg)
{
	struct poll_host_data *d;
	u8 cap, count = 0, *out;
	struct poll_sta_head *e;
	struct poll_sta *p;
	unsigned long flags;
	int rc = 0;
	u32 n;

	if (get_user(cap, arg))
		return -EFAULT;
	/* The count is not known until interrupts are disabled, when a sleeping allocation is no
	   longer allowed, so the buffer is made for 255 stations, the most the count byte can express. */
	out = kmalloc(VPH_STA_LIST_BYTES(255), GFP_KERNEL);
	if (!out)
		return -ENOMEM;
	local_irq_save(flags);
	d = r->data;
	if (!has_peers(d)) {
		rc = -EINVAL;
	} else if (d->role == ROLE_AP && !is_ptp(d)) {
		/* With room for 4 and 12 stations present, the caller gets the byte 12 and -E2BIG. */
		if (cap < d->sta_count) {
			count = (u8)d->sta_count;
			rc = -E2BIG;
		} else {
			/* sta_count is no larger than cap here, so at most 255 entries are written and the
			   buffer holds them. If the list ends early, count is the number really copied. The
			   macro gives the offset of the next address as well as the total length. */
			for (e = d->sta_list; e && count < d->sta_count; e = e->next)
				memcpy(out + VPH_STA_LIST_BYTES(count++), e->mac, 6);
		}
	} else {
		p = single_peer(d);
		/* Without a peer the count stays 0, which is a success and not an error. */
		if (p) {
			count = 1;
			if (!cap)
				rc = -E2BIG;
			else
				memcpy(out + 1, p->h.mac, 6);
		}
	}
	local_irq_restore(flags);
	/* Nothing has been collected in this case, so the caller's buffer stays untouched. */
	if (rc == -EINVAL) {
		kfree(out);
		return rc;
	}
	out[0] = count;
	/* On -E2BIG just the count byte goes out, because the caller has said it has no room for more. */
	n = rc ? 1 : VPH_STA_LIST_BYTES(count);
	if (copy_to_user(arg, out, n))
		rc = -EFAULT;
	kfree(out);
	return rc;
}

/* The address in the caller's record selects the station. The record goes back on success only; an
   unknown address gives -ENOENT and leaves the caller's memory unchanged. */
static int get_stainfo(struct radio *r, void __user *arg)
{
	struct poll_host_data *d;
	struct vph_sta_info *o;
	struct poll_sta *s = NULL;
	unsigned long flags;
	u8 mac[6];
	int rc = 0;

	o = kmalloc(sizeof(*o), GFP_KERNEL);
	if (!o)
		return -ENOMEM;
	/* fields the module does not write keep the caller's bytes */
	if (copy_from_user(o, arg, sizeof(*o))) {
		kfree(o);
		return -EFAULT;
	}
	memcpy(mac, o->mac, 6);
	local_irq_save(flags);
	d = r->data;
	if (!has_peers(d)) {
		rc = -EINVAL;
	} else {
		/* Only a PTMP access point has a bucket table to search; the other links have one
		   candidate. */
		if (d->role == ROLE_AP && !is_ptp(d))
			s = (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), mac);
		else
			s = single_peer(d);
		/* The single peer is returned whatever address was asked for, so it still has to be
		   compared. */
		if (s && memcmp(s->h.mac, mac, 6))
			s = NULL;
		if (s)
			fill_sta_info(d, s, o);
		else
			rc = -ENOENT;
	}
	local_irq_restore(flags);
	if (!rc && copy_to_user(arg, o, sizeof(*o)))
		rc = -EFAULT;
	kfree(o);
	return rc;
}

/* Returns the stored summary of one station for the width class the caller names. A station need
   not know its access point's address: it is filled in for it. */
static int get_spec(struct radio *r, void __user *arg)
{
	struct vph_spectral_summary *o;
	struct poll_host_data *d;
	struct summary_slot *slot;
	struct poll_sta *s = NULL;
	unsigned long flags;
	int rc = 0, k, wrote_mac = 0;

	o = kmalloc(sizeof(*o), GFP_KERNEL);
	if (!o)
		return -ENOMEM;
	if (copy_from_user(o, arg, sizeof(*o))) {
		kfree(o);
		return -EFAULT;
	}
	local_irq_save(flags);
	d = r->data;
	if (!has_peers(d)) {
		local_irq_restore(flags);
		kfree(o);
		return -EINVAL;
	}
	if (d->role == ROLE_AP && !is_ptp(d)) {
		s = (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), o->mac);
	} else {
		s = single_peer(d);
		/* On a station the caller's address is replaced by the access point's, so the comparison
		   below succeeds. wrote_mac makes sure that address reaches the caller even if no summary
		   is found. */
		if (s && d->role == ROLE_STA) {
			memcpy(o->mac, s->h.mac, 6);
			wrote_mac = 1;
		}
	}
	k = vorn_poll_host_width_slot(o->width_class);
	/* s is tested before it is dereferenced, and k before it is used as an index below. */
	if (!s || memcmp(s->h.mac, o->mac, 6) || k < 0 || !s->summary) {
		rc = -ENOENT;
	} else {
		slot = &s->summary->slot[k];
		/* Stored before the size check, so that a caller who gets -EINVAL for an oversized summary
		   still sees its length. */
		o->length = slot->length;
		if (slot->length > VPH_SPEC_DATA_MAX) {
			rc = -EINVAL;
		} else {
			memcpy(o->data, slot->data, slot->length);
			/* converted after the subtraction, without a 32-bit
			 * product: an old slot does not read as a fresh one */
			o->age_ms = jiffies_to_msecs((u32)jiffies - slot->stamp);
			o->seq = slot->seq;
		}
	}
	local_irq_restore(flags);
	/* -EINVAL at this point can only mean the oversized slot, since a missing record has already
	   returned above. */
	if ((!rc || rc == -EINVAL || wrote_mac) && copy_to_user(arg, o, sizeof(*o)))
		rc = -EFAULT;
	kfree(o);
	return rc;
}

/* Stores the caller's spectral summary in the radio's own slot for that width and gives back the
   new sequence number. The slot is filled with interrupts disabled, so an interrupt on this CPU
   cannot see it half written. */
static int set_spec(struct radio *r, void __user *arg)
{
	struct vph_spectral_summary *o;
	struct poll_host_data *d;
	struct summary_slot *slot;
	struct poll_sta *ap;
	unsigned long flags;
	int rc = 0, k, wrote_mac = 0;

	o = kmalloc(sizeof(*o), GFP_KERNEL);
	if (!o)
		return -ENOMEM;
	if (copy_from_user(o, arg, sizeof(*o))) {
		kfree(o);
		return -EFAULT;
	}
	local_irq_save(flags);
	d = r->data;
	if (!has_peers(d)) {
		local_irq_restore(flags);
		kfree(o);
		return -EINVAL;
	}
	if (d->role == ROLE_STA) {
		/* The address goes back to the caller even when the width or the length is refused below. */
		ap = (struct poll_sta *)d->sta_hash;
		if (ap) {
			memcpy(o->mac, ap->h.mac, 6);
			wrote_mac = 1;
		}
	}
	k = vorn_poll_host_width_slot(o->width_class);
	if (k < 0) {
		/* Both the slot number and the length come from the caller and must be checked before they
		   index the array and size the copy. */
		rc = -ENOENT;
	} else if (o->length > VPH_SPEC_DATA_MAX) {
		rc = -EINVAL;
	} else {
		slot = &d->local_summary[k];
		slot->stamp = (u32)jiffies;
		slot->length = o->length;
		/* The number grows with each stored summary and is returned to the caller in o->seq. */
		slot->seq++;
		memcpy(slot->data, o->data, o->length);
		o->seq = slot->seq;
		/* The new summary counts as not yet sent. */
		d->cfg &= ~CFG_LOCAL_SUMMARY_SENT;
	}
	local_irq_restore(flags);
	if ((!rc || wrote_mac) && copy_to_user(arg, o, sizeof(*o)))
		rc = -EFAULT;
	kfree(o);
	return rc;
}

/* Unlike the other handlers this one accepts a record of any role. The caller's bytes are read in
   first, so fields that fill_status does not write go back unchanged. */
static int get_info(struct radio *r, void __user *arg)
{
	struct poll_host_data *d;
	struct vph_status st;
	unsigned long flags;

	if (copy_from_user(&st, arg, sizeof(st)))
		return -EFAULT;
	local_irq_save(flags);
	d = r->data;
	if (d)
		fill_status(d, &st);
	local_irq_restore(flags);
	/* d is merely compared with NULL here. With interrupts enabled again the record may be gone,
	   so it must not be dereferenced. */
	if (!d)
		return -EINVAL;
	return copy_to_user(arg, &st, sizeof(st)) ? -EFAULT : 0;
}

static int vph_char_open(struct inode *inode, struct file *file)
{
	/* The cdev is embedded in struct radio, so the radio follows from its address and no minor
	   number lookup is needed. */
	file->private_data = container_of(inode->i_cdev, struct radio, cdev);
	return 0;
}

static int vph_char_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	return 0;
}

static ssize_t vph_char_read(struct file *file, char __user *buf, size_t n, loff_t *pos)
{
	(void)file; (void)buf; (void)n; (void)pos;
	/* Reading and writing are refused; data passes through the ioctls. */
	return -EINVAL;
}

static ssize_t vph_char_write(struct file *file, const char __user *buf, size_t n, loff_t *pos)
{
	(void)file; (void)buf; (void)n; (void)pos;
	return -EINVAL;
}

/* Checks run from cheap to specific: the file must belong to this radio, the argument must not be
   NULL, the command must be known, and the radio must have a record. An unknown command with a
   NULL argument therefore gives -EINVAL, not -ENOTTY. */
static int vph_char_ioctl(struct inode *inode, struct file *file, unsigned int cmd,
			  unsigned long arg)
{
	struct radio *r = file->private_data;
	void __user *p = (void __user *)arg;

	if (!inode->i_cdev || r != container_of(inode->i_cdev, struct radio, cdev))
		return -EINVAL;
	if (!p)
		return -EINVAL;
	/* Lists the same commands as the switch below. A new command has to be added in both places,
	   otherwise it is refused here or lands in set_spec. */
	if (cmd != KU_COMM_GET_INFO && cmd != KU_COMM_GET_STALIST && cmd != KU_COMM_GET_STAINFO &&
	    cmd != KU_COMM_GET_STA_SPEC_DATA && cmd != KU_COMM_SET_STA_SPEC_DATA)
		return -ENOTTY;
	/* no record yet: refused before any copy; the handlers look the
	 * record up again after theirs */
	if (!r->data)
		return -EINVAL;
	switch (cmd) {
	case KU_COMM_GET_INFO:
		return get_info(r, p);
	case KU_COMM_GET_STALIST:
		return get_stalist(r, p);
	case KU_COMM_GET_STAINFO:
		return get_stainfo(r, p);
	case KU_COMM_GET_STA_SPEC_DATA:
		return get_spec(r, p);
	/* The filter above leaves KU_COMM_SET_STA_SPEC_DATA as the one command that gets here. */
	default:
		return set_spec(r, p);
	}
}

/* The owner field keeps the module loaded while a device file is open. */
const struct file_operations vorn_poll_host_char_fops = {
	.owner = THIS_MODULE,
	.read = vph_char_read,
	.write = vph_char_write,
	.ioctl = vph_char_ioctl,
	.open = vph_char_open,
	.release = vph_char_release,
};
