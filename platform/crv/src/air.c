/* Two simulated radios on one air: management frames built by one side's
 * hooks are handed to the other side's hooks in the driver's phases, and
 * the targets relay host containers (HT_MSG_HOST_CONTAINER_TX on one
 * radio becomes HT_MSG_HOST_CONTAINER_RX on the other) when pumped. Every
 * host-target command of either radio is logged with its jiffy. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/jiffies.h>
#include <crv/crv_host.h>
#include "../fakecrv/fakecrv.h"
#include "crv_words.h"

/* Joins one access-point VAP and one station VAP by two routes. Management frames travel at once:
   one side's transmit hook fills a body on the stack, and the other side's receive hooks get it in
   the same call. Containers take a detour: the send path calls tap, which logs the command and
   passes containers to relay_container, and the rewritten message waits in air_queue until
   fakecrv_air_pump delivers it. fakecrv_air_link has to come first, as it allocates the log and
   installs tap. */
extern void (*fakecrv_cmd_tap)(struct ieee80211com *ic, const u8 *bytes, u32 len, u32 cmd_id);
const struct crv_host_hooks *fakecrv_hooks_table(void);

#define AIR_LOG		4096
#define AIR_QUEUE	64
#define AIR_FRAME	512

/* The entry owns bytes: queue_event allocates them, and fakecrv_air_pump or fakecrv_air_reset
   frees them. */
struct air_event {
	struct ieee80211com *ic;
	u32 len;
	u8 *bytes;
};

static struct ieee80211vap *air_vap[2];		/* access point, station */
static struct fakecrv_air_rec *air_log;
static u32 air_nlog;
static struct air_event air_queue[AIR_QUEUE];
static u32 air_nqueue;
static u8 air_meas[7];
static u8 air_rssi[2] = { 40, 38 };
static int air_drop;

/* The sides are told apart by device alone, so the two VAPs must sit on different devices. With a
   shared one the first test would match for both. */
static struct ieee80211vap *peer_vap(struct ieee80211com *ic)
{
	if (air_vap[0] && air_vap[0]->ic == ic)
		return air_vap[1];
	if (air_vap[1] && air_vap[1]->ic == ic)
		return air_vap[0];
	return NULL;
}

static struct ieee80211vap *own_vap(struct ieee80211com *ic)
{
	/* Falls back to the station without comparing devices. relay_container also asks peer_vap,
	   which gives NULL for a device on neither side. */
	return air_vap[0] && air_vap[0]->ic == ic ? air_vap[0] : air_vap[1];
}

static void queue_event(struct ieee80211com *ic, const u8 *msg, u32 len)
{
	struct air_event *e;
	/* Rounded up to whole words because fakecrv_swap leaves a partial last word alone: 26 bytes
	   become 28, the added two being zero. */
	u32 padded = (len + 3) & ~3u;

	/* A full queue loses the event, and the sender is not told. */
	if (air_nqueue >= AIR_QUEUE)
		return;
	e = &air_queue[air_nqueue];
	e->bytes = kzalloc(padded ? padded : 4, GFP_ATOMIC);
	if (!e->bytes)
		return;
	memcpy(e->bytes, msg, len);
	fakecrv_swap(e->bytes, padded);
	e->len = padded;
	e->ic = ic;
	air_nqueue++;
}

/* The sending target hands the container to the peer's target, which
 * reports it to its host with the measurement bytes. */
static void relay_container(struct ieee80211com *ic, const u8 *m, u32 len)
{
	static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	struct ieee80211vap *to = peer_vap(ic), *from = own_vap(ic);
	/* Laid out as 9 header bytes, the source address, the measurement bytes, a 16-bit length and
	   up to 1024 payload bytes. */
	u8 out[9 + 6 + 7 + 2 + 1024];
	u32 n;

	/* The payload starts at byte 19 of the command: the destination is at 9 and the payload length
	   at 17. This check also keeps len - 19 below from wrapping. */
	if (!to || !from || len < 9 + 10 || air_drop)
		return;
	n = fakecrv_get16(m + 17);
	/* A 60-byte command can carry at most 41 payload bytes. Fewer is fine, since the rest may be
	   padding. */
	if (n > len - 19 || n > 1024)
		return;
	/* Both comparisons differ only when the destination is neither broadcast nor the peer, and
	   then nobody on this air hears it. */
	if (memcmp(m + 9, bcast, 6) && memcmp(m + 9, to->macaddr, 6))
		return;
	memset(out, 0, sizeof(out));
	out[3] = 1;
	/* The message type is the 16-bit field at bytes 5 and 6, high byte first; on the zeroed buffer
	   the low byte is enough. */
	out[6] = 37;
	memcpy(out + 9, from->macaddr, 6);
	memcpy(out + 15, air_meas, 7);
	fakecrv_put16(out + 22, n);
	memcpy(out + 24, m + 19, n);
	/* 24 is 9 + 6 + 7 + 2, so a 10-byte payload gives 34 bytes, queued as 36. */
	queue_event(to->ic, out, 24 + n);
}

