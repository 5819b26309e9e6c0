// The stop signals of the programs that write pictures (sparkhost,
// imgio_tool). Programs only: a plug-in or a library never installs signal
// handlers.
#pragma once

// SIGTERM, SIGINT, SIGQUIT and SIGHUP remove the temporary files of the writes under
// way, then end the program by that same signal (a shell reports 128 + the
// signal). A signal the program was started to ignore (nohup, a background
// job) stays ignored.
void install_write_signal_handlers();
