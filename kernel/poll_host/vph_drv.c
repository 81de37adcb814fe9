/*
 * vorn_poll_host: binding to the Wi-Fi driver. The hook table, timers,
 * WMI transmit and receive, node and device operations, and the transmit
 * classification that puts ICMP echo traffic on TID 5.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/random.h>
#include <linux/utsname.h>
#include <linux/irqflags.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* Set by vorn_poll_host_install_hooks once the driver's structure sizes match, and NULL otherwise.
   ic_data and vap_data return NULL while it is unset, so hooks called too early or too late take
   the path for a device without polling data. */
struct crv_hook_cb *hook_cb;

static struct poll_host_data *ic_data(struct ieee80211com *ic)
{
	if (!hook_cb || !ic)
		return NULL;
	return crv_ic_poll_data(ic);
}

/* The polling record hangs on the device, not on the interface, so all interfaces of one device
   get the same record here. Code that must act for the owner alone compares data->vap, as
   hook_on_vap_delete does. */
static struct poll_host_data *vap_data(struct ieee80211vap *vap)
{
	if (!hook_cb || !vap)
		return NULL;
	return ic_data(crv_vap_ic(vap));
}

/* ---- timers ------------------------------------------------------------------------- */

/* Microseconds to jiffies at HZ 1000: us * 1000 / 1000000 without the
 * 32-bit overflow of the product. */
u32 vorn_poll_host_us_to_jiffies(u32 us)
{
	return us / 1000u;
}

/* Runs the callback first and re-arms afterwards, so the next period counts from the end of the
   callback. The callback's result decides what happens to t: it is freed, gets a new period, or
   runs on unchanged. */
static void os_timer_trampoline(unsigned long arg)
{
	struct os_timer *t = (struct os_timer *)arg;
	u32 new_period = t->period_us;
	int rc = t->callback(t->arg, &new_period);

	if (rc == OS_TIMER_FREE) {
		/* After this the pointer returned by vorn_poll_host_start_os_timer is dead; whoever holds
		   it must not pass it to the stop function. */
		kfree(t);
		return;
	}
	if (rc == OS_TIMER_NEW_PERIOD) {
		t->period_us = new_period;
		t->period_jiffies = vorn_poll_host_us_to_jiffies(new_period);
	}
	mod_timer(&t->timer, jiffies + t->period_jiffies);
}

struct os_timer *vorn_poll_host_start_os_timer(u32 period_us, os_timer_cb cb, void *arg)
{
	struct os_timer *t = kmalloc(sizeof(*t), GFP_ATOMIC);

	if (!t)
		return NULL;
	memset(t, 0, sizeof(*t));
	t->period_us = period_us;
	t->period_jiffies = vorn_poll_host_us_to_jiffies(period_us);
	/* Periods below 1000 us round down to 0 jiffies, so they are raised to one: 2500 us gives 2,
	   500 us gives 1. */
	if (!t->period_jiffies)
		t->period_jiffies = 1;
	t->callback = cb;
	t->arg = arg;
	setup_timer(&t->timer, os_timer_trampoline, (unsigned long)t);
	mod_timer(&t->timer, jiffies + t->period_jiffies);
	return t;
}

void vorn_poll_host_stop_os_timer(struct os_timer *t)
{
	if (!t)
		return;
	/* Waits for a trampoline that is still running, so t is not freed under it. For the same
	   reason a timer's own callback must not call this function, as it would wait for itself; it
	   ends its timer by returning OS_TIMER_FREE. */
	del_timer_sync(&t->timer);
	kfree(t);
}

/* ---- WMI ------------------------------------------------------------------------------ */

int vorn_poll_host_ht_comm_tx(struct poll_host_data *data, struct ht_msg *msg)
{
	struct wmi_unified *wmi = crv_ic_wmi(data->ic);
	wmi_buf_t buf = wmi_buf_alloc(wmi, HT_MSG_CAPACITY);
	u8 *cursor;
	u32 len;

	if (!buf)
		return 2;
	cursor = wmi_buf_data(buf);
	memset(cursor, 0, HT_MSG_CAPACITY);
	/* cursor is passed by address and may have moved on return, so the start of the buffer is
	   fetched again for the swap. */
	len = vorn_poll_host_ht_comm_prepare(NULL, msg, &cursor, HT_MSG_CAPACITY);
	if (!len) {
		/* an encoding past the capacity is not sent */
		wmi_buf_free(buf);
		return 2;
	}
	/* The swap works on 32-bit words, so a 13-byte message is sent as 16 bytes. The added bytes
	   are zero because the buffer was cleared above. */
	len = (len + 3) & ~3u;
	vorn_poll_host_wmi_dword_swap(wmi_buf_data(buf), len);
	return __wmi_unified_cmd_send(wmi, buf, len, HT_COMM_WMI_CMDID);
}

