/*
 * vorn_poll_host: module load and unload, the radio list made through
 * "addradio", and the per-VAP polling records.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/bitops.h>
#include <linux/irqflags.h>
#include <linux/sysctl.h>
#include <linux/proc_fs.h>
#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <net/net_namespace.h>
#include <asm/vorn_board.h>
#include <crv/crv_host.h>
#include "vph_int.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("time-division polling for the Wi-Fi driver");

/* Newest radio first. The list owns its records until vorn_poll_host_radio_list_uninit frees them. */
struct radio *radio_list;
/* Polling records of all devices, newest first; links are changed with local interrupts disabled. */
struct poll_host_data *data_list;

/* ---- simple steps ---------------------------------------------------------------- */

int vorn_poll_host_init(void)
{
	return 0;
}

void vorn_poll_host_uninit(void)
{
}

int vorn_poll_host_io_init(void)
{
	return gpio_line_config(VPH_GPS_RESET_LINE, GPIO_LINE_OUTPUT);
}

void vorn_poll_host_io_uninit(void)
{
}

void vorn_poll_host_gps_reset(int value)
{
	gpio_line_set(VPH_GPS_RESET_LINE, value);
}

void vorn_poll_host_radio_list_init(void)
{
	radio_list = NULL;
}

/* ---- radio records ------------------------------------------------------------------ */

struct radio *vorn_poll_host_radio_find(const char *name)
{
	struct radio *r;

	for (r = radio_list; r; r = r->next)
		if (!strcmp(r->name, name))
			return r;
	return NULL;
}

/* Frees only memory, so a registered radio has to go through radio_unregister first. After a
   partly failed allocation some of these pointers are still NULL. */
static void radio_free(struct radio *r)
{
	afree_private(0, r->info_ctx);
	afree_private(0, r->noack_ctx);
	afree_private(0, r->sysctl_dev);
	afree_private(0, r->sysctl_dir);
	afree_private(0, r->sysctl_entries);
	afree_private(0, r);
}

static void *zalloc(u32 size)
{
	void *p = amalloc_private(0, size, 0);

	/* The callers depend on cleared memory: NULL pointers mark what has not been created, and
	   zeroed table entries end the sysctl tables. */
	if (p)
		memset(p, 0, size);
	return p;
}

/* Removes what radio_add registered for the radio. */
static void radio_unregister(struct radio *r)
{
	/* Each part is tested on its own, so this also undoes a radio that was only partly built. */
	if (r->minor != -1)
		cdev_del(&r->cdev);
	/* The files go before the directory that contains them. */
	if (r->proc_info)
		remove_proc_entry("info", r->proc_dir);
	if (r->proc_noack_info)
		remove_proc_entry("noack_info", r->proc_dir);
	if (r->proc_dir)
		remove_proc_entry(r->dir_name, init_net.proc_net);
	if (r->sysctl_header)
		unregister_sysctl_table(r->sysctl_header);
}

