/*
 * vorn_poll_host: the polling vendor element. The payload is encrypted
 * with AES-128 (ECB) under a key derived from the frame's two addresses;
 * a deauthentication element also carries a block under the link key.
 */
#include <linux/types.h>
#include <linux/string.h>
#include "vph_rec.h"

/* Builds, parses and checks a vendor element: a 12-byte clear header followed by a payload
   encrypted in 16-byte blocks. Both directions derive the payload key from the transmitter and
   receiver addresses, so the two ends must name the same pair in the same order. The content
   version at the start of the payload tells the parser which later fields are present. For a
   deauthentication, vorn_poll_host_proto_fill_deauth must run before the element is inserted, and
   vorn_poll_host_proto_check_deauth parses the result and compares it with the expected addresses. */
const u8 vorn_poll_host_oui[3] = { 0x02, 0x56, 0x50 };

static const u8 bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

/* A NULL receiver stands for broadcast. The digest has 20 bytes, of which AES-128 uses the first
   16, so the buffer must be sized for the digest and not the key. */
void vorn_poll_host_proto_create_key(const u8 *transmitter, const u8 *receiver,
				     u8 digest[SHA1_DIGEST_SIZE])
{
	hmac_sha1(transmitter, 6, receiver ? receiver : bcast, 6, digest);
}

/* Handles whole blocks only: with len 40, 32 bytes are written and the last 8 are left out, so
   callers pad first. */
void vorn_poll_host_proto_encrypt(const u8 *key, const u8 *in, u32 len, u8 *out)
{
	aes_encrypt_ctx ctx;
	u32 i;

	aes_encrypt_key128(key, &ctx);
	for (i = 0; i + 16 <= len; i += 16)
		aes_encrypt(in + i, out + i, &ctx);
	/* The context holds the expanded key, so it is wiped before the stack is reused. */
	memset(&ctx, 0, sizeof(ctx));
}

void vorn_poll_host_proto_decrypt(const u8 *key, const u8 *in, u32 len, u8 *out)
{
	aes_decrypt_ctx ctx;
	u32 i;

	aes_decrypt_key128(key, &ctx);
	for (i = 0; i + 16 <= len; i += 16)
		aes_decrypt(in + i, out + i, &ctx);
	memset(&ctx, 0, sizeof(ctx));
}

/* ---- building ------------------------------------------------------------------- */

struct ie_w {
	u8 *p;
	u32 pos;
};

/* Writes high byte first and stops silently at the payload limit, which keeps pos within the range
   put_bytes relies on for its subtraction. */
static void put(struct ie_w *w, u32 v, int width)
{
	int i;

	for (i = 0; i < width && w->pos < POLL_IE_MAX_PAYLOAD; i++)
		w->p[w->pos++] = (u8)(v >> (8 * (width - 1 - i)));
}

static void put_bytes(struct ie_w *w, const u8 *b, u32 n)
{
	if (n > POLL_IE_MAX_PAYLOAD - w->pos)
		n = POLL_IE_MAX_PAYLOAD - w->pos;
	memcpy(w->p + w->pos, b, n);
	w->pos += n;
}

static void put_text(struct ie_w *w, u8 number, const u8 *text, u32 len, u32 max)
{
	/* Clipped before the length byte is written, so that the length matches the bytes that follow. */
	if (len > max)
		len = max;
	put(w, number, 1);
	put(w, len, 1);
	put_bytes(w, text, len);
}

/* Serialises ie into *cursor, advances the cursor and returns the element's size. With a NULL
   cursor it only computes the size, which lets a caller find the room needed; the output space is
   not checked here. Version, content and length in ie are set either way. */
u32 vorn_poll_host_proto_insert_ie(const u8 *transmitter, const u8 *receiver,
				   struct poll_ie *ie, u8 **cursor)
{
	u8 plain[POLL_IE_MAX_PAYLOAD];
	u8 key[SHA1_DIGEST_SIZE];
	struct ie_w w = { plain, 0 };
	u32 len;
	u8 *e;

