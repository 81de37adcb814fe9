/*
 * vorn_poll_host: station and management-frame handlers behind the driver
 * hooks: the polling element in beacons, probe requests, association and
 * deauthentication frames, admission of stations, the station records
 * kept in step with connection, authorization and disconnection, and the
 * host containers and EVM measurements received from peers.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/irqflags.h>
#include <linux/bitops.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* Handles the driver's management-frame and station events for both roles. An access point
   announces its mode in beacons, judges association requests and keeps a record per admitted
   station; a client collects candidates from beacons and keeps one record once connected. In the
   beacon and association handlers phase 0 clears earlier state, phase 1 takes the element and
   phase 2 gives the result. The sta_hash field serves the station buckets on an access point but
   points to a single record on a client, so the role decides how it is read. Shared lists are
   changed with interrupts disabled, and send_msg is called after they are restored. */
#define MAC_FMT		"%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARG(m)	(m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
/* The do-while makes the macro a single statement, so it can stand without braces between if and
   else; crv_ic_debug is asked at run time for each message. */
#define DBG(d, ...)	do { if (crv_ic_debug((d)->ic)) printk(KERN_DEBUG __VA_ARGS__); } while (0)

static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

static int is_ptp(struct poll_host_data *d)
{
	return test_bit(PHD_PTP, &d->state);
}

/* On a client sta_hash is itself the pointer to the one access-point record. The client branches
   destroy that record through this slot and must then set the field to NULL. */
static struct poll_sta **ap_slot(struct poll_host_data *d)
{
	return (struct poll_sta **)&d->sta_hash;
}

/* For the access-point role only, since a client has no buckets behind sta_hash. Gives NULL for an
   unknown address; callers hold interrupts disabled for as long as they follow the result. */
static struct poll_sta *ap_find(struct poll_host_data *d, const u8 *mac)
{
	return (struct poll_sta *)vorn_poll_host_sta_hash_find(vph_sta_buckets(d), mac);
}

/* Total size from the length byte plus the two header bytes: ie[1] of 30 gives 32. A null element
   gives 0. */
static u32 ie_avail(const u8 *ie)
{
	return ie ? 2u + ie[1] : 0;
}

/* Copies an element's text into a record: host name (at most 32
 * characters, terminated), SSID element (id 0, length at most 33). */
static void copy_texts(char *hostname, u8 *ssid_ie, const struct poll_ie *ie)
{
	u32 n = ie->hostname_len > 32 ? 32 : ie->hostname_len;

	/* Clearing all 33 bytes removes a longer earlier name and leaves a zero after a full
	   32-character one. */
	memset(hostname, 0, 33);
	memcpy(hostname, ie->hostname, n);
	n = ie->ssid_len > 33 ? 33 : ie->ssid_len;
	ssid_ie[0] = 0;
	/* The length byte carries the clamped count, so bytes left in ssid_ie from a longer earlier
	   SSID fall outside the element. */
	ssid_ie[1] = (u8)n;
	memcpy(ssid_ie + 2, ie->ssid, n);
}

/* A null node leaves ssid_len at the zero set by the caller's memset, so the element can still go
   out without an SSID. */
static void node_ssid(struct poll_host_data *d, struct ieee80211_node *ni, struct poll_ie *ie)
{
	u32 len;

	if (!ni)
		return;
	len = vorn_poll_host_get_node_ssid(d, ni, ie->ssid, sizeof(ie->ssid));
	ie->ssid_len = (u8)(len > sizeof(ie->ssid) ? sizeof(ie->ssid) : len);
}

static void own_hostname(struct poll_host_data *d, struct poll_ie *ie)
{
	u32 n;

	/* strnlen stops at 32, so a name that fills the field needs no terminator; its length travels
	   separately in hostname_len. */
	n = strnlen(d->hostname, 32);
	memcpy(ie->hostname, d->hostname, n);
	ie->hostname_len = (u8)n;
}

static void send_msg(struct poll_host_data *d, struct ht_msg *m)
{
	vorn_poll_host_ht_comm_tx(d, m);
}

/* ---- beacons ------------------------------------------------------------------------ */

int vorn_poll_host_on_beacon_tx(struct poll_host_data *data, struct ieee80211_node *bss, u8 **frm)
{
	struct poll_ie ie;
	u32 caps;

	if (!data || data->role != ROLE_AP)
		return 0;
	/* The host name is fetched again for each beacon, so a later change of name reaches the next
	   one. */
	memset(data->hostname, 0, sizeof(data->hostname));
	vorn_poll_host_get_hostname(data->hostname, 32);
	memset(&ie, 0, sizeof(ie));
	ie.kind = POLL_IE_BEACON;
	memcpy(ie.sender, crv_vap_macaddr(data->vap), 6);
	memcpy(ie.radio_addr, crv_ic_macaddr(data->ic), 6);
	/* Bit 0x01 stands for PTP and 0x02 for PTMP; a receiver ignores a beacon with neither. The
	   other bits state options: PTMP with only CFG_OPTION and CFG_FIXED_FRAME set gives 0x02 +
	   0x10 + 0x20 = 0x32. */
	if (is_ptp(data)) {
		caps = 0x01;
	} else {
		caps = 0x02;
		if (test_bit(PHD_MODE_A, &data->state))
			caps |= 0x04;
		if (test_bit(PHD_MODE_B, &data->state))
			caps |= 0x08;
		if (data->cfg & CFG_OPTION)
			caps |= 0x10;
		if (data->cfg & CFG_FIXED_FRAME)
			caps |= 0x20;
	}
	/* Applies to both modes. A client keeps this bit in peer_caps and sets its own TUNING_DAPROT
	   from it when it connects. */
	if (data->tuning & TUNING_DAPROT)
		caps |= 0x40;
	ie.caps = caps;
	ie.noack = (is_ptp(data) && (data->cfg & CFG_NOACK)) ? 1 : 0;
	own_hostname(data, &ie);
	node_ssid(data, bss, &ie);
	return (int)vorn_poll_host_proto_insert_ie(crv_vap_macaddr(data->vap), bcast, &ie, frm);
}