int poll_wmi_event_handler(struct ieee80211com *ic, u8 *buf, u16 len)
{
	struct poll_host_data *data = ic_data(ic);

	/* The swap changes buf in place and must come before the parser. It undoes the word order of
	   the transport, as vorn_poll_host_ht_comm_tx applies the same swap as its last step before
	   sending. */
	vorn_poll_host_wmi_dword_swap(buf, len);
	if (data)
		vorn_poll_host_ht_comm_rx(data, buf, len);
	return 0;
}

/* ---- node and device operations -------------------------------------------------------- */

static struct ieee80211_node *find_node(struct poll_host_data *data, const u8 *mac)
{
	/* The node comes back with a reference, or NULL if the address is unknown. The callers in this
	   file give it back with ieee80211_free_node on each path where they got a node, and a new
	   caller must do the same. */
	return ieee80211_find_node(crv_ic_nt(data->ic), mac);
}

void vorn_poll_host_set_drv_sta_data(struct poll_host_data *data, struct poll_sta *sta)
{
	struct ieee80211_node *ni = find_node(data, sta->h.mac);

	if (!ni)
		return;
	crv_node_set_poll_sta(ni, sta);
	ieee80211_free_node(ni);
}

void vorn_poll_host_clear_drv_sta_data(struct poll_host_data *data, struct poll_sta *sta)
{
	struct ieee80211_node *ni = find_node(data, sta->h.mac);

	if (!ni)
		return;
	crv_node_set_poll_sta(ni, NULL);
	ieee80211_free_node(ni);
}

/* Differs from vorn_poll_host_clear_drv_sta_data by its test: a node that already points to
   another record for the same address keeps that pointer. */
void vorn_poll_host_unlink_drv_sta(struct poll_host_data *data, struct poll_sta *sta)
{
	struct ieee80211_node *ni = find_node(data, sta->h.mac);

	if (!ni)
		return;
	if (crv_node_poll_sta(ni) == sta)
		crv_node_set_poll_sta(ni, NULL);
	ieee80211_free_node(ni);
}

int vorn_poll_host_get_hostname(char *buf, u32 max)
{
	const char *name = utsname()->nodename;
	u32 i;

	if (!name || !name[0])
		return -1;
	/* No terminating zero is written, so the caller clears the buffer first, as hook_on_vap_create
	   does. */
	for (i = 0; i < max && name[i]; i++)
		buf[i] = name[i];
	return 0;
}

void vorn_poll_host_set_drv_hostname(struct poll_host_data *data, struct poll_sta *sta)
{
	struct ieee80211_node *ni = find_node(data, sta->h.mac);
	char *h;

	if (!ni)
		return;
	h = crv_node_hostname(ni);
	memset(h, 0, 64);
	/* The driver's field takes 64 bytes, so sta->hostname must not be larger. The last byte is
	   then forced to zero so that the text ends. */
	memcpy(h, sta->hostname, sizeof(sta->hostname));
	h[63] = 0;
	ieee80211_free_node(ni);
}

u32 vorn_poll_host_get_node_ssid(struct poll_host_data *data, struct ieee80211_node *ni,
				 u8 *buf, u32 max)
{
	u32 len, i;
	const u8 *ssid = crv_node_ssid(ni, &len);

	(void)data;
	for (i = 0; i < max && i < len && ssid[i]; i++)
		buf[i] = ssid[i];
	/* This is the length stored in the node, not the number of bytes copied: the copy stops early
	   at max or at a zero byte. */
	return len;
}

void vorn_poll_host_set_scan_hostname(struct poll_host_data *data, const char *name,
				      struct crv_scan_entry *se)
{
	char *h = crv_scan_hostname(se);

	(void)data;
	memset(h, 0, 64);
	/* strncpy adds no zero when name has 63 characters or more; byte 63 is still zero from the
	   memset. */
	strncpy(h, name, 63);
}

void vorn_poll_host_set_scan_ssid(struct poll_host_data *data, const u8 *ie,
				  struct crv_scan_entry *se)
{
	u8 *dst = crv_scan_ssid_ie(se);
	u32 n = ie[1];