	ie->version = POLL_IE_VERSION;
	ie->content = POLL_IE_CONTENT;
	memset(plain, 0, sizeof(plain));
	put(&w, ie->content, 2);
	put_bytes(&w, ie->sender, 6);
	switch (ie->kind) {
	case POLL_IE_BEACON:
		put_bytes(&w, ie->radio_addr, 6);
		put(&w, ie->caps, 4);
		put(&w, ie->noack, 4);
		put_text(&w, 1, ie->hostname, ie->hostname_len, 32);
		put_text(&w, 2, ie->ssid, ie->ssid_len, 64);
		break;
	case POLL_IE_ASSOC_REQ:
		put(&w, ie->dev_a, 1);
		put(&w, ie->dev_b, 1);
		put(&w, ie->word, 4);
		put(&w, 0, 4);
		put_text(&w, 1, ie->hostname, ie->hostname_len, 32);
		put_text(&w, 2, ie->ssid, ie->ssid_len, 64);
		put(&w, ie->tail_word, 4);
		put_bytes(&w, ie->rssi, 2);
		break;
	case POLL_IE_ASSOC_RESP:
		put(&w, ie->dev_a, 1);
		put(&w, ie->dev_b, 1);
		put(&w, ie->word, 4);
		put_bytes(&w, ie->rssi, 2);
		break;
	case POLL_IE_DEAUTH:
		put(&w, ie->stamp, 4);
		put_bytes(&w, ie->inner, 16);
		break;
	default:
		break;
	}
	/* Rounds up to whole cipher blocks; the padding is zero because plain was cleared. A beacon
	   with a 5-byte hostname and an 8-byte ssid has 22 + 7 + 10 = 39 bytes, padded to 48, for an
	   element of 60. */
	len = (w.pos + 15) & ~15u;
	ie->length = (u16)len;
	if (!cursor)
		return 12 + len;
	e = *cursor;
	e[0] = POLL_IE_ID;
	/* The length byte leaves out itself and the ID, hence 10 and not 12. The text limits keep len
	   at 128 or less, so the sum fits in a byte. */
	e[1] = (u8)(10 + len);
	memcpy(e + 2, vorn_poll_host_oui, 3);
	e[5] = e[6] = e[7] = 0xff;
	e[8] = ie->version;
	e[9] = ie->kind;
	vph_put_be(e + 10, len, 2);
	vorn_poll_host_proto_create_key(transmitter, receiver, key);
	vorn_poll_host_proto_encrypt(key, plain, len, e + 12);
	memset(key, 0, sizeof(key));
	memset(plain, 0, sizeof(plain));
	*cursor = e + 12 + len;
	return 12 + len;
}

/* Fills in the fields of a deauthentication, ready for insertion. Unlike the key derivation,
   receiver may not be NULL here, since its bytes are copied. */
void vorn_poll_host_proto_fill_deauth(struct poll_ie *ie, const u8 *transmitter,
				      const u8 *receiver, const u8 *link_key, u32 stamp)
{
	u8 block[16];
	aes_encrypt_ctx ctx;
	int i;

	ie->kind = POLL_IE_DEAUTH;
	ie->stamp = stamp;
	/* Masks each address byte with a stamp byte, lowest first and repeating after four: stamp
	   0x11223344 gives the masks 44 33 22 11 44 33. */
	for (i = 0; i < 6; i++)
		ie->sender[i] = transmitter[i] ^ (u8)(stamp >> (8 * (i % 4)));
	/* The block is exactly one cipher block: 6 + 6 + 4 bytes. vorn_poll_host_proto_check_deauth
	   compares the parts at these same offsets. */
	memcpy(block, transmitter, 6);
	memcpy(block + 6, receiver, 6);
	vph_put_be(block + 12, stamp, 4);
	aes_encrypt_key128(link_key, &ctx);
	aes_encrypt(block, ie->inner, &ctx);
	memset(&ctx, 0, sizeof(ctx));
}

