/* The stand-in's use of the C library, kept apart from the kernel headers. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *kshim_host_calloc(size_t size);
void *kshim_host_page_alloc(size_t size);
void kshim_host_free(void *p);
void kshim_host_echo(const char *text);

void *kshim_host_calloc(size_t size)
{
	return calloc(1, size ? size : 1);
}

void *kshim_host_page_alloc(size_t size)
{
	size_t rounded = (size + 4095u) & ~(size_t)4095u;
	void *p = aligned_alloc(4096, rounded ? rounded : 4096);
	return p;
}

void kshim_host_free(void *p)
{
	free(p);
}

/* KSHIM_PRINTK=1 in the environment echoes printk to stderr. */
void kshim_host_echo(const char *text)
{
	static int echo = -1;
	if (echo < 0) {
		const char *e = getenv("KSHIM_PRINTK");
		echo = e && strcmp(e, "1") == 0;
	}
	if (echo)
		fputs(text, stderr);
}

/*
 * A second context (the task unloading a module) run in lock-step with the
 * caller's: exactly one of the two runs at a time. The side context gives
 * the turn back when it ends or when it waits for the caller's context.
 */
int kshim_host_side_run(void (*fn)(void));
int kshim_host_side_resume(void);
void kshim_host_side_wait(void);
int kshim_host_in_side(void);

static pthread_mutex_t kshim_side_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t kshim_side_cond = PTHREAD_COND_INITIALIZER;
static pthread_t kshim_side_thread;
static void (*kshim_side_fn)(void);
static int kshim_side_turn;	/* 1: the side context runs */
static int kshim_side_live;	/* started and not ended */
static int kshim_side_done;
static __thread int kshim_side_self;

static void *kshim_side_main(void *arg)
{
	(void)arg;
	kshim_side_self = 1;
	pthread_mutex_lock(&kshim_side_lock);
	while (!kshim_side_turn)
		pthread_cond_wait(&kshim_side_cond, &kshim_side_lock);
	pthread_mutex_unlock(&kshim_side_lock);
	kshim_side_fn();
	pthread_mutex_lock(&kshim_side_lock);
	kshim_side_done = 1;
	kshim_side_turn = 0;
	pthread_cond_broadcast(&kshim_side_cond);
	pthread_mutex_unlock(&kshim_side_lock);
	return NULL;
}

/* Gives the side context the turn until it ends (0) or waits (1). */
static int kshim_side_step(void)
{
	int done;
	pthread_mutex_lock(&kshim_side_lock);
	kshim_side_turn = 1;
	pthread_cond_broadcast(&kshim_side_cond);
	while (kshim_side_turn)
		pthread_cond_wait(&kshim_side_cond, &kshim_side_lock);
	done = kshim_side_done;
	pthread_mutex_unlock(&kshim_side_lock);
	if (done) {
		pthread_join(kshim_side_thread, NULL);
		kshim_side_live = 0;
		return 0;
	}
	return 1;
}

int kshim_host_side_run(void (*fn)(void))
{
	if (kshim_side_live || kshim_side_self)
		return -1;
	kshim_side_fn = fn;
	kshim_side_turn = 0;
	kshim_side_done = 0;
	if (pthread_create(&kshim_side_thread, NULL, kshim_side_main, NULL))
		return -1;
	kshim_side_live = 1;
	return kshim_side_step();
}

/* -1: no side context waits. */
int kshim_host_side_resume(void)
{
	if (!kshim_side_live || kshim_side_self)
		return -1;
	return kshim_side_step();
}

void kshim_host_side_wait(void)
{
	pthread_mutex_lock(&kshim_side_lock);
	kshim_side_turn = 0;
	pthread_cond_broadcast(&kshim_side_cond);
	while (!kshim_side_turn)
		pthread_cond_wait(&kshim_side_cond, &kshim_side_lock);
	pthread_mutex_unlock(&kshim_side_lock);
}

int kshim_host_in_side(void)
{
	return kshim_side_self;
}