	(void)data;
	/* The length byte comes from the element, so it is limited to 64 before the copy; dst needs 66
	   bytes with the two header bytes. A length of 100 is stored as 64. */
	if (n > 64)
		n = 64;
	dst[0] = ie[0];
	dst[1] = (u8)n;
	memcpy(dst + 2, ie + 2, n);
	crv_scan_set_ssid_ptr(se, dst);
}

void vorn_poll_host_set_scan_ptpmode(struct poll_host_data *data, u8 mode,
				     struct crv_scan_entry *se)
{
	(void)data;
	crv_scan_set_ptpmode(se, mode);
}

u32 vorn_poll_host_get_random(void)
{
	u32 r;

	get_random_bytes(&r, sizeof(r));
	/* Zero is replaced by 1, so callers get a nonzero number. */
	return r ? r : 1;
}

int vorn_poll_host_get_sta_conf_prio(struct poll_host_data *data, u8 *a, u8 *b)
{
	struct radio *radio = vorn_poll_host_radio_get(data);

	/* Without configured priorities the function returns 0 and leaves a and b untouched, so the
	   caller's own values stay. */
	if (!radio || !(radio->flags & RADIO_STA_PRIO))
		return 0;
	*a = radio->sta_prio[0];
	*b = radio->sta_prio[1];
	return 1;
}

void vorn_poll_host_get_sta_mgmt_rssi(struct poll_host_data *data, struct poll_sta *sta)
{
	/* mgmt_rssi belongs to the last peer that hook_note_peer recorded. If another station was
	   heard since, sta keeps its old values. */
	if (memcmp(data->mgmt_peer_mac, sta->h.mac, 6))
		return;
	sta->a.rssi[0] = data->mgmt_rssi[0];
	sta->a.rssi[1] = data->mgmt_rssi[1];
}

void vorn_poll_host_sta_bmiss_ind(struct poll_host_data *data)
{
	ieee80211_mlme_sta_bmiss_ind(data->vap);
}

void vorn_poll_host_indicate_assoc(struct poll_host_data *data, const u8 *mac, int flag)
{
	ieee80211_indicate_node_assoc(data->vap, mac, flag);
}

void vorn_poll_host_reset_ff_rtt_active(struct poll_host_data *data)
{
	if (!crv_ic_ff_rtt_active(data->ic))
		return;
	crv_ic_set_ff_rtt(data->ic, 0, 0);
	printk(KERN_DEBUG "vorn-poll-host: Resetting FF mode RTT state\n");
}

/* mac NULL: no station. */
void vorn_poll_host_set_mac_rtt(struct poll_host_data *data, const u8 *mac, u32 rtt)
{
	struct ieee80211_node *ni;

	if (rtt >= 65535)
		return;
	if (mac) {
		ni = find_node(data, mac);
		if (ni) {
			/* An rtt of 10 sets a distance of 1500 and an acknowledgement timeout of 31. The limit
			   above keeps the product far from overflowing 32 bits. */
			crv_node_set_distance(ni, 150 * rtt);
			crv_node_set_ack_timeout(ni, rtt + 21);
			ieee80211_free_node(ni);
		}
	}
	/* The device-wide value is set for a call without a station, and in the station role, where
	   the access point is the one peer. In the access-point role a call with an address changes
	   that node alone. */
	if (!mac || data->role == ROLE_STA)
		crv_ic_set_ff_rtt(data->ic, 1, 150 * rtt);
}

void vorn_poll_host_set_node_rtt(struct poll_host_data *data, struct poll_sta *sta, u32 rtt)
{
	u8 mac[6];

	if (!sta) {
		vorn_poll_host_set_mac_rtt(data, NULL, rtt);
		return;
	}
	memcpy(mac, sta->h.mac, 6);
	vorn_poll_host_set_mac_rtt(data, mac, rtt);
}

void vorn_poll_host_set_node_amsdu_intolerant(struct poll_host_data *data, struct poll_sta *sta)
{
	struct ieee80211_node *ni = find_node(data, sta->h.mac);
	const u8 *m = sta->h.mac;

	if (!ni)
		return;
	crv_node_set_amsdu_intolerant(ni);
	ieee80211_free_node(ni);
	if (crv_ic_debug(data->ic))
		printk(KERN_DEBUG "vorn_poll_host: STA %02X:%02X:%02X:%02X:%02X:%02X is set as AMSDU intolerant\n",
		       m[0], m[1], m[2], m[3], m[4], m[5]);
}