static void tap(struct ieee80211com *ic, const u8 *bytes, u32 len, u32 cmd_id)
{
	struct fakecrv_air_rec *r;
	u8 *m;

	if (cmd_id != 0x9064 || len < 9 || !air_log)
		return;
	/* Works on a copy, because the send path still reads the caller's bytes, in their sent order,
	   after tap returns. */
	m = kmalloc(len, GFP_ATOMIC);
	if (!m)
		return;
	memcpy(m, bytes, len);
	fakecrv_swap(m, len);
	/* With the log full, commands go unrecorded but containers are still relayed below. */
	if (air_nlog < AIR_LOG) {
		r = &air_log[air_nlog++];
		r->ic = ic;
		r->type = (u16)fakecrv_get16(m + 5);
		r->at = (u32)jiffies;
		/* Clipped to the record: a 200-byte command is logged as 96, while relay_container gets
		   all 200. */
		r->len = len > sizeof(r->bytes) ? sizeof(r->bytes) : len;
		memcpy(r->bytes, m, r->len);
	}
	if (fakecrv_get16(m + 5) == 36)
		relay_container(ic, m, len);
	kfree(m);
}

void fakecrv_air_reset(void)
{
	u32 i;

	/* Only the first air_nqueue entries own their bytes. Later ones may be stale copies left by
	   the memmove in fakecrv_air_pump, and freeing those would free twice. */
	for (i = 0; i < air_nqueue; i++)
		kfree(air_queue[i].bytes);
	air_nqueue = 0;
	kfree(air_log);
	air_log = NULL;
	air_nlog = 0;
	air_vap[0] = air_vap[1] = NULL;
	memset(air_meas, 0, sizeof(air_meas));
	air_drop = 0;
	fakecrv_cmd_tap = NULL;
}

int fakecrv_air_link(struct ieee80211vap *ap, struct ieee80211vap *sta, const char *ssid)
{
	u32 n = ssid ? strlen(ssid) : 0;

	/* The log outlives a change of pair. It is allocated before the pair is stored, so a failure
	   leaves the earlier link as it was. */
	if (!air_log)
		air_log = kzalloc(AIR_LOG * sizeof(*air_log), GFP_KERNEL);
	if (!air_log)
		return -1;
	air_vap[0] = ap;
	air_vap[1] = sta;
	/* 32 bytes is the 802.11 limit and the size of the node's ssid field; a longer name is cut. */
	if (n > 32)
		n = 32;
	if (ap->bss) {
		memcpy(ap->bss->ssid, ssid, n);
		ap->bss->ssid_len = (u8)n;
	}
	if (sta->bss) {
		memcpy(sta->bss->ssid, ssid, n);
		sta->bss->ssid_len = (u8)n;
	}
	fakecrv_cmd_tap = tap;
	return 0;
}

void fakecrv_air_set_meas(const uint8_t meas[7])
{
	memcpy(air_meas, meas, 7);
}

void fakecrv_air_set_rssi(uint8_t chain0, uint8_t chain1)
{
	air_rssi[0] = chain0;
	air_rssi[1] = chain1;
}

/* Takes effect when a container is sent: those already queued still arrive, and dropped ones are
   still logged. */
void fakecrv_air_drop_containers(int drop)
{
	air_drop = drop;
}

uint32_t fakecrv_air_pump(void)
{
	u32 n = 0;

	/* deliveries may queue more (answers): take them in order */
	while (air_nqueue) {
		/* The entry is copied and its slot released before delivery, because the handler may send
		   a container that goes into the same array. */
		struct air_event e = air_queue[0];

		memmove(air_queue, air_queue + 1, (air_nqueue - 1) * sizeof(air_queue[0]));
		air_nqueue--;
		fakecrv_deliver_event(e.ic, 0x901f, e.bytes, e.len);
		kfree(e.bytes);
		/* Counts an event whatever came of it, even when no handler took it. */
		n++;
	}
	return n;
}

uint32_t fakecrv_air_log_count(void)
{
	return air_nlog;
}

const struct fakecrv_air_rec *fakecrv_air_log(uint32_t i)
{
	return i < air_nlog ? &air_log[i] : NULL;
}

void fakecrv_air_log_clear(void)
{
	air_nlog = 0;
}

/* ---- management frames ------------------------------------------------------------- */