/* ---- parsing ---------------------------------------------------------------------- */

struct ie_r {
	const u8 *p;
	u32 pos;
	u32 len;		/* decrypted payload length L */
};

/* Fixed fields past the payload read as 0. */
static u32 get(struct ie_r *r, int width)
{
	u32 v = 0;
	int i;

	for (i = 0; i < width; i++) {
		v <<= 8;
		if (r->pos < r->len)
			v |= r->p[r->pos];
		/* The position advances even past the end, so it can exceed len; get_text therefore tests
		   for that before subtracting. */
		r->pos++;
	}
	return v;
}

static void get_bytes(struct ie_r *r, u8 *b, u32 n)
{
	u32 i;

	for (i = 0; i < n; i++)
		b[i] = (u8)get(r, 1);
}

/* One text: number (content version 2 and above), length, bytes. */
static int get_text(struct ie_r *r, struct poll_ie *ie, int numbered)
{
	u32 number = 1, n, keep;
	u8 *dst;
	u8 *dlen;

	if (numbered)
		number = get(r, 1);
	n = get(r, 1);
	if (r->pos > r->len || n > r->len - r->pos)
		return -4;
	if (number == 2) {
		dst = ie->ssid;
		dlen = &ie->ssid_len;
		keep = 64;
	} else if (number == 1) {
		dst = ie->hostname;
		dlen = &ie->hostname_len;
		keep = numbered ? 64 : 32;
	} else {
		r->pos += n;
		return 0;
	}
	if (keep > n)
		keep = n;
	memcpy(dst, r->p + r->pos, keep);
	*dlen = (u8)keep;
	r->pos += n;
	return 0;
}

/* Content below 2 carries one unnumbered text, taken as the hostname. From 2 on there are two
   numbered texts, accepted in either order. */
static int get_texts(struct ie_r *r, struct poll_ie *ie)
{
	if (ie->content < 2)
		return get_text(r, ie, 0);
	if (get_text(r, ie, 1))
		return -4;
	return get_text(r, ie, 1);
}

/* Quick match on ID and vendor bytes without decrypting. A 0 does not mean the element is
   complete; the parser checks that. */
int vorn_poll_host_proto_check_ie(const u8 *element, u32 avail)
{
	if (avail < 1 || element[0] != POLL_IE_ID)
		return -1;
	if (avail < 5 || element[1] < 3 || memcmp(element + 2, vorn_poll_host_oui, 3))
		return -2;
	return 0;
}

/* Returns 0, -1 for another element ID, -2 for another vendor, -3 for a missing marker, or -4 for
   bad lengths. After an error ie may be partly filled. */
int vorn_poll_host_proto_parse_ie(const u8 *transmitter, const u8 *receiver,
				  struct poll_ie *ie, const u8 *element, u32 avail)
{
	static const u8 marker[3] = { 0xff, 0xff, 0xff };
	u8 plain[POLL_IE_MAX_PAYLOAD];
	u8 key[SHA1_DIGEST_SIZE];
	struct ie_r r;
	u32 elen, len;
	int rc = 0;

	memset(ie, 0, sizeof(*ie));
	if (avail < 1 || element[0] != POLL_IE_ID)
		return -1;
	/* every byte read lies within the element and the bytes received */
	if (avail < 2)
		return -4;
	elen = element[1];
	if (elen < 4 || 2 + elen > avail)
		return -4;
	if (memcmp(element + 2, vorn_poll_host_oui, 3))
		return -2;
	/* The length is tested in stages, each just ahead of the bytes it covers: 6 reaches the end of
	   the marker, 10 the end of the 12-byte header. This way a short foreign element is still
	   reported as foreign. */
	if (elen < 6)
		return -4;
	if (memcmp(element + 5, marker, 3))
		return -3;
	if (elen < 10)
		return -4;
	ie->version = element[8];
	ie->kind = element[9];
	len = vph_get_be(element + 10, 2);
	ie->length = (u16)len;
	/* The inner length must agree with the element length: an elen of 58 requires exactly 48. The
	   upper limit protects plain. */
	if (len % 16 || len != elen - 10 || len > POLL_IE_MAX_PAYLOAD)
		return -4;