/* Returns 1 if the station may stay. An address without a node gives 0, and authorized is written
   on each path, so callers can read it whatever the result. */
int vorn_poll_host_check_mac(struct poll_host_data *data, const u8 *mac, int was_authorized,
			     int *authorized)
{
	struct ieee80211_node *ni = find_node(data, mac);
	u32 since;
	int ok;

	*authorized = 0;
	if (!ni)
		return 0;
	since = (u32)jiffies - crv_node_state_stamp(ni);
	if (crv_node_authorized(ni)) {
		*authorized = 1;
		ok = crv_node_associd(ni) != 0;
	} else if (!was_authorized) {
		ok = crv_node_associd(ni) != 0;
	} else {
		/* A node that had been authorized and no longer is gets a grace period of 120000 jiffies,
		   two minutes at HZ 1000, counted from its state stamp. The other two cases are not timed.
		   All three need a nonzero association ID. */
		ok = since < 120000 && crv_node_associd(ni) != 0;
	}
	if (!ok && crv_ic_debug(data->ic))
		printk(KERN_DEBUG "vorn_poll_host: STA %02X:%02X:%02X:%02X:%02X:%02X NOT AUTHORIZED AID %d status %d since %d\n",
		       mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], crv_node_associd(ni),
		       crv_node_status(ni), (int)jiffies_to_msecs(since));
	ieee80211_free_node(ni);
	return ok;
}

int vorn_poll_host_check_sta(struct poll_host_data *data, struct poll_sta *sta)
{
	u8 mac[6];
	int ok, authorized;

	memcpy(mac, sta->h.mac, 6);
	ok = vorn_poll_host_check_mac(data, mac, (sta->h.flags & STA_WAS_AUTHORIZED) != 0,
				      &authorized);
	/* The flag is set but not cleared here: it records that the station was authorized at some
	   time, which the next check needs for its grace period. */
	if (authorized)
		sta->h.flags |= STA_WAS_AUTHORIZED;
	return ok;
}

/* The kick may let the node leave and free its station before it
 * returns: everything is done with the address. */
void vorn_poll_host_kick_mac(struct poll_host_data *data, const u8 *mac, u32 min_age_ms)
{
	struct ieee80211_node *ni = find_node(data, mac);
	struct ieee80211vap *vap;

	if (!ni)
		return;
	/* A min_age_ms of 0 skips the age test. Otherwise it is compared with a difference in jiffies,
	   which equals milliseconds at HZ 1000: 120000 spares a node associated less than two minutes
	   ago. The unsigned subtraction also holds when jiffies wraps. */
	if (min_age_ms && (u32)jiffies - crv_node_assoc_stamp(ni) < min_age_ms) {
		ieee80211_free_node(ni);
		return;
	}
	/* The interface is read before the kick, while the node is held by the reference; the
	   notification after the release uses vap and mac but not ni. */
	vap = crv_node_vap(ni);
	ieee80211_kick_node(ni);
	ieee80211_free_node(ni);
	crv_kickout_node_notify(vap, mac, 27);
}

void vorn_poll_host_kick_sta(struct poll_host_data *data, struct poll_sta *sta, u32 min_age_ms)
{
	u8 mac[6];

	memcpy(mac, sta->h.mac, 6);
	vorn_poll_host_kick_mac(data, mac, min_age_ms);
}

void vorn_poll_host_set_tid5_rate_war(struct poll_host_data *data, int variant, int on)
{
	crv_ic_set_tid5_war(data->ic, variant, on);
}

void vorn_poll_host_link_key(struct ieee80211vap *vap, u8 key[16])
{
	int i;

	memset(key, 0, 16);
	/* The first of the four key slots with a nonzero length is taken; later slots are not looked
	   at. */
	for (i = 0; i < 4; i++) {
		u32 len;
		const u8 *k = crv_vap_key(vap, i, &len);
		if (len) {
			memcpy(key, k, 16);
			return;
		}
	}
}

/* ---- transmit classification ------------------------------------------------------------ */

