/* Host-hook side of the Wi-Fi driver stand-in: devices, VAPs and nodes,
 * hook registration, WMI command capture, WMI event handlers, a scripted
 * target, node calls recorded, and the driver's allocator. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <crv/crv_host.h>
#include "../fakecrv/fakecrv.h"
#include "crv_words.h"

/* Keeps the simulated driver's whole state in file-wide tables that tests fill and read back.
   Creating, removing or kicking VAPs and nodes runs the registered hooks inside the same call. A
   command passes through __wmi_unified_cmd_send, which captures it, shows it to the relay tap and
   looks for a scripted reply; deliver then hands that reply to the module's event handler before
   the send returns. Nothing here takes a lock, and fakecrv_host_reset puts everything back to its
   starting state. */
#define FAKECRV_DEVS		4
#define FAKECRV_HANDLERS	8
#define FAKECRV_CMDS		256
#define FAKECRV_SCRIPTS		16
#define FAKECRV_GUARD		16

/* A slot is free when its handler is NULL. Its event_id may then be left over, so lookups test the
   handler first. */
struct wmi_unified {
	struct ieee80211com *ic;
	u32 event_id[FAKECRV_HANDLERS];
	wmi_unified_event_handler handler[FAKECRV_HANDLERS];
};

struct ieee80211_node_table {
	struct ieee80211_node *head;
};

struct fakecrv_dev {
	struct ieee80211com ic;
	struct wmi_unified wmi;
	struct ieee80211_node_table nt;
	int used;
};

struct fakecrv_cmd {
	struct ieee80211com *ic;
	u32 cmd_id;
	u32 len;
	u8 *bytes;
};

struct fakecrv_script {
	struct ieee80211com *ic;
	u16 type;
	u32 len;
	u8 bytes[FAKECRV_SCRIPT_MAX];
	int used;
};

static struct fakecrv_dev devs[FAKECRV_DEVS];
static const struct crv_host_hooks *hooks;
static struct crv_hook_cb hook_cb_rec;
static int register_fails;
static int sizes_differ;
static struct fakecrv_cmd cmds[FAKECRV_CMDS];
static u32 ncmds;
static u32 wmi_alloc_countdown;
static int wmi_alloc_armed;
static s32 wmi_bufs_out;
static struct fakecrv_script scripts[FAKECRV_SCRIPTS];
static u32 alloc_countdown;
static int alloc_armed;
static s32 allocs_out;
static struct fakecrv_calls calls;
static void (*kick_hook)(void *arg, struct ieee80211vap *vap, struct ieee80211_node *ni);
static void *kick_hook_arg;
/* Sees every WMI command as sent (the two-radio relay, air.c). */
void (*fakecrv_cmd_tap)(struct ieee80211com *ic, const u8 *bytes, u32 len, u32 cmd_id);
void fakecrv_air_reset(void);

const struct crv_host_hooks *fakecrv_hooks_table(void)
{
	return hooks;
}

/* ---- driver allocator ------------------------------------------------------------ */

void *amalloc_private(int pool, size_t size, int flags)
{
	void *p;

	(void)pool;
	(void)flags;
	/* The countdown is the number of allocations that still succeed. Armed with 2, two calls work
	   and bring it to 0; the third and later ones return NULL until the faults are turned off. */
	if (alloc_armed) {
		if (!alloc_countdown)
			return NULL;
		alloc_countdown--;
	}
	p = kmalloc(size, GFP_ATOMIC);
	/* Only successes count, so a failed allocation does not look like a leak. */
	if (p)
		allocs_out++;
	return p;
}

void afree_private(int pool, void *p)
{
	(void)pool;
	/* NULL is accepted and leaves the count alone. */
	if (!p)
		return;
	allocs_out--;
	kfree(p);
}

void fakecrv_alloc_fail_after(uint32_t n)
{
	alloc_armed = 1;
	alloc_countdown = n;
}

void fakecrv_alloc_faults_off(void)
{
	alloc_armed = 0;
}

int32_t fakecrv_alloc_outstanding(void)
{
	return allocs_out;
}

/* ---- hooks -------------------------------------------------------------------------- */

