// The kxmp layer: clock, sleeping, system figures, mutexes, condition
// blocks, semaphores, a table of detached threads, and the band executor
// that runs one function on N threads at once.
#ifndef KX_THREADS_H
#define KX_THREADS_H

#include <pthread.h>

// System description of kxmp_get_sysinfo; released by the caller with kx_free.
struct kxmp_sysinfo {
  char text[128];  // "<system> Version <release> (<machine>)"
  int uptime;      // seconds since boot, -1 when unknown
};

// The function of kxmp_exec is called with the six argument words; callers
// cast their worker to this type.
typedef void (*kxmp_exec_fn)();

// One record per exec thread.
struct kxmp_exec_record {
  int index;
  pthread_t thread;
  void* args[6];
  kxmp_exec_fn fn;
};

// Clock, sleeping and system figures.
double kxmp_getclock();
void kxmp_yield();
int kxmp_timedwait(long long ns);
int kxmp_get_raw_cpu_count();
const char* kxmp_username();
const char* kxmp_machinename();
int kxmp_get_pagesize();
const char* kxos_errormsg();
void kxmp_get_meminfo(unsigned* total_kb, unsigned* free_kb, int with_swap);
unsigned kxmp_memfree(unsigned* out);
kxmp_sysinfo* kxmp_get_sysinfo();
void kxmp_scheduler_setup(int report);
int kxmp_schedule_ndpi();
void kxmp_schedule_high();
void kxmp_schedule_normal();
void kxmp_schedule_low();
void kxmp_list_activeinfo();

// Processor count used by kxmp_exec.
int kxmp_get_nprocs();
void kxmp_set_nprocs(int n);

// Mutexes.
void* kxmp_new_mutex(int lock_now);
int kxmp_get_mutex(void* m);
int kxmp_release_mutex(void* m);
bool kxmp_test_mutex(void* m);
int kxmp_delete_mutex(void* m);

// Condition blocks.
void* kxmp_new_cond_block();
int kxmp_delete_cond_block(void* c);
int kxmp_cond_signal(void* c);
int kxmp_cond_wait(void* c, void* m);
int kxmp_cond_timedwait(void* c, void* m, int ns);

// Semaphores.
void* kxmp_new_sema(int value);
int kxmp_delete_sema(void* s);
int kxmp_post_sema(void* s);
int kxmp_wait_sema(void* s);
int kxmp_test_sema(void* s);

// Thread table (at most 32 detached threads, ids from 4096).
void kxmp_init_threads();
int kxmp_start_thread(void* (*fn)(void*), void* arg);
int kxmp_threadid();
void kxmp_leaving_thread();
void kxmp_kill_thread(int id);
void kxmp_close_threads();

// Band execution.
void kxmp_exec(kxmp_exec_fn fn, void* a1, void* a2, void* a3, void* a4, void* a5,
               void* a6);
int kxmp_id();
void kxmp_lib_mp_exec(void* owner, void (*fn)(void* arg, int first, int last), int n,
                      void* arg);
int kxmp_find_band(int first, int last, int& band_first, int& band_last);

#endif  // KX_THREADS_H