/* Every byte is read only after the frame length was checked. */
int vorn_poll_host_tx_classify(struct poll_host_data *data, const u8 *f, u32 len, u8 *tid)
{
	u32 ctl = data->host_diag[4];
	u32 off = 12, type, ihl;

	/* Bit 0 switches classification off and wins over bit 1. tid then stays as the caller set it,
	   even if it is 5. */
	if (ctl & 1)
		return 0;
	if (ctl & 2) {
		*tid = 5;
		return 1;
	}
	if (len < off + 2)
		goto other;
	type = vph_get_be(f + off, 2);
	/* A single VLAN tag is stepped over, with the length checked again for the inner type. A frame
	   with a second tag ends up at other. */
	if (type == 0x8100) {
		off += 4;
		if (len < off + 2)
			goto other;
		type = vph_get_be(f + off, 2);
	}
	off += 2;
	if (type == 0x8864) {
		/* PPPoE session header (6 bytes), then the PPP protocol */
		if (len < off + 8)
			goto other;
		if (vph_get_be(f + off + 6, 2) != 0x0021)
			goto other;
		off += 8;
	} else if (type != 0x0800) {
		goto other;
	}
	if (len < off + 20)
		goto other;
	/* The header length is given in 32-bit words: 0x45 gives 5 * 4 = 20. Values under 20 are
	   refused below. */
	ihl = (f[off] & 0x0f) * 4u;
	if (f[off + 6] & 0x20)		/* more fragments */
		goto other;
	if (f[off + 9] != 1)		/* ICMP */
		goto other;
	if (ihl < 20 || len < off + ihl + 1)
		goto other;
	/* Type 0 is the echo reply and 8 the echo request. Without a tag or IP options the type byte
	   is at 14 + 20 = 34, so 35 bytes are the shortest frame that gets here. */
	if (f[off + ihl] == 0 || f[off + ihl] == 8) {
		*tid = 5;
		return 1;
	}
other:
	/* TID 5 is kept for echo traffic, so other frames marked 5 are moved to 4; other TIDs are left
	   alone. */
	if (*tid == 5)
		*tid = 4;
	return 0;
}

/* ---- hooks ---------------------------------------------------------------------------------- */

static int hook_on_vap_create(struct ieee80211com *ic, int role, struct ieee80211vap *vap)
{
	struct poll_host_data *data;

	if (!hook_cb)
		return 1;
	/* look the radio up without touching its attachment */
	if (!vorn_poll_host_radio_find(crv_ic_name(ic))) {
		crv_ic_set_flags(ic, CRV_IC_NO_POLL);
		printk(KERN_DEBUG "vorn_poll_host: Can not set data on device %s\n", crv_ic_name(ic));
		return 1;
	}
	if (role != ROLE_AP && role != ROLE_STA)
		return 0;
	/* One record per device: a second interface must not replace the data and the event handler of
	   the first. */
	if (vorn_poll_host_data_find_ic(ic)) {
		printk(KERN_DEBUG "vorn_poll_host: Allow only one VAP(%s) per device %s\n",
		       role == ROLE_STA ? "STA" : "AP", crv_ic_name(ic));
		return 0;
	}
	data = vorn_poll_host_data_create(ic, vap, (u32)role);
	if (!data)
		return 0;
	memset(data->hostname, 0, sizeof(data->hostname));
	vorn_poll_host_get_hostname(data->hostname, 32);
	/* The data must be attached before the event handler is registered, as poll_wmi_event_handler
	   drops events for a device without it. */
	crv_ic_set_poll_data(ic, data);
	wmi_unified_register_event_handler(crv_ic_wmi(ic), HT_COMM_WMI_EVENTID,
					   poll_wmi_event_handler);
	vorn_poll_host_radio_set_data(crv_ic_name(ic), data);
	printk(KERN_DEBUG "vorn_poll_host: Initialized in %s %s mode for device %s\n",
	       crv_ic_is_ptp(ic) ? "PTP" : "PTMP", role == ROLE_STA ? "STA" : "AP",
	       crv_ic_name(ic));
	return 1;
}

static void hook_on_vap_delete(struct ieee80211vap *vap)
{
	struct poll_host_data *data = vap_data(vap);
	struct ieee80211com *ic;

	/* A second interface on the device finds the same data through vap_data; deleting it must not
	   tear down polling for the owner. */
	if (!data || data->vap != vap)
		return;
	ic = crv_vap_ic(vap);
	printk(KERN_DEBUG "vorn_poll_host: Uninitializing on vap_delete for device %s\n",
	       crv_ic_name(ic));
	/* The event handler is removed and both pointers to data are cleared before it is destroyed,
	   so hooks called later do not find a freed record. */
	wmi_unified_unregister_event_handler(crv_ic_wmi(ic), HT_COMM_WMI_EVENTID);
	crv_ic_set_poll_data(ic, NULL);
	vorn_poll_host_radio_set_data(crv_ic_name(ic), NULL);
	vorn_poll_host_data_destory(data);
}

