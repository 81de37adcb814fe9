/*
 * vorn_poll_host: entries of the areas not built yet (polling tick, station
 * and frame handlers, target message dispatch, sysctl tree, character
 * device, proc views). Inert bodies with the neutral results, so the
 * module links and loads; each area replaces its entries here. The sysctl
 * stand-in offers only the global "addradio" entry.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/sysctl.h>
#include <linux/fs.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* ---- polling tick -------------------------------------------------------------- */

int vorn_poll_host_tick(void *arg, u32 *new_period_us)
{
	(void)arg;
	(void)new_period_us;
	return 0;
}

/* ---- target message dispatch ----------------------------------------------------- */

void vorn_poll_host_ht_comm_rx(struct poll_host_data *data, u8 *buf, u32 len)
{
	(void)data;
	(void)buf;
	(void)len;
}

/* ---- station and frame handlers ---------------------------------------------------- */

void vorn_poll_host_on_sta_destroy(struct poll_host_data *data, struct poll_sta *sta)
{
	(void)data;
	(void)sta;
}

int vorn_poll_host_assoc_req_tx_should_add_ssid(struct poll_host_data *data, const u8 *receiver)
{
	(void)data;
	(void)receiver;
	return 1;
}

int vorn_poll_host_on_probe_req_tx(struct poll_host_data *data, const u8 *transmitter,
				   const u8 *receiver, struct ieee80211_node *ni, u8 **frm)
{
	(void)data; (void)transmitter; (void)receiver; (void)ni; (void)frm;
	return 0;
}

int vorn_poll_host_on_beacon_tx(struct poll_host_data *data, struct ieee80211_node *bss, u8 **frm)
{
	(void)data; (void)bss; (void)frm;
	return 0;
}

int vorn_poll_host_on_assoc_req_tx(struct poll_host_data *data, const u8 *transmitter,
				   const u8 *receiver, struct ieee80211_node *ni, u8 **frm)
{
	(void)data; (void)transmitter; (void)receiver; (void)ni; (void)frm;
	return 0;
}

int vorn_poll_host_on_assoc_resp_tx(struct poll_host_data *data, const u8 *transmitter,
				    const u8 *receiver, u8 **frm)
{
	(void)data; (void)transmitter; (void)receiver; (void)frm;
	return 0;
}

int vorn_poll_host_on_deauth_tx(struct poll_host_data *data, const u8 *transmitter,
				const u8 *receiver, u32 x, const u8 *key, u8 **frm)
{
	(void)data; (void)transmitter; (void)receiver; (void)x; (void)key; (void)frm;
	return 0;
}

int vorn_poll_host_on_auth_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
			      const u8 *receiver, u32 x, const u8 *ie)
{
	(void)data; (void)phase; (void)transmitter; (void)receiver; (void)x; (void)ie;
	return 0;
}

int vorn_poll_host_on_beacon_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				const u8 *receiver, u32 x, void *ie_or_scan)
{
	(void)data; (void)phase; (void)transmitter; (void)receiver; (void)x; (void)ie_or_scan;
	return 0;
}

int vorn_poll_host_on_assoc_req_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				   const u8 *receiver, u32 x, const u8 *ie, u8 **ssid_slot)
{
	(void)data; (void)phase; (void)transmitter; (void)receiver; (void)x; (void)ie;
	(void)ssid_slot;
	return 0;
}

int vorn_poll_host_on_assoc_resp_rx(struct poll_host_data *data, int phase,
				    const u8 *transmitter, const u8 *receiver, u32 x,
				    const u8 *ie)
{
	(void)data; (void)phase; (void)transmitter; (void)receiver; (void)x; (void)ie;
	return 0;
}

int vorn_poll_host_on_probe_req_rx(struct poll_host_data *data, int phase,
				   const u8 *transmitter, const u8 *receiver, u32 x,
				   const u8 *ie, void **state_slot)
{
	(void)data; (void)phase; (void)transmitter; (void)receiver; (void)x; (void)ie;
	(void)state_slot;
	return 0;
}

int vorn_poll_host_on_deauth_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				const u8 *receiver, u32 x, const u8 *key, const u8 *body,
				u32 len)
{
	(void)data; (void)phase; (void)transmitter; (void)receiver; (void)x; (void)key;
	(void)body; (void)len;
	return 0;
}

int vorn_poll_host_on_sta_disconnect(struct poll_host_data *data, const u8 *mac)
{
	(void)data; (void)mac;
	return 0;
}

int vorn_poll_host_on_sta_connect(struct poll_host_data *data, const u8 *mac, int flag, u32 x)
{
	(void)data; (void)mac; (void)flag; (void)x;
	return 0;
}

int vorn_poll_host_on_sta_authorize(struct poll_host_data *data, const u8 *mac)
{
	(void)data; (void)mac;
	return 0;
}

int vorn_poll_host_on_scan(struct poll_host_data *data, int phase)
{
	(void)data; (void)phase;
	return 0;
}

int vorn_poll_host_is_ap_valid(struct poll_host_data *data, const u8 *mac)
{
	(void)data; (void)mac;
	return 1;
}

void vorn_poll_host_set_dfs_backoff(struct poll_host_data *data, u32 value)
{
	(void)data; (void)value;
}

/* ---- sysctl: only the global "addradio" entry ----------------------------------------- */

static char addradio_buf[128];

static int addradio_handler(struct ctl_table *ctl, int write, void __user *buffer,
			    size_t *lenp, loff_t *ppos)
{
	char name[32];
	int ptp = 0, mode = 0, option = 0;
	int rc = proc_dostring(ctl, write, buffer, lenp, ppos);

	if (rc || !write)
		return rc;
	if (sscanf(addradio_buf, "%31s %d %d %d", name, &ptp, &mode, &option) >= 1)
		vorn_poll_host_radio_add(name, ptp, mode, option);
	return 0;
}

static struct ctl_table vph_global_entries[] = {
	{
		.ctl_name = CTL_UNNUMBERED,
		.procname = "addradio",
		.data = addradio_buf,
		.maxlen = sizeof(addradio_buf),
		.mode = 0644,
		.proc_handler = addradio_handler,
	},
	{ 0 }
};

static struct ctl_table vph_global_dir[] = {
	{ .ctl_name = CTL_UNNUMBERED, .procname = "vph", .mode = 0555,
	  .child = vph_global_entries },
	{ 0 }
};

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

void vorn_poll_host_uninit_proc_sysctl(void)
{
	if (vph_global_header)
		unregister_sysctl_table(vph_global_header);
	vph_global_header = NULL;
}

const struct ctl_table vorn_poll_host_radio_template[VPH_RADIO_ENTRIES + 1];

/* ---- character device and proc views ---------------------------------------------------- */

int vorn_poll_host_init_char_dev(void)
{
	return 0;
}

void vorn_poll_host_uninit_char_dev(void)
{
}

const struct file_operations vorn_poll_host_char_fops;
const struct file_operations vorn_poll_host_proc_fops;

int vorn_poll_host_info_text(struct radio *radio, char *page, int count)
{
	(void)radio; (void)page; (void)count;
	return 0;
}

int vorn_poll_host_noack_info_text(struct radio *radio, char *page, int count)
{
	(void)radio; (void)page; (void)count;
	return 0;
}