void vorn_poll_host_radio_add(const char *name, int ptp, int mode, int option)
{
	struct radio *r;
	/* Stays -1 for a name other than wifi0 to wifi3. Such a radio still gets its sysctl and proc
	   entries, but no character device. */
	int minor = -1, i, err;

	if (!strcmp(name, "wifi0"))
		minor = 0;
	else if (!strcmp(name, "wifi1"))
		minor = 1;
	else if (!strcmp(name, "wifi2"))
		minor = 2;
	else if (!strcmp(name, "wifi3"))
		minor = 3;
	if (vorn_poll_host_radio_find(name))
		return;

	r = zalloc(sizeof(*r));
	if (!r)
		return;
	/* The zeroed record would read as minor 0, and radio_unregister would then delete a cdev that
	   was never added. */
	r->minor = -1;
	if (ptp)
		r->flags |= RADIO_PTP;
	if (option)
		r->flags |= RADIO_OPTION;
	if (mode == 1)
		r->flags |= RADIO_MODE_A | RADIO_MODE_B;
	else if (mode == 2)
		r->flags |= RADIO_MODE_A;
	else if (mode == 3)
		r->flags |= RADIO_MODE_B;
	/* Copies at most 31 bytes, so the last byte stays zero. */
	strncpy(r->name, name, sizeof(r->name) - 1);
	snprintf(r->dir_name, sizeof(r->dir_name), "vph_%s", r->name);

	/* sysctl: dev / vph_<name> / the per-radio entries */
	r->sysctl_dev = zalloc(2 * sizeof(struct ctl_table));
	/* Two entries: the first is filled in below and the zeroed second ends the table. */
	r->sysctl_dir = zalloc(2 * sizeof(struct ctl_table));
	r->sysctl_entries = zalloc(sizeof(vorn_poll_host_radio_template));
	r->info_ctx = zalloc(2 * sizeof(void *));
	r->noack_ctx = zalloc(2 * sizeof(void *));
	/* One test covers all five allocations. Nothing is registered yet, so freeing the memory is
	   enough. */
	if (!r->sysctl_dev || !r->sysctl_dir || !r->sysctl_entries || !r->info_ctx ||
	    !r->noack_ctx) {
		radio_free(r);
		return;
	}
	r->sysctl_dev[0].ctl_name = CTL_DEV;
	r->sysctl_dev[0].procname = "dev";
	r->sysctl_dev[0].mode = 0555;
	r->sysctl_dev[0].child = r->sysctl_dir;
	/* The directory has no binary sysctl number and is reached by its name. */
	r->sysctl_dir[0].ctl_name = CTL_UNNUMBERED;
	r->sysctl_dir[0].procname = r->dir_name;
	r->sysctl_dir[0].mode = 0555;
	r->sysctl_dir[0].child = r->sysctl_entries;
	/* Each radio needs its own copy, because the shared template is const and extra1 differs from
	   radio to radio. */
	memcpy(r->sysctl_entries, vorn_poll_host_radio_template,
	       sizeof(vorn_poll_host_radio_template));
	for (i = 0; i < VPH_RADIO_ENTRIES; i++)
		r->sysctl_entries[i].extra1 = r;
	r->sysctl_header = register_sysctl_table(r->sysctl_dev);
	if (!r->sysctl_header) {
		radio_free(r);
		return;
	}

	/* proc: net / vph_<name> / info, noack_info */
	r->info_ctx[0] = (void *)vorn_poll_host_info_text;
	r->info_ctx[1] = r;
	r->noack_ctx[0] = (void *)vorn_poll_host_noack_info_text;
	r->noack_ctx[1] = r;
	/* Created under the initial network namespace's proc directory, so the views appear in
	   /proc/net there. */
	r->proc_dir = proc_mkdir(r->dir_name, init_net.proc_net);
	if (r->proc_dir) {
		r->proc_info = proc_create_data("info", 0444, r->proc_dir,
						&vorn_poll_host_proc_fops, r->info_ctx);
		r->proc_noack_info = proc_create_data("noack_info", 0444, r->proc_dir,
						      &vorn_poll_host_proc_fops, r->noack_ctx);
	}
	/* One missing proc entry undoes the whole radio, including its sysctl table. The minor is
	   still -1 here, so no cdev is touched. */
	if (!r->proc_dir || !r->proc_info || !r->proc_noack_info) {
		radio_unregister(r);
		radio_free(r);
		return;
	}

	/* Linked only after its sysctl and proc entries exist, so a failure above leaves the list
	   unchanged. */
	r->next = radio_list;
	radio_list = r;

	/* Done last because a failure here is tolerated: the radio stays listed, with its minor at -1. */
	if (minor >= 0) {
		cdev_init(&r->cdev, &vorn_poll_host_char_fops);
		r->cdev.owner = THIS_MODULE;
		err = cdev_add(&r->cdev, MKDEV(VPH_MAJOR, minor), 1);
		if (err) {
			printk("vorn_poll_host %s: Char device could not be created err %d\n",
			       r->name, err);
			r->minor = -1;
		} else {
			/* Recorded only after cdev_add succeeded, since radio_unregister takes it as the sign
			   that there is a cdev to delete. */
			r->minor = (s8)minor;
			printk("vorn_poll_host %s: Char device created succesfully err %d\n",
			       r->name, 0);
		}
	}
}

