/*
 * The Wi-Fi driver's host-hook interface: device, VAP, node and scan-entry
 * records reached through accessors, the hook table a host module
 * registers, WMI commands and events, node lookups and the driver's
 * allocator.
 */
#ifndef _CRV_CRV_HOST_H
#define _CRV_CRV_HOST_H

#include <linux/types.h>

/* Gives a host module its view of the Wi-Fi driver and names the calls that run in each direction.
   The module fills a crv_host_hooks table and passes it to crv_hook_host_register; from then on
   the driver calls the slots with device, VAP, node and frame pointers. Commands leave in
   wmi_buf_t buffers, and answers come back to handlers registered by event id. The inline
   accessors touch record fields directly, with no lock and no null check, so callers must pass
   live pointers. */
struct wmi_unified;
struct ieee80211_node_table;
struct ieee80211_node;
struct ieee80211vap;

#define CRV_DEBUG_STA		0x20	/* debug byte: station lines */
#define CRV_IC_NO_POLL		0x80	/* flag word: no polling record */

struct ieee80211com {
	/* Opaque to the driver: it is stored and handed back, and its type is known only to whoever
	   set it. */
	void *poll_data;			/* polling-record slot */
	struct wmi_unified *wmi;
	struct ieee80211_node_table *nt;
	u8 macaddr[6];
	char name[16];
	u8 debug;
	u8 ptp;
	u32 flags;
	u16 sta_limit;
	u16 sta_reserved;
	u8 elem_bytes[2];			/* sent in association elements */
	u8 ff_rtt_active;
	u32 ff_rtt;
	/* Indexed by variant, 0 or 1. */
	u8 tid5_rate_war[2];
};

struct crv_key_slot {
	/* Not limited to the 32 bytes held: fakecrv_vap_set_key stores a length of 40 as 40 but copies
	   32 bytes. Readers have to bound it before they use it on key. */
	u16 len;
	u8 key[32];
};

struct ieee80211vap {
	struct ieee80211com *ic;
	u8 macaddr[6];
	/* Linked in the device's node table under the VAP's own address. NULL when the node could not
	   be allocated. */
	struct ieee80211_node *bss;
	struct crv_key_slot keys[4];
};

struct ieee80211_node {
	int authorized;
	u16 associd;
	u16 status;
	/* The low 32 bits of jiffies. Take an age by unsigned subtraction, so that the wrap does no
	   harm: 5 - 0xfffffffb is 10. */
	u32 state_stamp;			/* jiffies */
	u32 assoc_stamp;			/* jiffies */
	struct ieee80211vap *vap;
	u8 macaddr[6];
	u8 ssid_len;
	u8 ssid[32];
	int amsdu_intolerant;
	u32 distance;
	u32 ack_timeout;
	char hostname[64];
	/* When this is not NULL, the driver calls on_sta_destroy before it lets the node go. */
	void *poll_sta;				/* station slot */
	/* Raised by ieee80211_find_node, lowered by ieee80211_free_node. It has to be zero again
	   before the node is removed. */
	int refs;				/* driver's own */
	struct ieee80211_node *next;		/* driver's own */
};

struct crv_scan_entry {
	char hostname[64];
	/* A two-byte element header (id, length) followed by up to 64 body bytes. */
	u8 ssid_ie[2 + 64];
	u8 *ssid;
	u8 ptp_mode;
};

/* Made of byte arrays only, so there is no padding and the 24 bytes match the 802.11 management
   header as sent. */
struct ieee80211_frame {
	u8 fc[2];
	u8 dur[2];
	u8 addr1[6];				/* receiver */
	u8 addr2[6];				/* transmitter */
	u8 addr3[6];
	u8 seq[2];
};

/* Receive status: the low byte of each word is a signal value. */
struct crv_rx_status {
	u32 rssi[2];
};

struct sk_buff {
	u8 *data;				/* Ethernet header */
	u32 len;
};

/* size is the payload length asked for at allocation; __wmi_unified_cmd_send checks the command
   length against it. */
struct wmi_buf {
	u8 *data;
	u32 size;
};
typedef struct wmi_buf *wmi_buf_t;

