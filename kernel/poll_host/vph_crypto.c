/*
 * vorn_poll_host: AES-128 (table-driven rounds), SHA-1 and HMAC-SHA1.
 * Byte order is handled byte by byte, so both hosts give the same bytes.
 */
#include <linux/types.h>
#include <linux/string.h>
#include "vph_rec.h"
#include "vph_aes_tab.h"

/* ---- AES-128 -------------------------------------------------------------- */

#define ROTL(x, n)	(((x) << (n)) | ((x) >> (32 - (n))))
/* Byte n of a column word, counted from the low end. col_load puts state row n there, so n is also
   the row number in the rounds below. */
#define B(x, n)		(((x) >> (8 * (n))) & 0xffu)

static inline u32 col_load(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static inline void col_store(u8 *p, u32 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

/* t_fl, the last-round table of encryption, doubles as the byte substitution here. The four
   results are joined with OR, so each table entry must fit in one byte. */
static inline u32 sub_word(u32 w)
{
	return t_fl[B(w, 0)] | (t_fl[B(w, 1)] << 8) | (t_fl[B(w, 2)] << 16) |
	       (t_fl[B(w, 3)] << 24);
}

static inline u32 inv_mix(u32 w)
{
	return t_im[B(w, 0)] ^ ROTL(t_im[B(w, 1)], 8) ^ ROTL(t_im[B(w, 2)], 16) ^
	       ROTL(t_im[B(w, 3)], 24);
}

int aes_init(void)
{
	return 0;
}

int aes_encrypt_key128(const u8 *key, aes_encrypt_ctx *ctx)
{
	u32 *k = ctx->ks;
	int i;

	for (i = 0; i < 4; i++)
		k[i] = col_load(key + 4 * i);
	for (i = 4; i < 44; i++) {
		u32 t = k[i - 1];
		/* Each fourth word starts a new round key. Rotating left by 24 moves byte 1 to byte 0,
		   which is the key schedule's one-byte rotation for words loaded low byte first. i takes
		   the values 4, 8 up to 40 here, so t_rc is read at indexes 0 to 9. */
		if (i % 4 == 0)
			t = sub_word(ROTL(t, 24)) ^ t_rc[i / 4 - 1];
		k[i] = k[i - 4] ^ t;
	}
	return 0;
}

/* Equivalent inverse cipher: round keys in reverse order, the inner ones
 * passed through the inverse mix column. */
int aes_decrypt_key128(const u8 *key, aes_decrypt_ctx *ctx)
{
	aes_encrypt_ctx e;
	int r, c;

	aes_encrypt_key128(key, &e);
	for (r = 0; r <= 10; r++)
		for (c = 0; c < 4; c++) {
			/* For r = 1 this takes words 36 to 39 of the encryption schedule, so aes_rounds can
			   walk both schedules upwards. */
			u32 w = e.ks[4 * (10 - r) + c];
			ctx->ks[4 * r + c] = (r == 0 || r == 10) ? w : inv_mix(w);
		}
	memset(&e, 0, sizeof(e));
	return 0;
}

/* The rounds of both directions: t_round and t_last are the direction's
 * round and last-round tables; row n of column c comes from column
 * c + n * step (step 1 encrypting, 3 decrypting, the inverse shift). */
static void aes_rounds(const u8 *in, u8 *out, const u32 *k, const u32 *t_round,
		       const u32 *t_last, int step)
{
	/* The input is read completely into s before out is written, so in and out may be the same
	   buffer. */
	u32 s[4], t[4];
	int r, c;

	for (c = 0; c < 4; c++)
		s[c] = col_load(in + 4 * c) ^ k[c];
	for (r = 1; r < 10; r++) {
		/* t collects the new columns because the old ones in s are still needed until the loop
		   ends. With step 3, row 1 of column 0 comes from column 3 and row 3 from column (0 + 9) &
		   3 = 1. */
		for (c = 0; c < 4; c++)
			t[c] = t_round[B(s[c], 0)] ^ ROTL(t_round[B(s[(c + step) & 3], 1)], 8) ^
			       ROTL(t_round[B(s[(c + 2) & 3], 2)], 16) ^
			       ROTL(t_round[B(s[(c + 3 * step) & 3], 3)], 24) ^ k[4 * r + c];
		memcpy(s, t, sizeof(s));
	}
	for (c = 0; c < 4; c++)
		t[c] = (t_last[B(s[c], 0)] | (t_last[B(s[(c + step) & 3], 1)] << 8) |
			(t_last[B(s[(c + 2) & 3], 2)] << 16) |
			(t_last[B(s[(c + 3 * step) & 3], 3)] << 24)) ^ k[40 + c];
	for (c = 0; c < 4; c++)
		col_store(out + 4 * c, t[c]);
}

int aes_encrypt(const u8 *in, u8 *out, const aes_encrypt_ctx *ctx)
{
	aes_rounds(in, out, ctx->ks, t_fn, t_fl, 1);
	return 0;
}

int aes_decrypt(const u8 *in, u8 *out, const aes_decrypt_ctx *ctx)
{
	aes_rounds(in, out, ctx->ks, t_in, t_il, 3);
	return 0;
}

/* ---- SHA-1 ------------------------------------------------------------------ */

static void sha1_block(SHA1_CTX *ctx, const u8 *p)
{
	u32 w[80], a, b, c, d, e, t;
	int i;

	for (i = 0; i < 16; i++)
		w[i] = ((u32)p[4 * i] << 24) | ((u32)p[4 * i + 1] << 16) |
		       ((u32)p[4 * i + 2] << 8) | p[4 * i + 3];
	for (i = 16; i < 80; i++)
		w[i] = ROTL(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
	a = ctx->state[0];
	b = ctx->state[1];
	c = ctx->state[2];
	d = ctx->state[3];
	e = ctx->state[4];
	for (i = 0; i < 80; i++) {
		u32 f, k;
		if (i < 20) {
			f = (b & c) | (~b & d);
			k = 0x5a827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (i < 60) {
			f = (b & c) | (b & d) | (c & d);
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		t = ROTL(a, 5) + f + e + k + w[i];
		e = d;
		d = c;
		c = ROTL(b, 30);
		b = a;
		a = t;
	}
	ctx->state[0] += a;
	ctx->state[1] += b;
	ctx->state[2] += c;
	ctx->state[3] += d;
	ctx->state[4] += e;
}

void SHA1Init(SHA1_CTX *ctx)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->state[0] = 0x67452301;
	ctx->state[1] = 0xefcdab89;
	ctx->state[2] = 0x98badcfe;
	ctx->state[3] = 0x10325476;
	ctx->state[4] = 0xc3d2e1f0;
}

int SHA1Update(SHA1_CTX *ctx, const u8 *data, u32 len)
{
	if (!ctx || (!data && len))
		return SHA1_NULL;
	/* A context that has given its digest takes no more data. The attempt marks it corrupted, so
	   SHA1Final fails too until SHA1Init is called again. */
	if (ctx->computed) {
		ctx->corrupted = SHA1_STATE_ERROR;
		return SHA1_STATE_ERROR;
	}
	if (ctx->corrupted)
		return ctx->corrupted;
	while (len--) {
		ctx->block[ctx->used++] = *data++;
		/* The length is kept in bits, in two 32-bit halves: len_lo wraps to 0 after 2^29 bytes and
		   carries into len_hi. */
		ctx->len_lo += 8;
		if (ctx->len_lo == 0) {
			ctx->len_hi++;
			if (ctx->len_hi == 0) {
				ctx->corrupted = SHA1_TOO_LONG;
				return SHA1_TOO_LONG;
			}
		}
		/* A full block is hashed at once, so used is at most 63 between calls and SHA1Final has
		   room for its 0x80 byte. */
		if (ctx->used == 64) {
			sha1_block(ctx, ctx->block);
			ctx->used = 0;
		}
	}
	return SHA1_OK;
}

int SHA1Final(u8 digest[SHA1_DIGEST_SIZE], SHA1_CTX *ctx)
{
	int i;

	if (!ctx || !digest)
		return SHA1_NULL;
	if (ctx->corrupted)
		return ctx->corrupted;
	if (!ctx->computed) {
		u32 hi = ctx->len_hi, lo = ctx->len_lo;
		ctx->block[ctx->used++] = 0x80;
		/* The last 8 bytes of a block hold the length. A 55-byte tail gives used = 56 and still
		   fits; a 56-byte tail gives 57, so this block is filled with zeros and hashed, and the
		   length goes into another one. */
		if (ctx->used > 56) {
			while (ctx->used < 64)
				ctx->block[ctx->used++] = 0;
			sha1_block(ctx, ctx->block);
			ctx->used = 0;
		}
		while (ctx->used < 56)
			ctx->block[ctx->used++] = 0;
		for (i = 0; i < 4; i++) {
			ctx->block[56 + i] = (u8)(hi >> (24 - 8 * i));
			ctx->block[60 + i] = (u8)(lo >> (24 - 8 * i));
		}
		sha1_block(ctx, ctx->block);
		memset(ctx->block, 0, sizeof(ctx->block));
		ctx->used = 0;
		/* A second SHA1Final skips the padding and returns the same digest from state. */
		ctx->computed = 1;
	}
	for (i = 0; i < SHA1_DIGEST_SIZE; i++)
		digest[i] = (u8)(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
	return SHA1_OK;
}

/* ---- HMAC-SHA1 --------------------------------------------------------------- */

void hmac_sha1(const u8 *msg, u32 msg_len, const u8 *key, u32 key_len,
	       u8 digest[SHA1_DIGEST_SIZE])
{
	SHA1_CTX ctx;
	u8 k[64], pad[64], inner[SHA1_DIGEST_SIZE];
	int i;

	memset(k, 0, sizeof(k));
	/* Keys longer than a block are replaced by their 20-byte digest; the memset above leaves the
	   remaining 44 bytes zero, as HMAC requires. */
	if (key_len > 64) {
		SHA1Init(&ctx);
		SHA1Update(&ctx, key, key_len);
		SHA1Final(k, &ctx);
	} else if (key_len) {
		memcpy(k, key, key_len);
	}
	for (i = 0; i < 64; i++)
		pad[i] = k[i] ^ 0x36;
	SHA1Init(&ctx);
	SHA1Update(&ctx, pad, 64);
	SHA1Update(&ctx, msg, msg_len);
	SHA1Final(inner, &ctx);
	for (i = 0; i < 64; i++)
		pad[i] = k[i] ^ 0x5c;
	SHA1Init(&ctx);
	SHA1Update(&ctx, pad, 64);
	SHA1Update(&ctx, inner, SHA1_DIGEST_SIZE);
	SHA1Final(digest, &ctx);
	memset(k, 0, sizeof(k));
	memset(pad, 0, sizeof(pad));
}