struct radio *vorn_poll_host_radio_set_data(const char *name, struct poll_host_data *data)
{
	struct radio *r = vorn_poll_host_radio_find(name);
	u16 keep;

	if (!r)
		return NULL;
	/* Stored before the NULL test, so passing NULL detaches the record while the radio keeps its
	   settings for the next one. */
	r->data = data;
	if (!data)
		return r;

	if (r->flags & RADIO_ATPC) {
		data->cfg |= CFG_ATPC;
		memcpy(data->atpc, r->atpc, 4);
	} else {
		data->cfg &= ~CFG_ATPC;
	}
	/* State bits are only set on this path, while cfg bits are set or cleared. A record fresh from
	   data_create starts with its state zeroed. */
	if (r->flags & RADIO_PTP)
		set_bit(PHD_PTP, &data->state);
	if (r->flags & RADIO_OPTION)
		data->cfg |= CFG_OPTION;
	else
		data->cfg &= ~CFG_OPTION;
	/* Rebuilds the whole word. With cms_bias 3, voip_bias 5 and ff_cap_rep 1 it is 0x3000 | 0x0500
	   | 0x80 = 0x3580, before TUNING_DAPROT is added. */
	data->tuning = (u16)(((r->cms_bias & 0xf) << 12) | ((r->voip_bias & 0xf) << 8) |
			     ((r->ff_cap_rep & 1) << 7) |
			     ((r->fixed_frame.word & FF_WORD_DAPROT) ? TUNING_DAPROT : 0));
	data->ptp_xmit = r->ptp_xmit;
	data->ff_mcast_airtime_limit = r->ff_mcast_airtime_limit;
	if (r->flags & RADIO_MODE_A)
		set_bit(PHD_MODE_A, &data->state);
	if (r->flags & RADIO_MODE_B)
		set_bit(PHD_MODE_B, &data->state);
	if (r->flags & RADIO_FIXED_FRAME) {
		data->cfg |= CFG_FIXED_FRAME;
		data->fixed_frame.bits = r->fixed_frame.bits;
		memcpy(data->fixed_frame.b, r->fixed_frame.b, 4);
		/* Only FF_WORD_NEXT and bits 8 to 15 come from the radio; the rest of the polling record's
		   word is kept. If the radio holds 0x34 in bits 8 to 15, the result has 0x34 there
		   whatever was in the record before. */
		keep = data->fixed_frame.word & ~(FF_WORD_NEXT | 0xff00);
		data->fixed_frame.word = keep | (r->fixed_frame.word & (FF_WORD_NEXT | 0xff00));
	} else {
		data->cfg &= ~CFG_FIXED_FRAME;
	}

	/* Tests the record's state rather than the radio's flag, so a record already marked
	   point-to-point takes this branch too. The settings above are stored before the request is
	   made. */
	if (test_bit(PHD_PTP, &data->state)) {
		if (r->flags & RADIO_TIMING)
			vorn_poll_host_set_ptp_poll_info(data, r->timing_down, r->timing_up,
							 r->timing_burst, r->noack_mode);
		else
			vorn_poll_host_set_ptp_poll_info(data, 0, 0, 0, r->noack_mode);
	} else {
		vorn_poll_host_set_ptmp_poll_info(data, (r->flags & RADIO_ENABLE) ? r->enable : 1);
	}
	return r;
}

struct radio *vorn_poll_host_radio_get(struct poll_host_data *data)
{
	struct radio *r;