/* Phase 0 forgets the client's candidate record for this transmitter, phase 1 builds it anew from
   a valid element, and phase 2 copies the stored scan data into the driver's scan entry. The
   pointer p is the raw element in phase 1 but a crv_scan_entry in phase 2. The result is 0 in
   every case. */
int vorn_poll_host_on_beacon_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				const u8 *receiver, u32 x, void *p)
{
	struct poll_ie ie;
	struct poll_scan *sc;
	unsigned long flags;

	(void)receiver;
	(void)x;
	if (!data)
		return 0;
	if (phase == 0) {
		/* A client uses sta_list for candidates only while it has no connected record. Removing
		   the old candidate first means that a beacon without a valid element leaves none behind. */
		if (data->role == ROLE_STA && !data->sta_hash) {
			local_irq_save(flags);
			vorn_poll_host_sta_list_remove(data, &data->sta_list, transmitter);
			local_irq_restore(flags);
		}
		return 0;
	}
	if (phase == 2) {
		struct crv_scan_entry *se = p;

		if (!se)
			return 0;
		local_irq_save(flags);
		sc = vorn_poll_host_scan_list_find(data->scan_list, transmitter);
		if (sc) {
			vorn_poll_host_set_scan_hostname(data, sc->hostname, se);
			vorn_poll_host_set_scan_ssid(data, sc->ssid_ie, se);
			vorn_poll_host_set_scan_ptpmode(data, sc->ptp_mode, se);
		}
		local_irq_restore(flags);
		return 0;
	}
	if (phase != 1 || !p)
		return 0;
	/* The element must parse for this transmitter, be of the beacon kind, name the transmitter
	   itself as sender and state at least one mode; otherwise neither list is changed in this
	   phase. */
	if (vorn_poll_host_proto_parse_ie(transmitter, bcast, &ie, p, ie_avail(p)) ||
	    ie.kind != POLL_IE_BEACON || memcmp(ie.sender, transmitter, 6) ||
	    !(ie.caps & 0x03))
		return 0;
	if (data->role == ROLE_STA && !data->sta_hash) {
		struct poll_sta *s = vorn_poll_host_create_sta(data, transmitter);

		if (s) {
			s->peer_caps = ie.caps;
			s->peer_word = ie.noack;
			/* This token goes to the access point as tail_word of the association request, and
			   admit stores it there under the same name. */
			s->token = vorn_poll_host_get_random();
			vorn_poll_host_get_sta_mgmt_rssi(data, s);
			copy_texts(s->hostname, s->ssid_ie, &ie);
			local_irq_save(flags);
			vorn_poll_host_sta_list_add(&data->sta_list, &s->h);
			local_irq_restore(flags);
		}
	}
	/* the sender's entry goes first; a sender not listed takes the
	 * place of the one heard longest ago once the list is full */
	local_irq_save(flags);
	sc = vorn_poll_host_scan_list_take(&data->scan_list, transmitter);
	if (!sc)
		sc = vorn_poll_host_create_scan(transmitter);
	if (sc) {
		copy_texts(sc->hostname, sc->ssid_ie, &ie);
		/* The 0x02 bit wins when both are set: caps 0x43 gives 2 and caps 0x41 gives 1. A beacon
		   with neither bit was turned away above. */
		sc->ptp_mode = (ie.caps & 0x02) ? 2 : 1;
		vorn_poll_host_scan_list_add(&data->scan_list, sc);
	}
	local_irq_restore(flags);
	return 0;
}

/* ---- probe requests ------------------------------------------------------------------- */

int vorn_poll_host_on_probe_req_tx(struct poll_host_data *data, const u8 *transmitter,
				   const u8 *receiver, struct ieee80211_node *ni, u8 **frm)
{
	struct poll_ie ie;
	u32 n;

	(void)ni;
	if (!data || data->role != ROLE_STA)
		return 0;
	memset(&ie, 0, sizeof(ie));
	ie.kind = POLL_IE_PROBE_REQ;
	memcpy(ie.sender, transmitter, 6);
	/* A missing receiver is replaced by the broadcast address. The receiving handler makes the
	   same substitution, so both ends pass the same address to the element code. */
	n = vorn_poll_host_proto_insert_ie(transmitter, receiver ? receiver : bcast, &ie, frm);
	vorn_poll_host_set_ignore_nav(data, 1);
	return (int)n;
}

/* On an access point phase 2 returns 0 if phase 1 found a valid probe element and 1 if not. The
   flag in *state_slot links the phases: phase 0 allocates it and phase 2 frees it, so each phase 0
   needs its phase 2. */
int vorn_poll_host_on_probe_req_rx(struct poll_host_data *data, int phase,
				   const u8 *transmitter, const u8 *receiver, u32 x,
				   const u8 *ie_bytes, void **state_slot)
{
	struct poll_ie ie;
	u32 *flag;

	(void)x;
	if (!data || data->role != ROLE_AP)
		return 0;
	if (!state_slot)
		return 1;
	if (phase == 0) {
		flag = amalloc_private(0, sizeof(u32), 0);
		if (flag)
			*flag = 0;
		*state_slot = flag;
		return 1;
	}
	flag = *state_slot;
	/* A failed allocation in phase 0 leaves NULL in the slot, and the request is then treated like
	   one without an element. */
	if (!flag)
		return 1;
	if (phase == 1) {
		if (ie_bytes &&
		    !vorn_poll_host_proto_parse_ie(transmitter, receiver ? receiver : bcast, &ie,
						   ie_bytes, ie_avail(ie_bytes)) &&
		    ie.kind == POLL_IE_PROBE_REQ && !memcmp(ie.sender, transmitter, 6))
			*flag = 1;
		return 1;
	}
	if (phase == 2) {
		/* The value is read before the flag is freed. The slot is cleared afterwards, so a
		   repeated phase 2 finds NULL and returns 1. */
		u32 v = *flag;

		afree_private(0, flag);
		*state_slot = NULL;
		return v ? 0 : 1;
	}
	return 1;
}