/* ---- accessors ------------------------------------------------------------ */

static inline void *crv_ic_poll_data(struct ieee80211com *ic) { return ic->poll_data; }
static inline void crv_ic_set_poll_data(struct ieee80211com *ic, void *p) { ic->poll_data = p; }
static inline struct wmi_unified *crv_ic_wmi(struct ieee80211com *ic) { return ic->wmi; }
static inline struct ieee80211_node_table *crv_ic_nt(struct ieee80211com *ic) { return ic->nt; }
static inline const u8 *crv_ic_macaddr(struct ieee80211com *ic) { return ic->macaddr; }
static inline const char *crv_ic_name(struct ieee80211com *ic) { return ic->name; }
/* Masks a single bit, so other debug bits have no effect: 0x21 gives 1, 0x1f gives 0. */
static inline int crv_ic_debug(struct ieee80211com *ic) { return (ic->debug & CRV_DEBUG_STA) != 0; }
static inline int crv_ic_is_ptp(struct ieee80211com *ic) { return ic->ptp != 0; }
/* Adds bits and keeps those already set; no accessor here clears one. */
static inline void crv_ic_set_flags(struct ieee80211com *ic, u32 bits) { ic->flags |= bits; }
static inline u16 crv_ic_sta_limit(struct ieee80211com *ic) { return ic->sta_limit; }
static inline u16 crv_ic_sta_reserved(struct ieee80211com *ic) { return ic->sta_reserved; }
static inline u8 crv_ic_elem_byte(struct ieee80211com *ic, int i) { return ic->elem_bytes[i & 1]; }
static inline int crv_ic_ff_rtt_active(struct ieee80211com *ic) { return ic->ff_rtt_active; }
static inline void crv_ic_set_ff_rtt(struct ieee80211com *ic, int active, u32 rtt)
{
	/* Folded to 0 or 1 before the narrowing, because a plain cast to u8 would turn 256 into 0. */
	ic->ff_rtt_active = (u8)(active != 0);
	ic->ff_rtt = rtt;
}
static inline void crv_ic_set_tid5_war(struct ieee80211com *ic, int variant, int on)
{
	/* Any other variant is ignored, unlike the key slots, where the index is masked and wraps
	   round to a valid slot. */
	if (variant == 0 || variant == 1)
		ic->tid5_rate_war[variant] = (u8)(on != 0);
}

static inline struct ieee80211com *crv_vap_ic(struct ieee80211vap *vap) { return vap->ic; }
static inline const u8 *crv_vap_macaddr(struct ieee80211vap *vap) { return vap->macaddr; }
static inline struct ieee80211_node *crv_vap_bss(struct ieee80211vap *vap) { return vap->bss; }
/* Key slot i (0 to 3): its bytes, and its length in *len. */
static inline const u8 *crv_vap_key(struct ieee80211vap *vap, int i, u32 *len)
{
	*len = vap->keys[i & 3].len;
	/* The mask keeps the index within the four slots, so 5 reads slot 1. The pointer aims into the
	   VAP and is good only as long as the VAP is. */
	return vap->keys[i & 3].key;
}

static inline int crv_node_authorized(struct ieee80211_node *ni) { return ni->authorized; }
/* The two top bits are set when 802.11 sends an association id; the mask removes them, so 0xc001
   reads as 1. */