	/* Without this test NULL would match the first radio that has no polling record. */
	if (!data)
		return NULL;
	for (r = radio_list; r; r = r->next)
		if (r->data == data)
			return r;
	return NULL;
}

void vorn_poll_host_radio_list_uninit(void)
{
	struct radio *r;

	while ((r = radio_list) != NULL) {
		/* Taken off the list first, so the record can no longer be found by name while it is torn
		   down. */
		radio_list = r->next;
		if (r->data) {
			/* the device keeps no pointer to a freed record */
			if (crv_ic_poll_data(r->data->ic) == r->data)
				crv_ic_set_poll_data(r->data->ic, NULL);
			vorn_poll_host_data_destory(r->data);
			r->data = NULL;
		}
		/* Has to precede radio_free, because the registered entries point into the memory freed
		   there. */
		radio_unregister(r);
		radio_free(r);
	}
}

/* ---- polling records ------------------------------------------------------------------ */

struct poll_host_data *vorn_poll_host_data_find_ic(struct ieee80211com *ic)
{
	struct poll_host_data *d;
	unsigned long flags;

	/* data_create and data_destory change the links under the same protection. When nothing
	   matches, the walk ends with d at NULL. */
	local_irq_save(flags);
	for (d = data_list; d; d = d->next)
		if (d->ic == ic)
			break;
	local_irq_restore(flags);
	return d;
}

static void data_free(struct poll_host_data *d)
{
	vorn_poll_host_page_pool_destroy(d->small_pool);
	vorn_poll_host_page_pool_destroy(d->sta_pool);
	vorn_poll_host_page_pool_destroy(d->summary_pool);
	/* Only an access point allocates hash tables. In the station role sta_hash refers to a single
	   station instead, as data_destory shows, so it is not freed as a table. */
	if (d->role == ROLE_AP) {
		afree_private(0, d->sta_hash);
		afree_private(0, d->blocked_hash);
	}
	afree_private(0, d);
}

struct poll_host_data *vorn_poll_host_data_create(struct ieee80211com *ic,
						   struct ieee80211vap *vap, u32 role)
{
	struct poll_host_data *d = zalloc(sizeof(*d));
	unsigned long flags;

	if (!d)
		return NULL;
	d->small_pool = vorn_poll_host_page_pool_create(sizeof(struct poll_sta_def),
							 VPH_POOL_OBJECTS, 0);
	/* Each pool is tried only if the one before it was created, so testing the last pointer below
	   detects a failure of any of the three. */
	if (d->small_pool)
		d->sta_pool = vorn_poll_host_page_pool_create(sizeof(struct poll_sta),
							       VPH_POOL_OBJECTS, 0);
	if (d->sta_pool)
		d->summary_pool = vorn_poll_host_page_pool_create(sizeof(struct summary_block),
								   VPH_POOL_OBJECTS, 0);
	if (!d->summary_pool) {
		data_free(d);
		return NULL;
	}
	d->ic = ic;
	d->vap = vap;
	d->role = role;
	if (role == ROLE_AP) {
		d->sta_hash = zalloc(VPH_HASH_SIZE * sizeof(void *));
		d->blocked_hash = zalloc(VPH_HASH_SIZE * sizeof(void *));
		if (!d->sta_hash || !d->blocked_hash) {
			data_free(d);
			return NULL;
		}
		/* Starts these times at creation rather than at the zero left by allocation; only the low
		   32 bits of jiffies are kept. */
		d->t_hc8 = d->t_hc11 = (u32)jiffies;
	}
	d->t_hc5 = d->t_hc6 = (u32)jiffies;
	/* Needs the pools, role and hash tables in place, since the callback receives the record. The
	   first period is 1000000 microseconds, one second. */
	d->tick_timer = vorn_poll_host_start_os_timer(1000000, vorn_poll_host_tick, d);
	if (!d->tick_timer) {
		/* a record without its tick would never poll */
		data_free(d);
		return NULL;
	}
	d->scan_list = NULL;
	/* Linked last, so that a walk finds only complete records and the failure paths above have
	   nothing to unlink. */
	local_irq_save(flags);
	d->next = data_list;
	data_list = d;
	local_irq_restore(flags);
	return d;
}