/* ---- association ----------------------------------------------------------------------- */

int vorn_poll_host_assoc_req_tx_should_add_ssid(struct poll_host_data *data, const u8 *receiver)
{
	unsigned long flags;
	int found;

	if (!data)
		return 1;
	local_irq_save(flags);
	found = vorn_poll_host_sta_list_find(data->sta_list, receiver) != NULL;
	local_irq_restore(flags);
	/* For a listed polling access point the answer is 0; on_assoc_req_tx then puts the SSID into
	   the polling element. */
	return found ? 0 : 1;
}

/* Drops any earlier connection record, then looks for the receiver among the candidates gathered
   from beacons. If it is listed, the association element is added and its size returned; if not,
   it counts as a normal access point, polling is switched off in the target and 0 is returned. */
int vorn_poll_host_on_assoc_req_tx(struct poll_host_data *data, const u8 *transmitter,
				   const u8 *receiver, struct ieee80211_node *ni, u8 **frm)
{
	struct poll_ie ie;
	struct poll_sta *s;
	unsigned long flags;
	u32 peer_word, peer_caps;

	if (!data || data->role != ROLE_STA)
		return 0;
	local_irq_save(flags);
	if (data->sta_hash) {
		vorn_poll_host_destroy_sta(data, *ap_slot(data));
		data->sta_hash = NULL;
	}
	data->tuning &= ~TUNING_DAPROT;
	s = (struct poll_sta *)vorn_poll_host_sta_list_find(data->sta_list, receiver);
	memset(&ie, 0, sizeof(ie));
	if (s) {
		/* The values are copied while interrupts are off, because the record may go once they are
		   restored. After that s is only compared with NULL, not followed. */
		peer_word = s->peer_word;
		peer_caps = s->peer_caps;
		ie.tail_word = s->token;
		ie.rssi[0] = s->a.rssi[0];
		ie.rssi[1] = s->a.rssi[1];
	}
	local_irq_restore(flags);
	if (!s) {
		/* polling off: flags 0 (PTP) or poll mode 0 (PTMP), the rest 0;
		 * the access point's own PTMP request would send nothing here */
		struct ht_msg m;

		memset(&m, 0, sizeof(m));
		m.type = is_ptp(data) ? HT_MSG_PTP_POLL_INFO : HT_MSG_PTMP_POLL_INFO;
		send_msg(data, &m);
		DBG(data, "vorn_poll_host: Associating with normal AP " MAC_FMT "\n",
		    MAC_ARG(receiver));
		return 0;
	}
	if (is_ptp(data)) {
		struct ht_msg m;

		memset(&m, 0, sizeof(m));
		m.type = HT_MSG_PTP_POLL_INFO;
		/* Bit 0 turns polling on, and bit 1 is added when the beacon's noack word was 1, so the
		   flags are either 3 or 1. */
		m.u.ptp_poll_info.flags = peer_word == 1 ? 3 : 1;
		m.u.ptp_poll_info.def_power = data->atpc[3];
		send_msg(data, &m);
	}
	ie.kind = POLL_IE_ASSOC_REQ;
	memcpy(ie.sender, transmitter, 6);
	ie.dev_a = crv_ic_elem_byte(data->ic, 0);
	ie.dev_b = crv_ic_elem_byte(data->ic, 1);
	/* This word is what mode_refusal judges on the access point. 0x41 is 0x01 + 0x40; 0x72 is 0x02
	   + 0x10 + 0x20 + 0x40, which meets each option an access point may require. Bits 0x04 and
	   0x08 are not claimed. */
	ie.word = is_ptp(data) ? 0x41 : 0x72;
	own_hostname(data, &ie);
	node_ssid(data, ni, &ie);
	if (is_ptp(data))
		DBG(data, "vorn_poll_host: Associating with PTP Polling AP " MAC_FMT
		    " NOACK=%d DP=%d\n", MAC_ARG(receiver), (int)(peer_word & 1),
		    (peer_caps & 0x40) ? 1 : 0);
	else
		DBG(data, "vorn_poll_host: Associating with PTMP Polling AP " MAC_FMT
		    " PTMP=%d H=%d FF=%d DP=%d\n", MAC_ARG(receiver), (peer_caps & 0x02) ? 1 : 0,
		    (peer_caps & 0x10) ? 1 : 0, (peer_caps & 0x20) ? 1 : 0,
		    (peer_caps & 0x40) ? 1 : 0);
	return (int)vorn_poll_host_proto_insert_ie(transmitter, receiver, &ie, frm);
}

static int sta_limit_reached(struct poll_host_data *d)
{
	u32 limit = crv_ic_sta_limit(d->ic);
	u32 reserved = crv_ic_sta_reserved(d->ic);

	/* Subtracting only when limit is the larger avoids an unsigned wrap. A limit of 32 with 4
	   reserved allows 28 stations; a limit of 4 with 4 reserved allows none. */
	return d->sta_count >= (limit > reserved ? limit - reserved : 0);
}

/* Gives the reason text for the log, or NULL when the station's word c fits. In PTMP, 0x04 and
   0x08 refuse a station that claims what this side lacks, while 0x10 and 0x20 refuse one that
   lacks what this side requires, as 0x40 does in both modes. With TUNING_DAPROT set, a PTP station
   sending 0x01 gets "!DP=1" and one sending 0x41 passes. */