static inline u16 crv_node_associd(struct ieee80211_node *ni) { return ni->associd & 0x3fff; }
static inline u16 crv_node_status(struct ieee80211_node *ni) { return ni->status; }
static inline u32 crv_node_state_stamp(struct ieee80211_node *ni) { return ni->state_stamp; }
static inline u32 crv_node_assoc_stamp(struct ieee80211_node *ni) { return ni->assoc_stamp; }
static inline struct ieee80211vap *crv_node_vap(struct ieee80211_node *ni) { return ni->vap; }
static inline const u8 *crv_node_macaddr(struct ieee80211_node *ni) { return ni->macaddr; }
static inline const u8 *crv_node_ssid(struct ieee80211_node *ni, u32 *len)
{
	*len = ni->ssid_len;
	/* An SSID may fill all 32 bytes and then has no terminator, so *len is the only bound. */
	return ni->ssid;
}
static inline void crv_node_set_amsdu_intolerant(struct ieee80211_node *ni) { ni->amsdu_intolerant = 1; }
static inline void crv_node_set_distance(struct ieee80211_node *ni, u32 m) { ni->distance = m; }
static inline void crv_node_set_ack_timeout(struct ieee80211_node *ni, u32 t) { ni->ack_timeout = t; }
static inline char *crv_node_hostname(struct ieee80211_node *ni) { return ni->hostname; }
static inline void *crv_node_poll_sta(struct ieee80211_node *ni) { return ni->poll_sta; }
static inline void crv_node_set_poll_sta(struct ieee80211_node *ni, void *s) { ni->poll_sta = s; }

static inline char *crv_scan_hostname(struct crv_scan_entry *se) { return se->hostname; }
static inline u8 *crv_scan_ssid_ie(struct crv_scan_entry *se) { return se->ssid_ie; }
static inline void crv_scan_set_ssid_ptr(struct crv_scan_entry *se, u8 *p) { se->ssid = p; }
static inline void crv_scan_set_ptpmode(struct crv_scan_entry *se, u8 mode) { se->ptp_mode = mode; }

static inline u8 *crv_skb_data(struct sk_buff *skb) { return skb->data; }
static inline u32 crv_skb_len(struct sk_buff *skb) { return skb->len; }

static inline u8 *wmi_buf_data(wmi_buf_t buf) { return buf->data; }

/* ---- host hooks ------------------------------------------------------------- */

struct crv_host_hooks {
	/* Slots are also known by position, counted from 0: this is slot 0, on_vap_delete slot 1,
	   assoc_req_tx_should_add_ssid slot 5. Driver and module must agree on the order, as a moved
	   member would make the driver call the wrong function. */
	int (*on_vap_create)(struct ieee80211com *ic, int role, struct ieee80211vap *vap);
	void (*on_vap_delete)(struct ieee80211vap *vap);
	void (*node_cleanup)(struct ieee80211com *ic, struct ieee80211_node *ni);
	void (*on_sta_destroy)(struct ieee80211com *ic, struct ieee80211_node *ni);
	int (*note_peer)(struct ieee80211vap *vap, const struct ieee80211_frame *wh,
			 u32 a, u32 b, const struct crv_rx_status *rs);
	int (*assoc_req_tx_should_add_ssid)(struct ieee80211vap *vap, struct ieee80211_node *ni,
					    const struct ieee80211_frame *wh);
	/* In the transmit hooks that take frm, *frm is where element bytes go in the frame body. A
	   positive result is the number of bytes added; zero or less means the frame carries no
	   element. */
	int (*on_probe_req_tx)(struct ieee80211vap *vap, struct ieee80211_node *ni,
			       const struct ieee80211_frame *wh, u8 **frm);
	int (*on_beacon_tx)(struct ieee80211vap *vap, struct ieee80211_node *ni,
			    const struct ieee80211_frame *wh, u8 **frm);
	int (*on_assoc_req_tx)(struct ieee80211vap *vap, struct ieee80211_node *ni,
			       const struct ieee80211_frame *wh, u8 **frm);
	int (*on_assoc_resp_tx)(struct ieee80211vap *vap, struct ieee80211_node *ni,
				const struct ieee80211_frame *wh, u8 **frm);
	int (*on_deauth_tx)(struct ieee80211vap *vap, u32 x, const struct ieee80211_frame *wh,
			    u8 **frm);
	int (*on_auth_tx)(struct ieee80211vap *vap, struct ieee80211_node *ni,
			  const struct ieee80211_frame *wh);
	int (*on_auth_rx)(int phase, struct ieee80211vap *vap, struct ieee80211_node *ni,
			  const struct ieee80211_frame *wh, const u8 *ie);
	/* The last argument changes with the phase: NULL in phase 0, element bytes in phase 1, a
	   struct crv_scan_entry in phase 2. A hook must look at the phase before it casts. */
	int (*on_beacon_rx)(int phase, struct ieee80211vap *vap, struct ieee80211_node *ni,
			    const struct ieee80211_frame *wh, void *ie_or_scan);
	/* Phase 1 brings the element or NULL, and phase 2 gives the verdict, where non-zero refuses
	   the station. ssid_slot is set only in phase 2, for a pointer to an SSID element. */
	int (*on_assoc_req_rx)(int phase, struct ieee80211vap *vap, u32 x,
			       const struct ieee80211_frame *wh, const u8 *ie, u8 **ssid_slot);
	int (*on_assoc_resp_rx)(int phase, struct ieee80211vap *vap, u32 x,
				const struct ieee80211_frame *wh, const u8 *ie);
	/* The three phases of one request share state_slot, which starts as NULL, so a hook can carry
	   state from one to the next. */
	int (*on_probe_req_rx)(int phase, struct ieee80211vap *vap, u32 x,
			       const struct ieee80211_frame *wh, const u8 *ie, void **state_slot);
	/* Zero accepts the frame and the driver then drops the peer; another result leaves the peer in
	   place. */
	int (*on_deauth_rx)(int phase, struct ieee80211vap *vap, u32 x,
			    const struct ieee80211_frame *wh, const u8 *body, u32 len);
	int (*on_sta_disconnect)(void *unused, struct ieee80211vap *vap, struct ieee80211_node *ni);
	int (*on_sta_connect)(void *unused, struct ieee80211vap *vap, struct ieee80211_node *ni,
			      u32 x, void *unused2, int flag);
	int (*on_sta_authorize)(void *unused, struct ieee80211vap *vap, struct ieee80211_node *ni);
	int (*on_scan)(int phase, struct ieee80211vap *vap);
	int (*is_ap_valid)(struct ieee80211vap *vap, const u8 *mac);
	int (*tx_classify)(struct ieee80211vap *vap, struct ieee80211_node *ni,
			   struct sk_buff *skb, u8 *tid);
	void (*set_dfs_backoff)(struct ieee80211com *ic, u32 value);
	int (*get_poll_flag)(struct ieee80211com *ic);
};