/* Drops the node's pointer without touching the record itself; hook_on_sta_destroy is the one that
   hands the record on. */
static void hook_node_cleanup(struct ieee80211com *ic, struct ieee80211_node *ni)
{
	if (ic_data(ic) && ni)
		crv_node_set_poll_sta(ni, NULL);
}

static void hook_on_sta_destroy(struct ieee80211com *ic, struct ieee80211_node *ni)
{
	struct poll_host_data *data = ic_data(ic);

	if (data && ni && crv_node_poll_sta(ni))
		vorn_poll_host_on_sta_destroy(data, crv_node_poll_sta(ni));
}

static int hook_note_peer(struct ieee80211vap *vap, const struct ieee80211_frame *wh,
			  u32 a, u32 b, const struct crv_rx_status *rs)
{
	struct poll_host_data *data = vap_data(vap);

	if (!data || !wh)
		return 0;
	memcpy(data->mgmt_peer_mac, wh->addr2, 6);
	if (rs) {
		data->mgmt_rssi[0] = (u8)rs->rssi[0];
		data->mgmt_rssi[1] = (u8)rs->rssi[1];
	}
	data->mgmt_arg[0] = a;
	data->mgmt_arg[1] = b;
	return 0;
}

static int hook_assoc_req_tx_should_add_ssid(struct ieee80211vap *vap, struct ieee80211_node *ni,
					     const struct ieee80211_frame *wh)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	if (!data)
		return 1;
	if (data->role == ROLE_AP)
		return 0;
	if (data->role == ROLE_STA)
		return vorn_poll_host_assoc_req_tx_should_add_ssid(data, wh->addr1);
	return 1;
}

static int hook_on_probe_req_tx(struct ieee80211vap *vap, struct ieee80211_node *ni,
				const struct ieee80211_frame *wh, u8 **frm)
{
	struct poll_host_data *data = vap_data(vap);

	if (!data || !crv_vap_bss(vap))
		return 0;
	return vorn_poll_host_on_probe_req_tx(data, wh->addr2, wh->addr1, ni, frm);
}

static int hook_on_beacon_tx(struct ieee80211vap *vap, struct ieee80211_node *ni,
			     const struct ieee80211_frame *wh, u8 **frm)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	(void)wh;
	if (!data || !crv_vap_bss(vap))
		return 0;
	return vorn_poll_host_on_beacon_tx(data, crv_vap_bss(vap), frm);
}

/* A station ignores NAV toward a fixed-frame access point. */
static void set_nav_ignore(struct poll_host_data *data, const u8 *ap)
{
	struct poll_sta *sta;
	unsigned long flags;
	u8 flag = 0;

	/* The list is searched with interrupts disabled and just the flag is carried out of the
	   section; the setting is changed afterwards. An access point that is not in the list gives 0,
	   so the setting for an earlier one does not stay. */
	local_irq_save(flags);
	sta = (struct poll_sta *)vorn_poll_host_sta_list_find(data->sta_list, ap);
	if (sta && (sta->peer_caps & 0x20))
		flag = 1;
	local_irq_restore(flags);
	vorn_poll_host_set_ignore_nav(data, flag);
}

static int hook_on_assoc_req_tx(struct ieee80211vap *vap, struct ieee80211_node *ni,
				const struct ieee80211_frame *wh, u8 **frm)
{
	struct poll_host_data *data = vap_data(vap);

	if (!data || data->role != ROLE_STA)
		return 0;
	set_nav_ignore(data, wh->addr1);
	return vorn_poll_host_on_assoc_req_tx(data, wh->addr2, wh->addr1, ni, frm);
}

static int hook_on_assoc_resp_tx(struct ieee80211vap *vap, struct ieee80211_node *ni,
				 const struct ieee80211_frame *wh, u8 **frm)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	if (!data)
		return 0;
	return vorn_poll_host_on_assoc_resp_tx(data, wh->addr2, wh->addr1, frm);
}