static const char *mode_refusal(struct poll_host_data *d, u32 c)
{
	if (is_ptp(d)) {
		if (!(c & 0x01))
			return "!PTP";
	} else {
		if (!(c & 0x02))
			return "!PTMP";
		if ((c & 0x04) && !test_bit(PHD_MODE_A, &d->state))
			return "!11N-PTMP-DQ";
		if ((c & 0x08) && !test_bit(PHD_MODE_B, &d->state))
			return "!11N-PTMP-DZ";
		if (!(c & 0x10) && (d->cfg & CFG_OPTION))
			return "!PTMP H=1";
		if (!(c & 0x20) && (d->cfg & CFG_FIXED_FRAME))
			return "!PTMP FF=1";
	}
	if (!(c & 0x40) && (d->tuning & TUNING_DAPROT))
		return "!DP=1";
	return NULL;
}

/* Creates and links a record for an acceptable station; a refusal simply returns. The driver
   learns of it later, when phase 2 of vorn_poll_host_on_assoc_req_rx finds no record and returns a
   non-zero result. */
static void admit(struct poll_host_data *d, const u8 *sta_mac, const u8 *receiver,
		  const u8 *elem)
{
	struct poll_ie ie;
	struct poll_sta *s;
	unsigned long flags;
	const char *why;
	int rc, busy;

	if (sta_limit_reached(d))
		return;
	if (vorn_poll_host_proto_check_ie(elem, ie_avail(elem)))
		return;
	local_irq_save(flags);
	/* PTP serves one station, so any listed record turns the newcomer away. A station that
	   associates again is not stopped by its own old record, as phase 0 has removed it. PTMP looks
	   for this address in the blocked table instead. */
	busy = is_ptp(d) ? d->sta_list != NULL
			 : vorn_poll_host_sta_hash_find(d->blocked_hash, sta_mac) != NULL;
	local_irq_restore(flags);
	if (busy) {
		if (is_ptp(d))
			DBG(d, "vorn_poll_host: Disallowing another STA " MAC_FMT
			    " from associating...\n", MAC_ARG(sta_mac));
		else
			DBG(d, "vorn_poll_host: Disallowing STA " MAC_FMT
			    " from associating as its blocked\n", MAC_ARG(sta_mac));
		return;
	}
	rc = vorn_poll_host_proto_parse_ie(sta_mac, receiver, &ie, elem, ie_avail(elem));
	if (rc) {
		DBG(d, "vorn_poll_host: Disallowing STA " MAC_FMT
		    " from associating: unable parse IE: %d.\n", MAC_ARG(sta_mac), rc);
		return;
	}
	if (ie.kind != POLL_IE_ASSOC_REQ || memcmp(ie.sender, sta_mac, 6)) {
		DBG(d, "vorn_poll_host: Disallowing STA " MAC_FMT
		    " from associating: invalid IE.\n", MAC_ARG(sta_mac));
		return;
	}
	why = mode_refusal(d, ie.word);
	if (why) {
		DBG(d, "vorn_poll_host: Disallowing STA " MAC_FMT
		    " from associating: invalid mode (%s).\n", MAC_ARG(sta_mac), why);
		return;
	}
	s = vorn_poll_host_create_sta(d, sta_mac);
	if (!s) {
		DBG(d, "vorn_poll_host: Disallowing STA " MAC_FMT
		    " from associating: too many clients.\n", MAC_ARG(sta_mac));
		return;
	}
	s->dev_a = ie.dev_a;
	s->dev_b = ie.dev_b;
	s->peer_caps = ie.word;
	s->peer_word = ie.zero;
	s->token = ie.tail_word;
	/* This side's own random token, sent back as word in the association response; the station's
	   token arrived in tail_word. */
	s->token_ap = vorn_poll_host_get_random();
	s->b.rssi[0] = ie.rssi[0];
	s->b.rssi[1] = ie.rssi[1];
	s->h.flags |= STA_ADMITTED;
	vorn_poll_host_get_sta_mgmt_rssi(d, s);
	copy_texts(s->hostname, s->ssid_ie, &ie);
	/* The record is linked only after its fields are set, so a handler that finds it sees complete
	   values. */
	local_irq_save(flags);
	vorn_poll_host_set_drv_sta_data(d, s);
	vorn_poll_host_sta_add(vph_sta_buckets(d), &d->sta_list, &s->h);
	/* In PTMP a station can get here with 0x04 only if PHD_MODE_A is set on this side, since
	   mode_refusal turns it away otherwise. */
	if ((d->cfg & CFG_FIXED_FRAME) && (ie.word & 0x04))
		vorn_poll_host_set_node_amsdu_intolerant(d, s);
	local_irq_restore(flags);
}

/* Call with interrupts disabled. The given flag bits are cleared and the driver's data detached
   while the record still exists; then it is marked and removed, and s must not be used any more.
   An unknown address changes nothing. */
static void drop_station(struct poll_host_data *d, const u8 *mac, u32 clear)
{
	struct poll_sta *s = ap_find(d, mac);

	if (!s)
		return;
	s->h.flags &= ~clear;
	vorn_poll_host_clear_drv_sta_data(d, s);
	vorn_poll_host_sta_mark_remove(vph_sta_buckets(d), d->sta_list, mac);
	vorn_poll_host_sta_remove(d, vph_sta_buckets(d), &d->sta_list, mac);
}

/* Phase 0 drops an old record of the station, phase 1 may admit it and phase 2 reports: 0 if a
   record exists, 2 if there is none and the station limit is reached, 1 for any other refusal. */