/* Returned by registration: the sizes of the driver's records. */
struct crv_hook_cb {
	u32 ic_size;
	u32 vap_size;
	u32 node_size;
};

/* A NULL table unregisters and also returns NULL, so NULL means failure only when a table was
   passed. */
struct crv_hook_cb *crv_hook_host_register(const struct crv_host_hooks *hooks);
void crv_kickout_node_notify(struct ieee80211vap *vap, const u8 *mac, int reason);

/* ---- WMI ------------------------------------------------------------------------ */

typedef int (*wmi_unified_event_handler)(struct ieee80211com *ic, u8 *data, u16 len);

wmi_buf_t wmi_buf_alloc(struct wmi_unified *wmi, u32 len);
/* Frees a buffer that is not sent. */
void wmi_buf_free(wmi_buf_t buf);
/* Takes over buf: it is freed on every path, so the caller must neither free it nor touch it
   afterwards. */
int __wmi_unified_cmd_send(struct wmi_unified *wmi, wmi_buf_t buf, u32 len, u32 cmd_id);
int wmi_unified_register_event_handler(struct wmi_unified *wmi, u32 event_id,
				       wmi_unified_event_handler handler);
int wmi_unified_unregister_event_handler(struct wmi_unified *wmi, u32 event_id);

/* ---- nodes ------------------------------------------------------------------------ */

struct ieee80211_node *ieee80211_find_node(struct ieee80211_node_table *nt, const u8 *mac);
void ieee80211_free_node(struct ieee80211_node *ni);
void ieee80211_indicate_node_assoc(struct ieee80211vap *vap, const u8 *mac, int flag);
/* The caller must hold the node, since hooks and other driver work can run before this returns. */
void ieee80211_kick_node(struct ieee80211_node *ni);
void ieee80211_mlme_sta_bmiss_ind(struct ieee80211vap *vap);

/* ---- allocator ----------------------------------------------------------------------- */

void *amalloc_private(int pool, size_t size, int flags);
void afree_private(int pool, void *p);

#endif
