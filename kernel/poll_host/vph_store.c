/*
 * vorn_poll_host: page pool, station entries with their lists and hashes,
 * and scan entries. Callers disable local interrupts around every list
 * operation and every use of a found entry.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/gfp.h>
#include <linux/jiffies.h>
#include <crv/crv_host.h>
#include "vph_int.h"

/* ---- page pool --------------------------------------------------------------- */

/* A slot is a head holding the 32-bit slot index in its last four bytes,
 * then the object. The head is one long: 4 bytes on the device, 8 where
 * pointers need that alignment. */
#define SLOT_HEAD	sizeof(unsigned long)

/* The free path reads this index to identify the slot, so users of an object must not write before
   its start. */
static inline u32 *slot_index(void *obj)
{
	return (u32 *)obj - 1;
}

/* No slot crosses a page boundary. With 37 slots of 108 bytes per page, slot 40 is on page 1 at
   offset 3 * 108 = 324, and its object begins SLOT_HEAD bytes later. */
static inline u8 *slot_object(struct vph_page_pool *pool, u32 n)
{
	return (u8 *)pool->pages[n / pool->per_page] + (n % pool->per_page) * pool->slot_size +
	       SLOT_HEAD;
}

/* Also takes a partly built pool: create zeroes the record first, so what was not yet allocated is
   NULL or 0 and is skipped. */
void vorn_poll_host_page_pool_destroy(struct vph_page_pool *pool)
{
	u32 i;

	if (!pool)
		return;
	if (pool->pages) {
		for (i = 0; i < pool->npages; i++)
			if (pool->pages[i])
				free_page(pool->pages[i]);
		afree_private(0, pool->pages);
	}
	if (pool->bitmap)
		afree_private(0, pool->bitmap);
	afree_private(0, pool);
}

struct vph_page_pool *vorn_poll_host_page_pool_create(u32 obj_size, u32 count, u32 flags)
{
	struct vph_page_pool *pool;
	u32 i, slot_size, per_page, npages, total, bytes;

	(void)flags;
	/* Rejecting large sizes first keeps the slot_size sum below from wrapping. */
	if (obj_size > PAGE_SIZE)
		return NULL;
	/* Rounding down drops at most SLOT_HEAD - 1 bytes, so head and object still fit and slots stay
	   aligned to the head. With a 4-byte head and obj_size 100, 110 becomes 108. */
	slot_size = (obj_size + 2 * SLOT_HEAD + 2) & ~(u32)(SLOT_HEAD - 1);
	if (slot_size > PAGE_SIZE || count == 0)
		return NULL;
	/* Rounds up to whole pages: 40 objects at 37 per page take 2 pages and give 74 slots, so more
	   objects than count may be handed out. */
	per_page = PAGE_SIZE / slot_size;
	npages = (count + per_page - 1) / per_page;
	total = npages * per_page;
	bytes = (total + 7) / 8;

	pool = amalloc_private(0, sizeof(*pool), 0);
	if (!pool)
		return NULL;
	memset(pool, 0, sizeof(*pool));
	pool->obj_size = obj_size;
	pool->slot_size = slot_size;
	pool->per_page = per_page;
	pool->total = total;
	pool->bitmap = amalloc_private(0, bytes, 0);
	pool->pages = amalloc_private(0, npages * sizeof(unsigned long), 0);
	if (!pool->bitmap || !pool->pages) {
		vorn_poll_host_page_pool_destroy(pool);
		return NULL;
	}
	/* A set bit means a free slot. Bits past total in the last byte are set too; alloc rejects
	   them. */
	memset(pool->bitmap, 0xff, bytes);
	memset(pool->pages, 0, npages * sizeof(unsigned long));
	/* Set once the array is zeroed. After an earlier failure it is still 0, so destroy does not
	   walk unset entries. */
	pool->npages = npages;
	for (i = 0; i < npages; i++) {
		pool->pages[i] = __get_free_page(GFP_ATOMIC);
		if (!pool->pages[i]) {
			vorn_poll_host_page_pool_destroy(pool);
			return NULL;
		}
	}
	for (i = 0; i < total; i++)
		*slot_index(slot_object(pool, i)) = i;
	return pool;
}

/* Hands out the lowest free slot, or NULL when none is left. The previous contents remain, so
   callers must clear it. */
void *vorn_poll_host_page_pool_alloc(struct vph_page_pool *pool)
{
	u32 byte, bit, n, bytes;

	if (!pool)
		return NULL;
	bytes = (pool->total + 7) / 8;
	for (byte = 0; byte < bytes; byte++)
		if (pool->bitmap[byte])
			break;
	if (byte == bytes)
		return NULL;
	for (bit = 0; !(pool->bitmap[byte] & (1u << bit)); bit++)
		;
	n = byte * 8 + bit;
	/* With 74 slots the last byte also covers bits 74 to 79. Once the real slots are taken the
	   search lands on 74, which is no slot. */
	if (n >= pool->total)
		return NULL;
	pool->bitmap[byte] &= (u8)~(1u << bit);
	return slot_object(pool, n);
}