int vorn_poll_host_on_assoc_req_rx(struct poll_host_data *data, int phase, const u8 *sta_mac,
				   const u8 *receiver, u32 x, const u8 *elem, u8 **ssid_slot)
{
	struct poll_sta *s;
	unsigned long flags;
	u32 caps = 0;

	(void)x;
	if (!data || data->role != ROLE_AP)
		return 0;
	if (phase == 0) {
		local_irq_save(flags);
		drop_station(data, sta_mac, 0);
		local_irq_restore(flags);
		return 0;
	}
	if (phase == 1) {
		if (elem)
			admit(data, sta_mac, receiver, elem);
		return 0;
	}
	if (phase != 2)
		return 0;
	local_irq_save(flags);
	s = ap_find(data, sta_mac);
	if (s) {
		vorn_poll_host_set_drv_hostname(data, s);
		/* The driver receives a pointer into the record, not a copy, so it is valid only as long
		   as the record exists. */
		if (ssid_slot)
			*ssid_slot = s->ssid_ie;
		/* Kept for the debug line, which is printed after interrupts are restored, when s is no
		   longer followed. */
		caps = s->peer_caps;
	}
	local_irq_restore(flags);
	if (s) {
		if (is_ptp(data))
			DBG(data, "vorn_poll_host: PTP STA " MAC_FMT " has associated\n",
			    MAC_ARG(sta_mac));
		else
			DBG(data, "vorn_poll_host: PTMP STA " MAC_FMT " has associated H=(%d,%d)\n",
			    MAC_ARG(sta_mac), (data->cfg & CFG_OPTION) ? 1 : 0,
			    (caps & 0x10) ? 1 : 0);
		return 0;
	}
	DBG(data, "vorn_poll_host: Disallowing STA " MAC_FMT " from associating...\n",
	    MAC_ARG(sta_mac));
	return sta_limit_reached(data) ? 2 : 1;
}

/* Only a station with a record gets the element. Without it, a client that listed this access
   point as a candidate refuses the association, because STA_ADMITTED stays clear on its side. */
int vorn_poll_host_on_assoc_resp_tx(struct poll_host_data *data, const u8 *transmitter,
				    const u8 *receiver, u8 **frm)
{
	struct poll_ie ie;
	struct poll_sta *s;
	unsigned long flags;

	if (!data || data->role != ROLE_AP)
		return 0;
	memset(&ie, 0, sizeof(ie));
	local_irq_save(flags);
	s = ap_find(data, receiver);
	if (s) {
		ie.word = s->token_ap;
		ie.rssi[0] = s->a.rssi[0];
		ie.rssi[1] = s->a.rssi[1];
	}
	local_irq_restore(flags);
	if (!s)
		return 0;
	ie.kind = POLL_IE_ASSOC_RESP;
	memcpy(ie.sender, transmitter, 6);
	ie.dev_a = crv_ic_elem_byte(data->ic, 0);
	ie.dev_b = crv_ic_elem_byte(data->ic, 1);
	return (int)vorn_poll_host_proto_insert_ie(transmitter, receiver, &ie, frm);
}

/* Phase 0 clears STA_ADMITTED, phase 1 sets it again only for a valid response element, and phase
   2 returns 1 if it is still clear. An access point not in sta_list counts as a normal one: the
   result is 0 in each phase and polling stays off. */
int vorn_poll_host_on_assoc_resp_rx(struct poll_host_data *data, int phase,
				    const u8 *ap_mac, const u8 *receiver, u32 x,
				    const u8 *elem)
{
	struct poll_ie ie;
	struct poll_sta *s;
	unsigned long flags;
	int ok = 0;

	(void)x;
	if (!data || data->role != ROLE_STA)
		return 0;
	/* Cleared on each client call, so only a phase 2 that finds STA_ADMITTED leaves it at 1. */
	data->poll_enabled = 0;
	local_irq_save(flags);
	s = (struct poll_sta *)vorn_poll_host_sta_list_find(data->sta_list, ap_mac);
	local_irq_restore(flags);
	if (!s) {
		DBG(data, "vorn_poll_host: Associated with Normal AP " MAC_FMT "\n", MAC_ARG(ap_mac));
		return 0;
	}
	if (phase == 0) {
		s->h.flags &= ~STA_ADMITTED;
		return 0;
	}
	if (phase == 1) {
		if (elem && !vorn_poll_host_proto_parse_ie(ap_mac, receiver, &ie, elem, ie_avail(elem)) &&
		    ie.kind == POLL_IE_ASSOC_RESP && !memcmp(ie.sender, ap_mac, 6)) {
			local_irq_save(flags);
			s->dev_a = ie.dev_a;
			s->dev_b = ie.dev_b;
			s->token_ap = ie.word;
			s->b.rssi[0] = ie.rssi[0];
			s->b.rssi[1] = ie.rssi[1];
			s->h.flags |= STA_ADMITTED;
			local_irq_restore(flags);
		}
		return 0;
	}
	if (phase != 2)
		return 0;
	local_irq_save(flags);
	if (s->h.flags & STA_ADMITTED) {
		data->poll_enabled = 1;
		vorn_poll_host_set_drv_hostname(data, s);
		ok = 1;
	}
	local_irq_restore(flags);
	if (ok) {
		DBG(data, "vorn_poll_host: Associated with Polling AP " MAC_FMT "\n", MAC_ARG(ap_mac));
		return 0;
	}
	DBG(data, "vorn_poll_host: Disallowing (2) association with " MAC_FMT "\n",
	    MAC_ARG(ap_mac));
	return 1;
}

/* ---- authentication and deauthentication ------------------------------------------------ */

int vorn_poll_host_on_auth_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
			      const u8 *receiver, u32 x, const u8 *ie)
{
	unsigned long flags;
	int drop = 0;

	(void)phase; (void)receiver; (void)x; (void)ie;
	if (!data || data->role != ROLE_AP || !is_ptp(data))
		return 0;
	local_irq_save(flags);
	/* In PTP the station already listed may authenticate again, while another address gets 1 as
	   long as that record exists. With an empty list the result is 0 for everyone. */
	if (data->sta_list && memcmp(data->sta_list->mac, transmitter, 6))
		drop = 1;
	local_irq_restore(flags);
	return drop;
}