static int hook_on_deauth_tx(struct ieee80211vap *vap, u32 x, const struct ieee80211_frame *wh,
			     u8 **frm)
{
	struct poll_host_data *data = vap_data(vap);
	u8 key[16];

	if (!data)
		return 0;
	/* The key is read anew for each frame, so a changed interface key is used from the next frame
	   on; hook_on_deauth_rx does the same. */
	vorn_poll_host_link_key(vap, key);
	return vorn_poll_host_on_deauth_tx(data, wh->addr2, wh->addr1, x, key, frm);
}

static int hook_on_auth_tx(struct ieee80211vap *vap, struct ieee80211_node *ni,
			   const struct ieee80211_frame *wh)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	if (!data || data->role != ROLE_STA)
		return 0;
	/* Done here at authentication and again by hook_on_assoc_req_tx, so the setting follows the
	   access point the station is now addressing. */
	set_nav_ignore(data, wh->addr1);
	return 1;
}

static int hook_on_auth_rx(int phase, struct ieee80211vap *vap, struct ieee80211_node *ni,
			   const struct ieee80211_frame *wh, const u8 *ie)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	if (!data)
		return 0;
	return vorn_poll_host_on_auth_rx(data, phase, wh->addr2, wh->addr1, 0, ie);
}

static int hook_on_beacon_rx(int phase, struct ieee80211vap *vap, struct ieee80211_node *ni,
			     const struct ieee80211_frame *wh, void *p)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	if (data)
		vorn_poll_host_on_beacon_rx(data, phase, wh->addr2, wh->addr1, 0, p);
	/* The driver gets 0 in any case, unlike the other receive hooks, which pass the frame layer's
	   result on. */
	return 0;
}

static int hook_on_assoc_req_rx(int phase, struct ieee80211vap *vap, u32 x,
				const struct ieee80211_frame *wh, const u8 *ie, u8 **slot)
{
	struct poll_host_data *data = vap_data(vap);

	if (!data)
		return 0;
	return vorn_poll_host_on_assoc_req_rx(data, phase, wh->addr2, wh->addr1, x, ie, slot);
}

static int hook_on_assoc_resp_rx(int phase, struct ieee80211vap *vap, u32 x,
				 const struct ieee80211_frame *wh, const u8 *ie)
{
	struct poll_host_data *data = vap_data(vap);

	if (!data)
		return 0;
	return vorn_poll_host_on_assoc_resp_rx(data, phase, wh->addr2, wh->addr1, x, ie);
}

static int hook_on_probe_req_rx(int phase, struct ieee80211vap *vap, u32 x,
				const struct ieee80211_frame *wh, const u8 *ie, void **slot)
{
	struct poll_host_data *data = vap_data(vap);

	if (!data)
		return 0;
	return vorn_poll_host_on_probe_req_rx(data, phase, wh->addr2, wh->addr1, x, ie, slot);
}

static int hook_on_deauth_rx(int phase, struct ieee80211vap *vap, u32 x,
			     const struct ieee80211_frame *wh, const u8 *body, u32 len)
{
	struct poll_host_data *data = vap_data(vap);
	u8 key[16];

	if (!data)
		return 0;
	vorn_poll_host_link_key(vap, key);
	return vorn_poll_host_on_deauth_rx(data, phase, wh->addr2, wh->addr1, x, key, body, len);
}

static int hook_on_sta_disconnect(void *unused, struct ieee80211vap *vap,
				  struct ieee80211_node *ni)
{
	struct poll_host_data *data = vap_data(vap);

	(void)unused;
	if (data && ni)
		vorn_poll_host_on_sta_disconnect(data, crv_node_macaddr(ni));
	return 0;
}

static int hook_on_sta_connect(void *unused, struct ieee80211vap *vap, struct ieee80211_node *ni,
			       u32 x, void *unused2, int flag)
{
	struct poll_host_data *data = vap_data(vap);

	(void)unused;
	(void)unused2;
	if (!data || !ni)
		return 0;
	/* The argument order changes here: flag goes before x. */
	return vorn_poll_host_on_sta_connect(data, crv_node_macaddr(ni), flag, x);
}

static int hook_on_sta_authorize(void *unused, struct ieee80211vap *vap,
				 struct ieee80211_node *ni)
{
	struct poll_host_data *data = vap_data(vap);

	(void)unused;
	if (data && ni && crv_node_authorized(ni))
		vorn_poll_host_on_sta_authorize(data, crv_node_macaddr(ni));
	return 0;
}