static void frame(struct ieee80211_frame *wh, const u8 *to, const u8 *from)
{
	memset(wh, 0, sizeof(*wh));
	memcpy(wh->addr1, to, 6);
	memcpy(wh->addr2, from, 6);
	memcpy(wh->addr3, from, 6);
}

/* The beacon and association paths call this ahead of the receive hooks, so the module has the
   signal values when it handles the frame. */
static void hear(struct ieee80211vap *vap, const struct ieee80211_frame *wh)
{
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct crv_rx_status rs;

	rs.rssi[0] = air_rssi[0];
	rs.rssi[1] = air_rssi[1];
	if (h && h->note_peer)
		h->note_peer(vap, wh, 0, 0, &rs);
}

static struct ieee80211_node *node_of(struct ieee80211vap *vap, const u8 *mac)
{
	struct ieee80211_node *ni = ieee80211_find_node(vap->ic->nt, mac);

	/* Gives the reference back at once, so the result is borrowed and good only while the node
	   stays in the table. Keeping it would make fakecrv_node_remove report a held node. */
	if (ni)
		ieee80211_free_node(ni);
	return ni;
}

int fakecrv_air_beacon(struct ieee80211vap *ap, struct ieee80211vap *sta, char *scan_hostname,
		       uint8_t *scan_ptp_mode)
{
	static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_frame wh;
	struct crv_scan_entry se;
	u8 body[AIR_FRAME], *cursor = body;
	int n;

	if (!h)
		return -1;
	memset(body, 0, sizeof(body));
	frame(&wh, bcast, ap->macaddr);
	n = h->on_beacon_tx(ap, ap->bss, &wh, &cursor);
	hear(sta, &wh);
	memset(&se, 0, sizeof(se));
	h->on_beacon_rx(0, sta, NULL, &wh, NULL);
	/* Without an element phase 1 is left out, but phase 2 still runs, on a zeroed scan entry. */
	if (n > 0)
		h->on_beacon_rx(1, sta, NULL, &wh, body);
	h->on_beacon_rx(2, sta, NULL, &wh, &se);
	/* Copies the whole 64-byte field, so the caller's buffer must be at least that large. */
	if (scan_hostname)
		memcpy(scan_hostname, se.hostname, sizeof(se.hostname));
	if (scan_ptp_mode)
		*scan_ptp_mode = se.ptp_mode;
	return n;
}

int fakecrv_air_probe(struct ieee80211vap *sta, struct ieee80211vap *ap, int with_element)
{
	static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_frame wh;
	u8 body[AIR_FRAME], *cursor = body;
	void *slot = NULL;
	int n;

	if (!h)
		return -1;
	memset(body, 0, sizeof(body));
	frame(&wh, bcast, sta->macaddr);
	/* With no element asked for, the transmit hook is not called and phase 1 below gets NULL. */
	n = with_element ? h->on_probe_req_tx(sta, sta->bss, &wh, &cursor) : 0;
	h->on_probe_req_rx(0, ap, 0, &wh, NULL, &slot);
	h->on_probe_req_rx(1, ap, 0, &wh, n > 0 ? body : NULL, &slot);
	/* 0: the access point answers */
	return h->on_probe_req_rx(2, ap, 0, &wh, NULL, &slot) == 0 ? 1 : 0;
}

int fakecrv_air_associate(struct ieee80211vap *sta, struct ieee80211vap *ap,
			  struct fakecrv_assoc *out)
{
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_frame req, resp;
	struct ieee80211_node *at_ap, *at_sta;
	u8 body[AIR_FRAME], *cursor = body;
	u8 rbody[AIR_FRAME], *rcursor = rbody;
	u8 *ssid_slot = NULL;
	int n, rn;

	/* Cleared before the hook check, so the caller reads zeroes even after -1. */
	memset(out, 0, sizeof(*out));
	if (!h)
		return -1;
	memset(body, 0, sizeof(body));
	memset(rbody, 0, sizeof(rbody));
	frame(&req, ap->macaddr, sta->macaddr);
	frame(&resp, sta->macaddr, ap->macaddr);
	out->ssid_added = h->assoc_req_tx_should_add_ssid(sta, sta->bss, &req);
	n = h->on_assoc_req_tx(sta, sta->bss, &req, &cursor);
	out->req_element = n;