struct crv_hook_cb *crv_hook_host_register(const struct crv_host_hooks *h)
{
	/* Only a real table can be refused; unregistering with NULL goes through even while failures
	   are switched on. */
	if (h && register_fails)
		return NULL;
	/* Only the pointer is kept, so the module's table must live until it is unregistered. */
	hooks = h;
	/* Four extra bytes imitate a driver whose device record has another layout than the module's. */
	hook_cb_rec.ic_size = sizeof(struct ieee80211com) + (sizes_differ ? 4 : 0);
	hook_cb_rec.vap_size = sizeof(struct ieee80211vap);
	hook_cb_rec.node_size = sizeof(struct ieee80211_node);
	return h ? &hook_cb_rec : NULL;
}

void fakecrv_hook_register_fails(int fails)
{
	register_fails = fails;
}

void fakecrv_sizes_differ(int differ)
{
	sizes_differ = differ;
}

int fakecrv_hooks_registered(void)
{
	return hooks != NULL;
}

/* ---- devices, VAPs, nodes ---------------------------------------------------------------- */

struct ieee80211com *fakecrv_dev_create(const char *name, const uint8_t mac[6], int ptp)
{
	int i;

	/* Takes the first unused record, or returns NULL when all four are taken. A record is released
	   only by fakecrv_host_reset. */
	for (i = 0; i < FAKECRV_DEVS; i++) {
		struct fakecrv_dev *d = &devs[i];
		if (d->used)
			continue;
		memset(d, 0, sizeof(*d));
		d->used = 1;
		/* Stops one byte short, and the memset above supplies the terminator: a 20-character name
		   keeps its first 15. */
		strncpy(d->ic.name, name, sizeof(d->ic.name) - 1);
		memcpy(d->ic.macaddr, mac, 6);
		d->ic.ptp = (u8)(ptp != 0);
		d->ic.wmi = &d->wmi;
		d->ic.nt = &d->nt;
		/* The way back to the device, for the send path, which is given only the WMI handle. */
		d->wmi.ic = &d->ic;
		return &d->ic;
	}
	return NULL;
}

static struct fakecrv_dev *dev_of(struct ieee80211com *ic)
{
	/* Works only for an ic embedded in a fakecrv_dev, that is, one returned by fakecrv_dev_create. */
	return container_of(ic, struct fakecrv_dev, ic);
}

struct ieee80211_node *fakecrv_node_add(struct ieee80211com *ic, struct ieee80211vap *vap,
					const uint8_t mac[6])
{
	struct ieee80211_node *ni = kzalloc(sizeof(*ni), GFP_KERNEL);

	if (!ni)
		return NULL;
	memcpy(ni->macaddr, mac, 6);
	ni->vap = vap;
	/* New nodes go to the head, so a lookup meets the newest first if two share an address. */
	ni->next = dev_of(ic)->nt.head;
	dev_of(ic)->nt.head = ni;
	return ni;
}

void fakecrv_node_set(struct ieee80211_node *ni, int authorized, uint16_t associd,
		      uint32_t state_stamp, uint32_t assoc_stamp)
{
	ni->authorized = authorized;
	ni->associd = associd;
	ni->state_stamp = state_stamp;
	ni->assoc_stamp = assoc_stamp;
}

uint32_t fakecrv_node_distance(struct ieee80211_node *ni) { return ni->distance; }
uint32_t fakecrv_node_ack_timeout(struct ieee80211_node *ni) { return ni->ack_timeout; }
int fakecrv_node_amsdu_intolerant(struct ieee80211_node *ni) { return ni->amsdu_intolerant; }

uint32_t fakecrv_ic_ff_rtt(struct ieee80211com *ic, int *active)
{
	*active = ic->ff_rtt_active;
	return ic->ff_rtt;
}

static void node_unlink(struct ieee80211_node_table *nt, struct ieee80211_node *ni)
{
	struct ieee80211_node **pp;

	/* pp is the link that leads to the node, so the head and a middle node are taken out by the
	   same store. A node not in the list changes nothing. */
	for (pp = &nt->head; *pp; pp = &(*pp)->next)
		if (*pp == ni) {
			*pp = ni->next;
			return;
		}
}

void fakecrv_node_remove(struct ieee80211com *ic, struct ieee80211_node *ni)
{
	/* A non-zero count means that some finder has not given the node back and would be left with a
	   pointer to freed memory. */
	if (ni->refs)
		kshim_bug(__FILE__, __LINE__, "node removed while held");
	node_unlink(&dev_of(ic)->nt, ni);
	kfree(ni);
}