void vorn_poll_host_page_pool_free(struct vph_page_pool *pool, void *obj)
{
	u32 n;

	if (!pool || !obj)
		return;
	n = *slot_index(obj);
	/* The index must be in range and lead back to this very address before the bitmap is touched;
	   an object from another pool fails one of the two tests. */
	if (n >= pool->total || (u8 *)obj != slot_object(pool, n)) {
		printk(KERN_DEBUG "vorn_poll_host: page pool free of a foreign object\n");
		return;
	}
	if (pool->bitmap[n / 8] & (1u << (n % 8))) {
		printk(KERN_DEBUG "vorn_poll_host: page pool double free of slot %u\n", n);
		return;
	}
	pool->bitmap[n / 8] |= (u8)(1u << (n % 8));
}

/* ---- station entries ------------------------------------------------------------- */

static void fill_ring(struct evm_history *h)
{
	/* Samples recorded in rows 0 and 2 are below 0x80, so 0xff marks a column that holds no sample
	   yet. */
	memset(h->ring[0], 0xff, VPH_EVM_RING);
	memset(h->ring[2], 0xff, VPH_EVM_RING);
}

/* Needs one slot from each of two pools and gives the first back if the second fails. The flags
   stay 0, which makes free_by_kind treat the entry as a full station. The caller still has to link
   it. */
struct poll_sta *vorn_poll_host_create_sta(struct poll_host_data *data, const u8 *mac)
{
	struct poll_sta *sta;
	struct summary_block *sum;
	int i;

	sta = vorn_poll_host_page_pool_alloc(data->sta_pool);
	if (!sta)
		return NULL;
	memset(sta, 0, sizeof(*sta));
	sum = vorn_poll_host_page_pool_alloc(data->summary_pool);
	if (!sum) {
		vorn_poll_host_page_pool_free(data->sta_pool, sta);
		return NULL;
	}
	memset(sum, 0, sizeof(*sum));
	sta->summary = sum;
	memcpy(sta->h.mac, mac, 6);
	sta->t_connect = sta->t_auth = (u32)jiffies;
	for (i = 0; i < 3; i++) {
		fill_ring(&sta->a.evm[i]);
		fill_ring(&sta->b.evm[i]);
		sta->evm_stamp[i] = (u32)jiffies;
	}
	return sta;
}

void vorn_poll_host_destroy_sta(struct poll_host_data *data, struct poll_sta *sta)
{
	if (!sta)
		return;
	vorn_poll_host_page_pool_free(data->summary_pool, sta->summary);
	sta->summary = NULL;
	vorn_poll_host_page_pool_free(data->sta_pool, sta);
}

struct poll_sta_lite *vorn_poll_host_create_sta_lite(struct poll_host_data *data, const u8 *mac)
{
	struct poll_sta_lite *e = amalloc_private(0, sizeof(*e), 0);

	(void)data;
	if (!e)
		return NULL;
	memset(e, 0, sizeof(*e));
	e->h.flags = STA_LITE;
	memcpy(e->h.mac, mac, 6);
	return e;
}

void vorn_poll_host_destroy_sta_lite(struct poll_host_data *data, struct poll_sta_lite *e)
{
	(void)data;
	afree_private(0, e);
}

struct poll_sta_def *vorn_poll_host_create_sta_def(struct poll_host_data *data, const u8 *mac)
{
	struct poll_sta_def *e = vorn_poll_host_page_pool_alloc(data->small_pool);

	if (!e)
		return NULL;
	memset(e, 0, sizeof(*e));
	e->h.flags = STA_DEFERRED;
	memcpy(e->h.mac, mac, 6);
	return e;
}

void vorn_poll_host_destroy_sta_def(struct poll_host_data *data, struct poll_sta_def *e)
{
	vorn_poll_host_page_pool_free(data->small_pool, e);
}

/* The casts rely on the head being the first member of each of the three entry types. */
static void free_by_kind(struct poll_host_data *data, struct poll_sta_head *e)
{
	if (e->flags & STA_LITE)
		vorn_poll_host_destroy_sta_lite(data, (struct poll_sta_lite *)e);
	else if (e->flags & STA_DEFERRED)
		vorn_poll_host_destroy_sta_def(data, (struct poll_sta_def *)e);
	else
		vorn_poll_host_destroy_sta(data, (struct poll_sta *)e);
}

struct poll_sta_head *vorn_poll_host_sta_list_find(struct poll_sta_head *head, const u8 *mac)
{
	for (; head; head = head->next)
		if (!memcmp(head->mac, mac, 6))
			return head;
	return NULL;
}

void vorn_poll_host_sta_list_add(struct poll_sta_head **head, struct poll_sta_head *e)
{
	e->next = *head;
	*head = e;
}