void vorn_poll_host_data_destory(struct poll_host_data *d)
{
	struct poll_host_data **pp;
	struct poll_sta_head *e;
	unsigned long flags;

	if (!d)
		return;
	/* The tick has this record as its argument, so the timers are stopped before anything the
	   record owns is released. */
	vorn_poll_host_stop_os_timer(d->tick_timer);
	vorn_poll_host_stop_os_timer(d->sta_timer);
	vorn_poll_host_stop_os_timer(d->assoc_ind_timer);
	d->tick_timer = d->sta_timer = d->assoc_ind_timer = NULL;

	local_irq_save(flags);
	/* Walking the address of each link lets the head and a later record be removed in the same
	   way. */
	for (pp = &data_list; *pp; pp = &(*pp)->next)
		if (*pp == d) {
			*pp = d->next;
			break;
		}
	/* the driver's nodes may outlive the record: none keeps a link to
	 * one of its stations */
	for (e = d->sta_list; e; e = e->next)
		if (!(e->flags & (STA_LITE | STA_DEFERRED)))
			vorn_poll_host_unlink_drv_sta(d, (struct poll_sta *)e);
	/* In the station role this field holds one station rather than a table, so its driver link is
	   cleared separately from the list. */
	if (d->role == ROLE_STA && d->sta_hash)
		vorn_poll_host_unlink_drv_sta(d, d->sta_hash);
	if (d->role == ROLE_AP) {
		vorn_poll_host_sta_list_cleanup(d, &d->blocked_list);
		vorn_poll_host_sta_list_cleanup(d, &d->deferred_list);
	}
	vorn_poll_host_scan_list_cleanup(&d->scan_list);
	/* Comes last, because the clean-up calls above still use the record. */
	data_free(d);
	local_irq_restore(flags);
}

/* ---- load and unload -------------------------------------------------------------------- */

static int __init vorn_poll_host_load(void)
{
	int rc;

	rc = vorn_poll_host_init();
	if (rc)
		goto out;
	/* The list head must be valid before the hooks go in and before user space can add a radio. */
	vorn_poll_host_radio_list_init();
	/* a driver that does not match leaves every hook neutral */
	vorn_poll_host_install_hooks();
	rc = vorn_poll_host_io_init();
	if (rc)
		goto no_io;
	rc = vorn_poll_host_init_proc_sysctl();
	if (rc)
		goto no_sysctl;
	rc = vorn_poll_host_init_char_dev();
	if (rc)
		goto no_chrdev;
	return 0;

/* The labels fall through and undo the completed steps in reverse order. If the character device
   fails, everything from the sysctl and proc entries back is undone; if the GPIO setup fails, only
   the hooks and what precedes them. */
no_chrdev:
	vorn_poll_host_uninit_proc_sysctl();
no_sysctl:
	vorn_poll_host_io_uninit();
no_io:
	vorn_poll_host_uninstall_hooks();
	vorn_poll_host_radio_list_uninit();
	vorn_poll_host_uninit();
out:
	printk("vorn_poll_host: load failed (%d)\n", rc);
	return rc;
}

static void __exit vorn_poll_host_unload(void)
{
	/* The entry points for user space go first, then the driver hooks, and only then the radio
	   list with the records that both work on. */
	vorn_poll_host_uninit_char_dev();
	vorn_poll_host_uninit_proc_sysctl();
	vorn_poll_host_uninstall_hooks();
	vorn_poll_host_radio_list_uninit();
	vorn_poll_host_uninit();
}

module_init(vorn_poll_host_load);
module_exit(vorn_poll_host_unload);