struct ieee80211vap *fakecrv_vap_create(struct ieee80211com *ic, int role, const uint8_t mac[6],
					int *hook_result)
{
	struct ieee80211vap *vap = kzalloc(sizeof(*vap), GFP_KERNEL);
	int rc = -1;

	if (!vap)
		return NULL;
	vap->ic = ic;
	memcpy(vap->macaddr, mac, 6);
	/* Linked before the hook runs, so the hook can already use the VAP's own node. */
	vap->bss = fakecrv_node_add(ic, vap, mac);
	if (hooks && hooks->on_vap_create)
		rc = hooks->on_vap_create(ic, role, vap);
	/* The VAP is returned even when the hook fails; the caller tells the cases apart by this
	   result. */
	if (hook_result)
		*hook_result = rc;
	return vap;
}

void fakecrv_vap_delete(struct ieee80211vap *vap)
{
	/* Called first, while the VAP and its node can still be read. */
	if (hooks && hooks->on_vap_delete)
		hooks->on_vap_delete(vap);
	/* Only the VAP's own node goes with it. Peer nodes stay in the table and their vap pointer is
	   no longer good, so fakecrv_node_destroy works from the device alone. */
	if (vap->bss)
		fakecrv_node_remove(vap->ic, vap->bss);
	kfree(vap);
}

void fakecrv_vap_set_key(struct ieee80211vap *vap, int slot, const uint8_t *key, uint16_t len)
{
	vap->keys[slot & 3].len = len;
	memcpy(vap->keys[slot & 3].key, key, len > 32 ? 32 : len);
}

static void dev_clear(struct fakecrv_dev *d)
{
	struct ieee80211_node *ni, *n;

	/* No hooks are called, so a module gets no chance here to release station records it linked to
	   these nodes. */
	for (ni = d->nt.head; ni; ni = n) {
		n = ni->next;
		kfree(ni);
	}
	d->nt.head = NULL;
	d->used = 0;
}

int fakecrv_nodes_held(void)
{
	int i, held = 0;

	for (i = 0; i < FAKECRV_DEVS; i++) {
		struct ieee80211_node *ni;
		if (!devs[i].used)
			continue;
		/* Counts nodes, not references: a node found twice and not freed adds 1. */
		for (ni = devs[i].nt.head; ni; ni = ni->next)
			held += ni->refs != 0;
	}
	return held;
}

struct ieee80211_node *ieee80211_find_node(struct ieee80211_node_table *nt, const u8 *mac)
{
	struct ieee80211_node *ni;

	if (!nt)
		return NULL;
	for (ni = nt->head; ni; ni = ni->next)
		if (!memcmp(ni->macaddr, mac, 6)) {
			/* Each hit needs one ieee80211_free_node. A miss takes no reference and is not counted
			   in find_node. */
			ni->refs++;
			calls.find_node++;
			return ni;
		}
	return NULL;
}

void ieee80211_free_node(struct ieee80211_node *ni)
{
	/* Reports an unbalanced call and leaves the count alone, so it cannot go below zero. The
	   memory itself is freed only by fakecrv_node_remove. */
	if (!ni || ni->refs <= 0) {
		kshim_bug(__FILE__, __LINE__, "ieee80211_free_node of a node not held");
		return;
	}
	ni->refs--;
}

void ieee80211_indicate_node_assoc(struct ieee80211vap *vap, const u8 *mac, int flag)
{
	(void)vap;
	calls.indicate_assoc++;
	calls.last_flag = flag;
	/* last_mac is shared with the kick and kickout calls and holds the address of whichever came
	   last. */
	memcpy(calls.last_mac, mac, 6);
}

void ieee80211_kick_node(struct ieee80211_node *ni)
{
	if (ni->refs <= 0)
		kshim_bug(__FILE__, __LINE__, "ieee80211_kick_node of a node not held");
	calls.kick_node++;
	memcpy(calls.last_mac, ni->macaddr, 6);
	/* Runs after the kick is recorded, so the hook already sees it in fakecrv_calls. Driver calls
	   made by the hook may replace last_mac. */
	if (kick_hook)
		kick_hook(kick_hook_arg, ni->vap, ni);
}

void fakecrv_set_kick_hook(void (*hook)(void *arg, struct ieee80211vap *vap,
					struct ieee80211_node *ni), void *arg)
{
	kick_hook = hook;
	kick_hook_arg = arg;
}