int vorn_poll_host_on_deauth_tx(struct poll_host_data *data, const u8 *transmitter,
				const u8 *receiver, u32 x, const u8 *key, u8 **frm)
{
	struct poll_ie ie;

	(void)x;
	/* There is no test of role or TUNING_DAPROT: both roles add this element, and the bit governs
	   only the check on reception. */
	if (!data)
		return 0;
	memset(&ie, 0, sizeof(ie));
	vorn_poll_host_proto_fill_deauth(&ie, transmitter, receiver ? receiver : bcast, key,
					 (u32)jiffies);
	return (int)vorn_poll_host_proto_insert_ie(transmitter, receiver ? receiver : bcast, &ie,
						   frm);
}

int vorn_poll_host_on_deauth_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				const u8 *receiver, u32 x, const u8 *key, const u8 *body,
				u32 len)
{
	(void)phase; (void)x;
	/* With TUNING_DAPROT clear the result is 0 and no check is made. With it set, a missing body
	   gives -2, and otherwise the result of the element check is passed on. */
	if (!data || !(data->tuning & TUNING_DAPROT))
		return 0;
	if (!body)
		return -2;
	return vorn_poll_host_proto_check_deauth(transmitter, receiver, body, len, key);
}

/* ---- connection, authorization, disconnection ---------------------------------------------- */

/* HT_MSG_STA_CONNECT for mac, filled from the record when there is one
 * (called with interrupts disabled; sent afterwards). */
static void fill_connect(struct ht_msg *m, const u8 *mac, const struct poll_sta *s)
{
	memset(m, 0, sizeof(*m));
	m->type = HT_MSG_STA_CONNECT;
	memcpy(m->u.sta_connect.addr, mac, 6);
	/* Without a record the other fields stay zero, and the target learns of the connection by
	   address alone. */
	if (!s)
		return;
	m->u.sta_connect.b0 = s->dev_a;
	m->u.sta_connect.b1 = s->dev_b;
	m->u.sta_connect.w0 = s->peer_caps;
	m->u.sta_connect.w1 = s->peer_word;
	m->u.sta_connect.w2 = s->token_ap;
	m->u.sta_connect.w3 = s->token;
	m->u.sta_connect.b2 = s->a.rssi[0];
	m->u.sta_connect.b3 = s->a.rssi[1];
	m->u.sta_connect.b4 = s->b.rssi[0];
	m->u.sta_connect.b5 = s->b.rssi[1];
}

/* Tells the target about the connection whether or not a polling record exists. On an access point
   with CFG_FIXED_FRAME a recorded station is also put on the deferred list, and only then is the
   result 1. On a client the candidate record becomes the connected one in sta_hash. */
int vorn_poll_host_on_sta_connect(struct poll_host_data *data, const u8 *mac, int flag, u32 x)
{
	struct poll_sta *s = NULL;
	struct ht_msg m;
	unsigned long flags;
	int result = 0, have = 0;

	(void)x;
	if (!data)
		return 0;
	fill_connect(&m, mac, NULL);
	if (data->role == ROLE_AP) {
		struct poll_sta_def *def;

		local_irq_save(flags);
		s = ap_find(data, mac);
		if (s) {
			s->h.flags |= STA_CONNECTED;
			s->t_connect = (u32)jiffies;
			fill_connect(&m, mac, s);
			have = 1;
		}
		local_irq_restore(flags);
		if (have) {
			DBG(data, "vorn_poll_host: STA " MAC_FMT " connected...\n", MAC_ARG(mac));
			if (data->cfg & CFG_FIXED_FRAME) {
				local_irq_save(flags);
				/* Removing an earlier entry first keeps one deferred entry per address. The new
				   one gets a fresh stamp and goes to the tail, so entries queued here stand in
				   order of age. */
				vorn_poll_host_sta_list_remove(data, &data->deferred_list, mac);
				def = vorn_poll_host_create_sta_def(data, mac);
				if (def) {
					def->h.stamp = (u32)jiffies;
					if (flag)
						def->h.flags |= STA_ASSOC_FLAG;
					vorn_poll_host_sta_list_add_tail(&data->deferred_list, &def->h);
				}
				local_irq_restore(flags);
				if (def) {
					printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT
					       " added to deferred list\n", MAC_ARG(mac));
					result = 1;
				} else {
					printk(KERN_DEBUG "vorn_poll_host: STA " MAC_FMT
					       " not added to deferred list\n", MAC_ARG(mac));
				}
			}
		}
	} else if (data->role == ROLE_STA) {
		struct poll_sta *old, *n;

		local_irq_save(flags);
		old = (struct poll_sta *)vorn_poll_host_sta_list_find(data->sta_list, mac);
		/* A copy is made because the cleanup below discards the whole candidate list, old
		   included. If no new record can be created, the list is left as it is and the message
		   carries only the address. */
		n = old ? vorn_poll_host_create_sta(data, mac) : NULL;
		if (n) {
			memcpy(n->hostname, old->hostname, sizeof(n->hostname));
			memcpy(n->ssid_ie, old->ssid_ie, sizeof(n->ssid_ie));
			n->h.flags = old->h.flags | STA_CONNECTED;
			n->dev_a = old->dev_a;
			n->dev_b = old->dev_b;
			n->peer_caps = old->peer_caps;
			n->peer_word = old->peer_word;
			n->token_ap = old->token_ap;
			n->token = old->token;
			n->a.rssi[0] = old->a.rssi[0];
			n->a.rssi[1] = old->a.rssi[1];
			n->b.rssi[0] = old->b.rssi[0];
			n->b.rssi[1] = old->b.rssi[1];
			n->t_connect = (u32)jiffies;
			fill_connect(&m, mac, n);
			have = 1;
			/* Must follow the last read of old, which belongs to this list. */
			vorn_poll_host_sta_list_cleanup(data, &data->sta_list);
			/* The container exchange starts afresh with each connection: sent marks, timers,
			   rotation and the first three sequence bytes are reset, so nothing carries over from
			   the previous access point. */
			data->cfg &= ~(CFG_STA_HELLO_SENT | CFG_LOCAL_SUMMARY_SENT);
			data->t_hc5 = data->t_hc6 = (u32)jiffies;
			data->hc5_rot = data->hc5_rot2 = 0;
			memset(data->hc5_seq[0], 0, 3);
			n->h.next = NULL;
			data->sta_hash = n;
		}
		local_irq_restore(flags);
		if (n) {
			vorn_poll_host_clear_drv_sta_data(data, n);
			DBG(data, "vorn_poll_host: Connected with AP " MAC_FMT "\n", MAC_ARG(mac));
		}
		/* Also done when no record was made, so that the setting of an earlier connection does not
		   last. */
		data->cfg &= ~CFG_FIXED_FRAME;
		if (data->sta_hash) {
			/* Bit 0x40 from the access point's beacon decides whether vorn_poll_host_on_deauth_rx
			   checks frames during this connection. */
			if (((struct poll_sta *)data->sta_hash)->peer_caps & 0x40)
				data->tuning |= TUNING_DAPROT;
			else
				data->tuning &= ~TUNING_DAPROT;
		}
		vorn_poll_host_reset_ff_rtt_active(data);
	}
	send_msg(data, &m);
	return result;
}