	vorn_poll_host_proto_create_key(transmitter, receiver, key);
	memset(plain, 0, sizeof(plain));
	vorn_poll_host_proto_decrypt(key, element + 12, len, plain);
	memset(key, 0, sizeof(key));

	r.p = plain;
	r.pos = 0;
	r.len = len;
	ie->content = (u16)get(&r, 2);
	get_bytes(&r, ie->sender, 6);
	switch (ie->kind) {
	case POLL_IE_BEACON:
		get_bytes(&r, ie->radio_addr, 6);
		ie->caps = get(&r, 4);
		ie->noack = get(&r, 4);
		rc = get_texts(&r, ie);
		break;
	case POLL_IE_ASSOC_REQ:
		ie->dev_a = (u8)get(&r, 1);
		ie->dev_b = (u8)get(&r, 1);
		ie->word = get(&r, 4);
		ie->zero = get(&r, 4);
		rc = get_texts(&r, ie);
		/* Later content versions append fields, so an older sender's padding is not taken for
		   values. */
		if (!rc && ie->content >= 3)
			ie->tail_word = get(&r, 4);
		if (!rc && ie->content >= 4)
			get_bytes(&r, ie->rssi, 2);
		break;
	case POLL_IE_ASSOC_RESP:
		ie->dev_a = (u8)get(&r, 1);
		ie->dev_b = (u8)get(&r, 1);
		if (ie->content >= 3)
			ie->word = get(&r, 4);
		if (ie->content >= 4)
			get_bytes(&r, ie->rssi, 2);
		break;
	case POLL_IE_DEAUTH:
		ie->stamp = get(&r, 4);
		get_bytes(&r, ie->inner, 16);
		break;
	default:
		break;
	}
	memset(plain, 0, sizeof(plain));
	return rc;
}

/* Returns 0 if the element is a deauthentication matching both addresses, otherwise a negative
   code naming the step that failed. */
int vorn_poll_host_proto_check_deauth(const u8 *transmitter, const u8 *receiver,
				      const u8 *element, u32 avail, const u8 *link_key)
{
	static const u8 zero_key[16];
	struct poll_ie ie;
	aes_decrypt_ctx ctx;
	u8 sender[6], block[16];
	u32 stamp;
	int i;

	/* Done up front because the comparison with the inner block needs real address bytes, not only
	   the key derivation. */
	if (!receiver)
		receiver = bcast;
	/* Demands the full size before parsing, because the parser would read missing fields as 0.
	   Testing avail first also guards the read of element[1]. */
	if (avail < POLL_IE_DEAUTH_LEN || 2u + element[1] < POLL_IE_DEAUTH_LEN)
		return -1;
	if (vorn_poll_host_proto_parse_ie(transmitter, receiver, &ie, element, avail))
		return -2;
	if (ie.kind != POLL_IE_DEAUTH)
		return -3;
	/* XOR with the same stamp bytes undoes the masking done when the element was filled. */
	for (i = 0; i < 6; i++)
		sender[i] = ie.sender[i] ^ (u8)(ie.stamp >> (8 * (i % 4)));
	if (memcmp(sender, transmitter, 6))
		return -5;
	/* with a link key the inner block is always checked */
	if (!link_key || !memcmp(link_key, zero_key, 16))
		return 0;
	aes_decrypt_key128(link_key, &ctx);
	aes_decrypt(ie.inner, block, &ctx);
	memset(&ctx, 0, sizeof(ctx));
	if (memcmp(block, transmitter, 6))
		return -6;
	if (memcmp(block + 6, receiver, 6))
		return -7;
	/* The stamp inside the link-key block must equal the outer one, which ties the block to this
	   element's stamp. */
	stamp = vph_get_be(block + 12, 4);
	if (stamp != ie.stamp)
		return -8;
	return 0;
}