void fakecrv_node_leave(struct ieee80211vap *vap, struct ieee80211_node *ni)
{
	if (!hooks || !ni)
		return;
	if (hooks->on_sta_disconnect)
		hooks->on_sta_disconnect(NULL, vap, ni);
	if (ni->poll_sta && hooks->on_sta_destroy)
		hooks->on_sta_destroy(vap->ic, ni);
}

/* The node is freed in any case; the hook only gets to see it first. */
void fakecrv_node_destroy(struct ieee80211com *ic, struct ieee80211_node *ni)
{
	if (hooks && ni->poll_sta && hooks->on_sta_destroy)
		hooks->on_sta_destroy(ic, ni);
	fakecrv_node_remove(ic, ni);
}

void *fakecrv_node_poll_sta(struct ieee80211_node *ni)
{
	return ni->poll_sta;
}

void ieee80211_mlme_sta_bmiss_ind(struct ieee80211vap *vap)
{
	(void)vap;
	calls.bmiss++;
}

void crv_kickout_node_notify(struct ieee80211vap *vap, const u8 *mac, int reason)
{
	(void)vap;
	calls.kickout_notify++;
	calls.last_reason = reason;
	memcpy(calls.last_mac, mac, 6);
}

const struct fakecrv_calls *fakecrv_calls(void)
{
	return &calls;
}

/* ---- WMI ----------------------------------------------------------------------------------- */

wmi_buf_t wmi_buf_alloc(struct wmi_unified *wmi, u32 len)
{
	wmi_buf_t b;

	(void)wmi;
	/* Separate from the countdown in amalloc_private, so a test can make command buffers fail
	   while other allocations succeed. */
	if (wmi_alloc_armed) {
		if (!wmi_alloc_countdown)
			return NULL;
		wmi_alloc_countdown--;
	}
	b = kmalloc(sizeof(*b) + len, GFP_ATOMIC);
	if (!b)
		return NULL;
	/* The payload follows the header in one block, so a single kfree releases both. It is not
	   cleared. */
	b->data = (u8 *)(b + 1);
	b->size = len;
	wmi_bufs_out++;
	return b;
}

void wmi_buf_free(wmi_buf_t buf)
{
	if (!buf)
		return;
	wmi_bufs_out--;
	kfree(buf);
}

void fakecrv_swap(u8 *p, u32 len)
{
	u32 i;

	/* The swap undoes itself, so one function serves both directions: 01 02 03 04 becomes 04 03 02
	   01. Bytes after the last whole word stay put; with len 10, bytes 8 and 9 are unchanged. */
	for (i = 0; i + 4 <= len; i += 4) {
		u8 t = p[i];
		p[i] = p[i + 3];
		p[i + 3] = t;
		t = p[i + 1];
		p[i + 1] = p[i + 2];
		p[i + 2] = t;
	}
}

static int deliver(struct ieee80211com *ic, u32 id, const u8 *bytes, u32 len);

int __wmi_unified_cmd_send(struct wmi_unified *wmi, wmi_buf_t buf, u32 len, u32 cmd_id)
{
	struct fakecrv_cmd *c;
	u8 msg[16];
	int i;

	/* Cut to the buffer size so that the copies below do not read past it. */
	if (len > buf->size) {
		kshim_bug(__FILE__, __LINE__, "WMI command longer than its buffer");
		len = buf->size;
	}
	/* When the table is full or the copy cannot be allocated, the command is not captured, but the
	   tap and the scripts still see it. */
	if (ncmds < FAKECRV_CMDS) {
		c = &cmds[ncmds];
		/* An empty command asks for one byte, so that it is captured as well. */
		c->bytes = kmalloc(len ? len : 1, GFP_ATOMIC);
		if (c->bytes) {
			memcpy(c->bytes, buf->data, len);
			c->ic = wmi->ic;
			c->cmd_id = cmd_id;
			c->len = len;
			ncmds++;
		}
	}
	if (fakecrv_cmd_tap)
		fakecrv_cmd_tap(wmi->ic, buf->data, len, cmd_id);
	/* the scripted target answers a message of a given type */
	if (len >= 8) {
		/* Turns only the first two words, in a local copy, to reach the type at bytes 5 and 6.
		   Those two trade places: type 36 is sent as 24 00 in hex and reads 00 24 after the swap. */
		memcpy(msg, buf->data, 8);
		fakecrv_swap(msg, 8);
		for (i = 0; i < FAKECRV_SCRIPTS; i++) {
			struct fakecrv_script *s = &scripts[i];
			if (s->used && s->ic == wmi->ic && s->type == fakecrv_get16(msg + 5)) {
				/* Released before delivery, because the handler may send the same type again and
				   must not meet this script twice. For two answers, script two replies; the lowest
				   slot is used first. */
				s->used = 0;
				wmi_buf_free(buf);
				/* The handler runs inside the sender's call, so a sender must have its state ready
				   for the answer before it sends. */
				deliver(wmi->ic, 0x901f, s->bytes, s->len);
				return 0;
			}
		}
	}
	wmi_buf_free(buf);
	return 0;
}