	/* A node already in the table is used again; a second one for the same address would hide the
	   first from lookups. */
	at_ap = node_of(ap, sta->macaddr);
	if (!at_ap)
		at_ap = fakecrv_node_add(ap->ic, ap, sta->macaddr);
	hear(ap, &req);
	h->on_assoc_req_rx(0, ap, 0, &req, NULL, NULL);
	h->on_assoc_req_rx(1, ap, 0, &req, n > 0 ? body : NULL, NULL);
	out->ap_result = h->on_assoc_req_rx(2, ap, 0, &req, NULL, &ssid_slot);
	/* Byte 1 is the element's body length. 33 is the 35-byte field less the two header bytes, so a
	   length of 8 copies 10 bytes. */
	if (ssid_slot)
		memcpy(out->ssid_ie, ssid_slot, 2 + (ssid_slot[1] > 33 ? 33 : ssid_slot[1]));
	/* The connection hook has not run for this request, so the node is removed without a
	   disconnection hook. */
	if (out->ap_result) {
		fakecrv_node_remove(ap->ic, at_ap);
		return 1;
	}
	rn = h->on_assoc_resp_tx(ap, at_ap, &resp, &rcursor);
	out->resp_element = rn;
	hear(sta, &resp);
	h->on_assoc_resp_rx(0, sta, 0, &resp, NULL);
	h->on_assoc_resp_rx(1, sta, 0, &resp, rn > 0 ? rbody : NULL);
	out->sta_result = h->on_assoc_resp_rx(2, sta, 0, &resp, NULL);
	if (out->sta_result) {
		fakecrv_node_remove(ap->ic, at_ap);
		return 2;
	}
	at_sta = node_of(sta, ap->macaddr);
	if (!at_sta)
		at_sta = fakecrv_node_add(sta->ic, sta, ap->macaddr);
	/* Both nodes get their id and stamps before either connection hook runs, because the hooks can
	   read them through the accessors. */
	at_ap->associd = 1;
	at_ap->assoc_stamp = at_ap->state_stamp = (u32)jiffies;
	at_sta->associd = 1;
	at_sta->assoc_stamp = at_sta->state_stamp = (u32)jiffies;
	out->ap_deferred = h->on_sta_connect(NULL, ap, at_ap, 0, NULL, 1);
	out->sta_deferred = h->on_sta_connect(NULL, sta, at_sta, 0, NULL, 0);
	return 0;
}

int fakecrv_air_authorize(struct ieee80211vap *vap, const uint8_t peer[6])
{
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_node *ni = node_of(vap, peer);

	if (!h || !ni)
		return -1;
	ni->authorized = 1;
	/* Only state_stamp restarts; assoc_stamp keeps the time of association. Both fields are set
	   before the hook, which can read them. */
	ni->state_stamp = (u32)jiffies;
	return h->on_sta_authorize(NULL, vap, ni);
}

/* Callers make sure that hooks are registered, since h is used untested. The hooks run while the
   node is still in the table, and the removal that frees it comes last. */
static void drop_peer(struct ieee80211vap *vap, const u8 *mac)
{
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_node *ni = node_of(vap, mac);

	if (!ni)
		return;
	h->on_sta_disconnect(NULL, vap, ni);
	/* Tested after the disconnection hook, which may already have unlinked the station. */
	if (ni->poll_sta && h->on_sta_destroy)
		h->on_sta_destroy(vap->ic, ni);
	fakecrv_node_remove(vap->ic, ni);
}

int fakecrv_air_deauth(struct ieee80211vap *from, struct ieee80211vap *to)
{
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_frame wh;
	u8 body[AIR_FRAME], *cursor = body;
	int n, rc;

	if (!h)
		return -100;
	memset(body, 0, sizeof(body));
	frame(&wh, to->macaddr, from->macaddr);
	n = h->on_deauth_tx(from, 0, &wh, &cursor);
	/* The body is built first, while the sender still has the peer's node; after this the node is
	   gone. */
	drop_peer(from, to->macaddr);
	rc = fakecrv_air_deauth_rx(to, from->macaddr, body, n > 0 ? (uint32_t)n : 0);
	return rc;
}

int fakecrv_air_deauth_rx(struct ieee80211vap *to, const uint8_t from[6], const uint8_t *body,
			  uint32_t len)
{
	const struct crv_host_hooks *h = fakecrv_hooks_table();
	struct ieee80211_frame wh;
	int rc;

	if (!h)
		return -100;
	frame(&wh, to->macaddr, from);
	rc = h->on_deauth_rx(0, to, 0, &wh, len ? body : NULL, len);
	/* A refused frame leaves the receiver's peer in place, although in fakecrv_air_deauth the
	   sender has already dropped its own. */
	if (rc == 0)
		drop_peer(to, from);
	return rc;
}

void fakecrv_air_disconnect(struct ieee80211vap *vap, const uint8_t peer[6])
{
	if (fakecrv_hooks_table())
		drop_peer(vap, peer);
}

void fakecrv_ic_set_limits(struct ieee80211com *ic, uint16_t sta_limit, uint16_t reserved)
{
	ic->sta_limit = sta_limit;
	ic->sta_reserved = reserved;
}
