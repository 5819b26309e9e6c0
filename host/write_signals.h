// The stop signals of the programs that write pictures (sparkhost,
// imgio_tool). Programs only: a plug-in or a library never installs signal
// handlers.
#pragma once

// SIGTERM, SIGINT, SIGQUIT and SIGHUP remove the temporary files of the writes under
// way, then end the program by that same signal (a shell reports 128 + the
// signal). A signal the program was started to ignore (nohup, a background
// job) stays ignored.
void install_write_signal_handlers();

// A write to a pipe whose reader has gone fails (EPIPE), to be reported as
// any failed write is, with the file named, rather than end the program by
// SIGPIPE without a word. Set with the stop signals above.

// A write to a FIFO that waits for its reader says so on standard error,
// "PROGRAM: waiting up to 60 s for a process to read the FIFO NAME".
void say_fifo_waits(const char* program);
