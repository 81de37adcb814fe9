/*
 * Wraps a volatile int as a counter whose operations are plain C reads and writes, with no locked
 * instruction or barrier behind them.
 */
#ifndef _ASM_ATOMIC_H
#define _ASM_ATOMIC_H
typedef struct {
	volatile int counter;
} atomic_t;
#define ATOMIC_INIT(i)	{ (i) }
#define atomic_read(v)	((v)->counter)
#define atomic_set(v, i) ((v)->counter = (i))
static inline void atomic_inc(atomic_t *v) { v->counter++; }
static inline void atomic_dec(atomic_t *v) { v->counter--; }
static inline int atomic_dec_and_test(atomic_t *v) { return --v->counter == 0; }
static inline int atomic_inc_return(atomic_t *v) { return ++v->counter; }
#endif