static int hook_on_scan(int phase, struct ieee80211vap *vap)
{
	struct poll_host_data *data = vap_data(vap);

	if (data)
		vorn_poll_host_on_scan(data, phase);
	return 0;
}

static int hook_is_ap_valid(struct ieee80211vap *vap, const u8 *mac)
{
	struct poll_host_data *data = vap_data(vap);

	/* Without polling data any access point is accepted, so this hook does not restrict an
	   interface that does not poll. */
	if (!data)
		return 1;
	return vorn_poll_host_is_ap_valid(data, mac);
}

static int hook_tx_classify(struct ieee80211vap *vap, struct ieee80211_node *ni,
			    struct sk_buff *skb, u8 *tid)
{
	struct poll_host_data *data = vap_data(vap);

	(void)ni;
	if (!data || !skb || !tid)
		return 0;
	return vorn_poll_host_tx_classify(data, crv_skb_data(skb), crv_skb_len(skb), tid);
}

static void hook_set_dfs_backoff(struct ieee80211com *ic, u32 value)
{
	struct poll_host_data *data = ic_data(ic);

	if (data)
		vorn_poll_host_set_dfs_backoff(data, value);
}

static int hook_get_poll_flag(struct ieee80211com *ic)
{
	struct poll_host_data *data = ic_data(ic);

	if (!data)
		return 0;
	return (data->cfg & CFG_POLL_FLAG) ? 1 : 0;
}

/* Registered by address, so the table must exist until vorn_poll_host_uninstall_hooks replaces it
   with NULL. A new hook needs an entry here to be called. */
static const struct crv_host_hooks poll_host_hooks = {
	.on_vap_create = hook_on_vap_create,
	.on_vap_delete = hook_on_vap_delete,
	.node_cleanup = hook_node_cleanup,
	.on_sta_destroy = hook_on_sta_destroy,
	.note_peer = hook_note_peer,
	.assoc_req_tx_should_add_ssid = hook_assoc_req_tx_should_add_ssid,
	.on_probe_req_tx = hook_on_probe_req_tx,
	.on_beacon_tx = hook_on_beacon_tx,
	.on_assoc_req_tx = hook_on_assoc_req_tx,
	.on_assoc_resp_tx = hook_on_assoc_resp_tx,
	.on_deauth_tx = hook_on_deauth_tx,
	.on_auth_tx = hook_on_auth_tx,
	.on_auth_rx = hook_on_auth_rx,
	.on_beacon_rx = hook_on_beacon_rx,
	.on_assoc_req_rx = hook_on_assoc_req_rx,
	.on_assoc_resp_rx = hook_on_assoc_resp_rx,
	.on_probe_req_rx = hook_on_probe_req_rx,
	.on_deauth_rx = hook_on_deauth_rx,
	.on_sta_disconnect = hook_on_sta_disconnect,
	.on_sta_connect = hook_on_sta_connect,
	.on_sta_authorize = hook_on_sta_authorize,
	.on_scan = hook_on_scan,
	.is_ap_valid = hook_is_ap_valid,
	.tx_classify = hook_tx_classify,
	.set_dfs_backoff = hook_set_dfs_backoff,
	.get_poll_flag = hook_get_poll_flag,
};

int vorn_poll_host_install_hooks(void)
{
	struct crv_hook_cb *cb = crv_hook_host_register(&poll_host_hooks);

	/* Different sizes mean the driver was built with other structure layouts, so the two sides
	   would disagree about their fields. hook_cb then stays NULL and the hooks find no data. */
	if (!cb || cb->ic_size != sizeof(struct ieee80211com) ||
	    cb->vap_size != sizeof(struct ieee80211vap) ||
	    cb->node_size != sizeof(struct ieee80211_node)) {
		hook_cb = NULL;
		return -ENODEV;
	}
	hook_cb = cb;
	printk("vorn_poll_host: Hooks registered\n");
	return 0;
}

void vorn_poll_host_uninstall_hooks(void)
{
	struct poll_host_data *d;
	unsigned long flags;

	local_irq_save(flags);
	/* The event handlers of all devices are removed first, then the table is withdrawn. hook_cb is
	   cleared last, so hooks called before that still find their data. */
	for (d = data_list; d; d = d->next)
		wmi_unified_unregister_event_handler(crv_ic_wmi(d->ic), HT_COMM_WMI_EVENTID);
	local_irq_restore(flags);
	crv_hook_host_register(NULL);
	hook_cb = NULL;
}