void vorn_poll_host_sta_list_add_tail(struct poll_sta_head **head, struct poll_sta_head *e)
{
	while (*head)
		head = &(*head)->next;
	e->next = NULL;
	*head = e;
}

/* Unlinks and frees the first match. The hash is left alone, so a hashed entry must go through
   vorn_poll_host_sta_remove or its bucket would keep a freed pointer. */
void vorn_poll_host_sta_list_remove(struct poll_host_data *data, struct poll_sta_head **head,
				    const u8 *mac)
{
	if (!head)
		return;
	for (; *head; head = &(*head)->next) {
		struct poll_sta_head *e = *head;
		if (!memcmp(e->mac, mac, 6)) {
			*head = e->next;
			free_by_kind(data, e);
			return;
		}
	}
}

void vorn_poll_host_sta_list_cleanup(struct poll_host_data *data, struct poll_sta_head **head)
{
	struct poll_sta_head *e, *n;

	if (!head)
		return;
	for (e = *head; e; e = n) {
		n = e->next;
		free_by_kind(data, e);
	}
	*head = NULL;
}

struct poll_sta_head *vorn_poll_host_sta_hash_find(struct poll_sta_head **hash, const u8 *mac)
{
	struct poll_sta_head *e;

	if (!hash)
		return NULL;
	/* The last MAC byte picks the bucket, so the array needs 256 of them. Entries in one bucket
	   can differ in the other five bytes, hence the full compare. */
	for (e = hash[mac[5]]; e; e = e->hash_next)
		if (!memcmp(e->mac, mac, 6))
			return e;
	return NULL;
}

/* Links the entry at the front of both the list and its hash chain. An existing MAC is not looked
   for; a duplicate would hide the older entry from lookups. */
void vorn_poll_host_sta_add(struct poll_sta_head **hash, struct poll_sta_head **head,
			    struct poll_sta_head *e)
{
	vorn_poll_host_sta_list_add(head, e);
	e->hash_next = hash[e->mac[5]];
	hash[e->mac[5]] = e;
}

void vorn_poll_host_sta_mark_remove(struct poll_sta_head **hash, struct poll_sta_head *head,
				    const u8 *mac)
{
	struct poll_sta_head *e = vorn_poll_host_sta_hash_find(hash, mac);

	(void)head;
	if (e)
		e->flags |= STA_REMOVE;
}

/* Unhashes first because the list removal frees the entry, whose hash_next is needed here. The
   result is 1 if the MAC was in the hash; the list is searched in either case. */
int vorn_poll_host_sta_remove(struct poll_host_data *data, struct poll_sta_head **hash,
			      struct poll_sta_head **head, const u8 *mac)
{
	struct poll_sta_head **pp;
	int hashed = 0;

	if (hash) {
		for (pp = &hash[mac[5]]; *pp; pp = &(*pp)->hash_next)
			if (!memcmp((*pp)->mac, mac, 6)) {
				*pp = (*pp)->hash_next;
				hashed = 1;
				break;
			}
	}
	vorn_poll_host_sta_list_remove(data, head, mac);
	return hashed;
}

/* ---- scan entries ------------------------------------------------------------------ */

struct poll_scan *vorn_poll_host_create_scan(const u8 *mac)
{
	struct poll_scan *e = amalloc_private(0, sizeof(*e), 0);

	if (!e)
		return NULL;
	memset(e, 0, sizeof(*e));
	memcpy(e->mac, mac, 6);
	return e;
}

struct poll_scan *vorn_poll_host_scan_list_find(struct poll_scan *head, const u8 *mac)
{
	for (; head; head = head->next)
		if (!memcmp(head->mac, mac, 6))
			return head;
	return NULL;
}

/* Unlinks the entry for mac. If there is none and the list holds VPH_SCAN_MAX or more, the tail is
   wiped and reused for mac; otherwise NULL is returned. Since additions go to the front, putting
   taken entries back leaves the least recently used one at the tail. */
struct poll_scan *vorn_poll_host_scan_list_take(struct poll_scan **head, const u8 *mac)
{
	struct poll_scan **pp, **last = NULL, *e;
	u32 n = 0;

	for (pp = head; *pp; pp = &(*pp)->next, n++) {
		e = *pp;
		if (!memcmp(e->mac, mac, 6)) {
			*pp = e->next;
			e->next = NULL;
			return e;
		}
		last = pp;
	}
	if (n < VPH_SCAN_MAX || !last)
		return NULL;
	e = *last;
	*last = NULL;
	memset(e, 0, sizeof(*e));
	memcpy(e->mac, mac, 6);
	return e;
}

void vorn_poll_host_scan_list_add(struct poll_scan **head, struct poll_scan *e)
{
	e->next = *head;
	*head = e;
}

void vorn_poll_host_scan_list_cleanup(struct poll_scan **head)
{
	struct poll_scan *e, *n;

	for (e = *head; e; e = n) {
		n = e->next;
		afree_private(0, e);
	}
	*head = NULL;
}
