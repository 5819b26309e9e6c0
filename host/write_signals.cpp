// A program told to stop in the middle of a write (a job manager's SIGTERM,
// Ctrl-C or Ctrl-\, a closed terminal) takes the half-written file with it, so that
// nothing is left beside the picture it was to replace; it then dies of the
// signal itself, so that whoever started it sees why, and a script stopped
// with Ctrl-C stops too.
#include "write_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "kx_files.h"

namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Async-signal-safe calls only: the handler may interrupt anything, the
// writer's own bookkeeping included, on any of the program's threads.
void remove_writes_and_stop(int sig) {
    file_replace_remove_pending();
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(sig, &fatal, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);   // not reached: the signal's default action ends the process
}

const char* g_program = "";

void say_fifo_wait(const char* fifo, int seconds) {
    std::fprintf(stderr, "%s: waiting up to %d s for a process to read the FIFO %s\n", g_program, seconds, fifo);
}

}  // namespace

void say_fifo_waits(const char* program) {
    g_program = program;
    file_replace_on_fifo_wait(say_fifo_wait);
}

void install_write_signal_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction stop {};
    stop.sa_handler = remove_writes_and_stop;
    // One stop at a time: a second signal waits until the first has ended
    // the process.
    sigemptyset(&stop.sa_mask);
    for (int sig : kStopSignals) sigaddset(&stop.sa_mask, sig);
    for (int sig : kStopSignals) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &stop, nullptr);
    }
}