int wmi_unified_register_event_handler(struct wmi_unified *wmi, u32 event_id,
				       wmi_unified_event_handler handler)
{
	int i;

	/* All slots are checked for a duplicate before one is taken; a single pass could fill a gap
	   that lies ahead of the existing entry. */
	for (i = 0; i < FAKECRV_HANDLERS; i++)
		if (wmi->handler[i] && wmi->event_id[i] == event_id)
			return -EEXIST;
	for (i = 0; i < FAKECRV_HANDLERS; i++)
		if (!wmi->handler[i]) {
			wmi->event_id[i] = event_id;
			wmi->handler[i] = handler;
			return 0;
		}
	return -ENOMEM;
}

int wmi_unified_unregister_event_handler(struct wmi_unified *wmi, u32 event_id)
{
	int i;

	for (i = 0; i < FAKECRV_HANDLERS; i++)
		if (wmi->handler[i] && wmi->event_id[i] == event_id) {
			wmi->handler[i] = NULL;
			return 0;
		}
	kshim_bug(__FILE__, __LINE__, "WMI event handler not registered");
	return -ENOENT;
}

int fakecrv_event_handlers(struct ieee80211com *ic)
{
	int i, n = 0;

	for (i = 0; i < FAKECRV_HANDLERS; i++)
		n += dev_of(ic)->wmi.handler[i] != NULL;
	return n;
}

/* The event lies in a buffer of exactly its length followed by guard
 * bytes; a handler that writes past the event is reported. */
static int deliver(struct ieee80211com *ic, u32 id, const u8 *bytes, u32 len)
{
	struct wmi_unified *wmi = &dev_of(ic)->wmi;
	u8 *buf;
	int i, rc = FAKECRV_NO_HANDLER;
	u32 g;

	for (i = 0; i < FAKECRV_HANDLERS; i++)
		if (wmi->handler[i] && wmi->event_id[i] == id)
			break;
	if (i == FAKECRV_HANDLERS)
		return FAKECRV_NO_HANDLER;
	buf = kmalloc(len + FAKECRV_GUARD, GFP_ATOMIC);
	/* A failed copy gives the same code as a missing handler. */
	if (!buf)
		return FAKECRV_NO_HANDLER;
	memcpy(buf, bytes, len);
	memset(buf + len, 0xa5, FAKECRV_GUARD);
	rc = wmi->handler[i](ic, buf, (u16)len);
	/* A changed guard byte outranks the handler's own result, even when that was 0. */
	for (g = 0; g < FAKECRV_GUARD; g++)
		if (buf[len + g] != 0xa5)
			rc = FAKECRV_PAST_EVENT;
	kfree(buf);
	return rc;
}

int fakecrv_deliver_event(struct ieee80211com *ic, uint32_t event_id, const uint8_t *bytes,
			  uint32_t len)
{
	return deliver(ic, event_id, bytes, len);
}

int fakecrv_target_reply(struct ieee80211com *ic, uint16_t type, const uint8_t *msg,
			 uint32_t len)
{
	int i;

	if (len > FAKECRV_SCRIPT_MAX)
		return -1;
	for (i = 0; i < FAKECRV_SCRIPTS; i++)
		if (!scripts[i].used) {
			scripts[i].used = 1;
			scripts[i].ic = ic;
			scripts[i].type = type;
			/* Whole words are needed for the swap, so 10 bytes become 12 with zeroes at the end.
			   The 1024-byte limit is a multiple of four, so rounding cannot pass the end of bytes. */
			scripts[i].len = (len + 3) & ~3u;
			memset(scripts[i].bytes, 0, sizeof(scripts[i].bytes));
			memcpy(scripts[i].bytes, msg, len);
			/* the target sends its words little-endian */
			fakecrv_swap(scripts[i].bytes, scripts[i].len);
			return 0;
		}
	return -1;
}