/* Marks the start of the wait for authorization in the record, and does so only for a station
   already connected. A client does not look mac up, since it has just one record. */
int vorn_poll_host_on_sta_authorize(struct poll_host_data *data, const u8 *mac)
{
	struct poll_sta *s;
	unsigned long flags;
	u8 m[6];
	int started = 0;

	if (!data)
		return 0;
	local_irq_save(flags);
	s = data->role == ROLE_AP ? ap_find(data, mac)
	  : data->role == ROLE_STA ? (struct poll_sta *)data->sta_hash : NULL;
	if (s && (s->h.flags & STA_CONNECTED)) {
		s->h.flags |= STA_AUTH_PENDING;
		s->t_auth = (u32)jiffies;
		/* The log line is printed after interrupts are restored, when the record may be gone, so
		   its address is copied here. */
		memcpy(m, s->h.mac, 6);
		started = 1;
	}
	local_irq_restore(flags);
	if (!started)
		return 0;
	if (data->role == ROLE_AP)
		DBG(data, "vorn_poll_host: STA " MAC_FMT " AUTH wait started...\n", MAC_ARG(m));
	else
		DBG(data, "vorn_poll_host: Connection AUTH wait started for AP " MAC_FMT "\n",
		    MAC_ARG(m));
	return 0;
}

/* Removes the record of the role in use, then tells the target even if there was none, as stations
   without polling were also announced at connection. */
int vorn_poll_host_on_sta_disconnect(struct poll_host_data *data, const u8 *mac)
{
	struct ht_msg m;
	unsigned long flags;

	if (!data)
		return 0;
	if (data->role == ROLE_AP) {
		local_irq_save(flags);
		drop_station(data, mac, STA_ADMITTED | STA_CONNECTED | STA_AUTHORIZED);
		local_irq_restore(flags);
		DBG(data, "vorn_poll_host: STA " MAC_FMT " dis-connected...\n", MAC_ARG(mac));
	} else if (data->role == ROLE_STA) {
		local_irq_save(flags);
		if (data->sta_hash) {
			vorn_poll_host_destroy_sta(data, *ap_slot(data));
			data->sta_hash = NULL;
		}
		local_irq_restore(flags);
		DBG(data, "vorn_poll_host: Disconnected with AP " MAC_FMT "\n", MAC_ARG(mac));
		/* A client takes these two settings per connection, so they are cleared here and not
		   carried to the next access point. */
		data->tuning &= ~TUNING_DAPROT;
		data->cfg &= ~CFG_FIXED_FRAME;
		vorn_poll_host_reset_ff_rtt_active(data);
	}
	memset(&m, 0, sizeof(m));
	m.type = HT_MSG_STA_DISCONNECT;
	memcpy(m.u.sta_connect.addr, mac, 6);
	send_msg(data, &m);
	return 0;
}

void vorn_poll_host_on_sta_destroy(struct poll_host_data *data, struct poll_sta *sta)
{
	unsigned long flags;
	u8 mac[6];

	if (!data || !sta)
		return;
	/* The address is copied first because the removal below works by address and must not depend
	   on memory inside the record being removed. */
	memcpy(mac, sta->h.mac, 6);
	DBG(data, "vorn_poll_host: STA " MAC_FMT " destroyed...\n", MAC_ARG(mac));
	local_irq_save(flags);
	if (data->role == ROLE_AP) {
		vorn_poll_host_sta_mark_remove(vph_sta_buckets(data), data->sta_list, mac);
		vorn_poll_host_sta_remove(data, vph_sta_buckets(data), &data->sta_list, mac);
	} else if (data->role == ROLE_STA && data->sta_hash == sta) {
		/* Reached only when sta is the connected record; a candidate in sta_list is left alone. */
		vorn_poll_host_destroy_sta(data, sta);
		data->sta_hash = NULL;
	}
	local_irq_restore(flags);
}

/* ---- scan, validity, diagnostics ----------------------------------------------------------- */

int vorn_poll_host_on_scan(struct poll_host_data *data, int phase)
{
	unsigned long flags;

	/* Entries gathered from beacons stay available to vorn_poll_host_on_beacon_rx until phase 2 of
	   the scan empties the list. */
	if (!data || phase != 2)
		return 0;
	local_irq_save(flags);
	vorn_poll_host_scan_list_cleanup(&data->scan_list);
	local_irq_restore(flags);
	return 0;
}

