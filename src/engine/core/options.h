// The command line: the process-wide option variables, their parsing, the
// help text and the version line.
//
// main alone writes these variables, before any other thread exists; every
// other component only reads them, without locks. The activity log's own
// settings (logfile, loglevel, daemonize) live in runtime/log.h, the access
// and extended logs' paths in runtime/accesslog.h, the performance log's in
// runtime/perflog.h, the block size in runtime/filebuf.h, and the thread
// limit MAXTHREADS in engine/threads.h.
#pragma once

#include <string>

#include "runtime/accesslog.h"
#include "runtime/filebuf.h"
#include "runtime/perflog.h"

// Documents and logs.
extern char configfile[256];
extern char sectionfile[256];

// Identity, listening address and configuration sync.
extern char proxyhost[256];
extern char listenip[16];
extern int listenport;
extern char masterhost[256];
extern int masterport;
extern int slave;
extern char syncsections[256];
extern char nosyncsections[256];
extern int syncinterval;

// Plug-ins, daemon and privileges.
extern char moduledir[256];
extern char pidfile[256];
extern char username[256];
extern char group[256];

// Password cache and PAM.
extern char pamfile[256];
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;

// Threads and sockets.
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int overload_factor;
extern int SND_BUF;
extern int RCV_BUF;
// The largest single read of a socket and the chunk of every transfer loop.
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;

extern const char PRODUCT_EDITION[];  // "Corvane Edition"
extern const char PRODUCT_VERSION[];  // "KT.4.2.2"

// What main does once the options have been read.
enum class OptionsResult {
  Run,      // go on starting the proxy
  Help,     // -h: show the help, exit 0
  Version,  // -v: print the version line, exit 0
  Usage,    // a malformed -L, -M or -P: show the help, exit 1
};

// Reads argv with getopt, in order; a later occurrence of an option
// overrides an earlier one. Stops at -h, -v or a malformed value, so the
// help shows the values read before it. Unknown options are reported on
// standard error by getopt and otherwise ignored. May be called again
// (getopt starts afresh each time); options_reset restores the defaults.
OptionsResult options_parse(int argc, char** argv);
// Every option variable, those of the activity log included, back to its
// initial value.
void options_reset();

// The help text for the current option values.
std::string help_text(const char* argv0);
// Writes help_text(argv[0]) to standard error.
void show_help(char** argv);
// "Corvane Edition - VERSION - KT.4.2.2 - BUILD - YYYYMMDD", no newline.
std::string version_line();

// The date this program was built, as the number YYYYMMDD.
int get_my_release_build();
// The same from a compiler date and time text ("Aug  4 2009", "20:23:34");
// 0 when they do not parse.
int release_build_from(const char* date, const char* time);

// Overwrites every argument after the program name with zero bytes, so that
// the paths and names given do not show in the process list.
void arguments_clear(int argc, char** argv);
// The existence checks of the two documents. Writes the reason to standard
// error and returns 1 when the proxy cannot start, else 0.
int documents_check();