uint32_t fakecrv_wmi_count(void)
{
	return ncmds;
}

const uint8_t *fakecrv_wmi_cmd(uint32_t i, uint32_t *len, uint32_t *cmd_id)
{
	if (i >= ncmds)
		return NULL;
	if (len)
		*len = cmds[i].len;
	if (cmd_id)
		*cmd_id = cmds[i].cmd_id;
	/* Still owned by the capture table and good until fakecrv_wmi_clear or a reset. */
	return cmds[i].bytes;
}

void fakecrv_wmi_clear(void)
{
	u32 i;

	for (i = 0; i < ncmds; i++)
		kfree(cmds[i].bytes);
	ncmds = 0;
}

void fakecrv_wmi_alloc_fail_after(uint32_t n)
{
	wmi_alloc_armed = 1;
	wmi_alloc_countdown = n;
}

void fakecrv_wmi_alloc_faults_off(void)
{
	wmi_alloc_armed = 0;
}

int32_t fakecrv_wmi_buffers_outstanding(void)
{
	return wmi_bufs_out;
}

/* ---- hook calls for tests ---------------------------------------------------------------------- */

int fakecrv_call_tx_classify(struct ieee80211vap *vap, uint8_t *frame, uint32_t len, uint8_t *tid)
{
	struct sk_buff skb;

	if (!hooks || !hooks->tx_classify)
		return -1;
	skb.data = frame;
	skb.len = len;
	/* The hook gets no node, and the sk_buff lives on this stack, so it must not be kept. */
	return hooks->tx_classify(vap, NULL, &skb, tid);
}

int fakecrv_call_get_poll_flag(struct ieee80211com *ic)
{
	return hooks && hooks->get_poll_flag ? hooks->get_poll_flag(ic) : -1;
}

int fakecrv_call_is_ap_valid(struct ieee80211vap *vap, const uint8_t mac[6])
{
	return hooks && hooks->is_ap_valid ? hooks->is_ap_valid(vap, mac) : -1;
}

int fakecrv_call_should_add_ssid(struct ieee80211vap *vap, const uint8_t receiver[6])
{
	struct ieee80211_frame wh;

	/* Only the receiver address is filled in; the other header fields are zero for the hook. */
	memset(&wh, 0, sizeof(wh));
	memcpy(wh.addr1, receiver, 6);
	return hooks && hooks->assoc_req_tx_should_add_ssid ?
		hooks->assoc_req_tx_should_add_ssid(vap, NULL, &wh) : -1;
}

void *fakecrv_ic_poll_data(struct ieee80211com *ic)
{
	return ic->poll_data;
}

uint32_t fakecrv_ic_flags(struct ieee80211com *ic)
{
	return ic->flags;
}

void fakecrv_ic_set_debug(struct ieee80211com *ic, uint8_t debug)
{
	ic->debug = debug;
}

uint8_t fakecrv_ic_tid5_war(struct ieee80211com *ic, int variant)
{
	return ic->tid5_rate_war[variant & 1];
}

/* ---- reset ---------------------------------------------------------------------------------------- */

void fakecrv_host_reset(void)
{
	int i;

	/* Nodes are freed first, because the memset below wipes the list heads that lead to them. */
	for (i = 0; i < FAKECRV_DEVS; i++)
		if (devs[i].used)
			dev_clear(&devs[i]);
	memset(devs, 0, sizeof(devs));
	hooks = NULL;
	register_fails = 0;
	sizes_differ = 0;
	fakecrv_wmi_clear();
	wmi_alloc_armed = 0;
	/* Sets the count to zero without freeing buffers still out, as is done for allocs_out below.
	   Leak checks must read both counts before the reset. */
	wmi_bufs_out = 0;
	memset(scripts, 0, sizeof(scripts));
	alloc_armed = 0;
	allocs_out = 0;
	memset(&calls, 0, sizeof(calls));
	kick_hook = NULL;
	kick_hook_arg = NULL;
	/* Also removes fakecrv_cmd_tap, which is defined in this file but cleared over there. */
	fakecrv_air_reset();
}