int vorn_poll_host_is_ap_valid(struct poll_host_data *data, const u8 *mac)
{
	unsigned long flags;
	int found;

	if (!data)
		return 0;
	local_irq_save(flags);
	/* On a client a match means that a beacon with a valid polling element put this access point
	   on the candidate list. */
	found = vorn_poll_host_sta_list_find(data->sta_list, mac) != NULL;
	local_irq_restore(flags);
	return found;
}

void vorn_poll_host_set_dfs_backoff(struct poll_host_data *data, u32 value)
{
	struct ht_msg m;

	if (!data)
		return;
	memset(&m, 0, sizeof(m));
	m.type = HT_MSG_DFS_BACKOFF;
	/* Only the low 8 bits are sent: a value of 300 arrives as 44. */
	m.u.dfs_backoff.value = (u8)value;
	send_msg(data, &m);
}

/* ---- from the target: EVM measurements and host containers ---------------------------------- */

void vorn_poll_host_on_rx_evm_meas(struct poll_host_data *data, const u8 *mac, u8 seq, u8 index,
				   u8 m0, u8 m1, u8 m2, u8 m3)
{
	struct poll_sta *s;
	unsigned long flags;
	u8 m[4] = { m0, m1, m2, m3 };

	if (!data || data->role != ROLE_AP || index > 2)
		return;
	local_irq_save(flags);
	s = ap_find(data, mac);
	if (s)
		vorn_poll_host_record_probe(data, s, seq, index, m);
	local_irq_restore(flags);
}

/* On an access point any recorded station qualifies; on a client only the connected access point
   does, and a candidate does not. Call with interrupts disabled. */
static struct poll_sta *sender_of(struct poll_host_data *d, const u8 *mac)
{
	struct poll_sta *s = NULL;

	if (d->role == ROLE_AP)
		s = ap_find(d, mac);
	else if (d->role == ROLE_STA && d->sta_hash &&
		 !memcmp(((struct poll_sta *)d->sta_hash)->h.mac, mac, 6))
		s = d->sta_hash;
	return s;
}

/* Containers from a peer without a record are ignored before they are parsed. Interrupts are
   enabled again during parsing, so the record found first may be gone by then; the cases that
   write into it look it up once more with interrupts disabled. */
void vorn_poll_host_on_rx_host_container(struct poll_host_data *data, const u8 *mac,
					 const u8 *b, u32 length, const u8 *buffer)
{
	struct host_container hc;
	struct poll_sta *s;
	unsigned long flags;
	u32 i;

	if (!data || !buffer || !length)
		return;
	local_irq_save(flags);
	s = sender_of(data, mac);
	local_irq_restore(flags);
	if (!s)
		return;
	if (vorn_poll_host_parse_packet(buffer, length, &hc))
		return;
	switch (hc.kind) {
	case HC_PROBE:
		if (hc.b1 > 2)
			break;
		local_irq_save(flags);
		s = sender_of(data, mac);
		/* a rotating station takes only the probes of the row the
		 * target gave its access-point entry */
		if (s && data->role == ROLE_STA && (data->cfg & (1u << 11)) &&
		    hc.b2 != s->rep.byte_e)
			s = NULL;
		if (s)
			vorn_poll_host_record_probe(data, s, hc.b0, hc.b1, b);
		local_irq_restore(flags);
		break;
	case HC_EVM_HISTORY:
		local_irq_save(flags);
		s = sender_of(data, mac);
		/* The parser has made sure that b0 whole records are present; record 2 starts at 2 *
		   HC_EVM_HISTORY_BYTES. A record whose first byte is above 2 has no entry here and is
		   skipped, while the rest are still taken. */
		for (i = 0; s && i < hc.b0; i++) {
			const u8 *h = hc.data + i * HC_EVM_HISTORY_BYTES;
			struct evm_history *e;

			if (h[0] > 2)
				continue;
			e = &s->b.evm[h[0]];
			e->id = h[0];
			e->last_seq = h[1];
			e->idx = h[2];
			memcpy(e->ring, h + 3, sizeof(e->ring));
		}
		local_irq_restore(flags);
		break;
	case HC_HOST_DIAG:
		/* peers may write the host words (kept for compatibility) */
		if (hc.b0 < 32)
			data->host_diag[hc.b0] = hc.value;
		break;
	case HC_SUMMARY_REQ:
		/* A slot is sent only if its sequence number differs from the one in the request, so a
		   peer that is up to date gets no answer. */
		if (hc.b0 < VPH_SUMMARY_SLOTS && hc.b1 != data->local_summary[hc.b0].seq)
			vorn_poll_host_send_summary_slot(data, hc.b0, mac);
		break;
	case HC_SUMMARY:
		if (hc.b0 >= VPH_SUMMARY_SLOTS)
			break;
		local_irq_save(flags);
		s = sender_of(data, mac);
		/* A record may have no summary storage; the container is then dropped. */
		if (s && s->summary) {
			struct summary_slot *sl = &s->summary->slot[hc.b0];
			u32 n = hc.data_length > VPH_SUMMARY_BYTES ? VPH_SUMMARY_BYTES
								   : hc.data_length;

			sl->seq = hc.b1;
			sl->stamp = (u32)jiffies;
			sl->length = (u16)n;
			memcpy(sl->data, hc.data, n);
		}
		local_irq_restore(flags);
		break;
	case HC_TARGET_DIAG:
		/* peers may write target diagnostics (kept for compatibility) */
		vorn_poll_host_set_diag(data, hc.b0, hc.value);
		break;
	case HC_HISTORY_REQ:
		/* Only a client answers a history request; an access point ignores it. */
		if (data->role == ROLE_STA)
			vorn_poll_host_send_history(data);
		break;
	default:
		break;
	}
	/* The cases leave by break so that they arrive here; a return inside the switch would leak the
	   parser's buffer. Kinds without variable data have NULL from the parser's memset. */
	if (hc.data)
		afree_private(0, hc.data);
}
