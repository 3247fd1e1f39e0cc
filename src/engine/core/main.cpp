// The proxy daemon's entry.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <unistd.h>

#include "engine/core/daemon.h"
#include "engine/core/mainloop.h"
#include "engine/core/options.h"
#include "engine/core/threads.h"
#include "runtime/log.h"
#include "runtime/mem.h"

namespace {

// Ends the program when the command line asks for the help or the version,
// or cannot be used.
void options_answer(OptionsResult result, char** argv) {
  switch (result) {
    case OptionsResult::Run:
      return;
    case OptionsResult::Help:
      show_help(argv);
      exit(0);
    case OptionsResult::Version:
      printf("%s\n", version_line().c_str());
      exit(0);
    case OptionsResult::Usage:
      show_help(argv);
      exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  srand(static_cast<unsigned>(time(nullptr) + getpid()));

  if (argc < 2) {
    show_help(argv);
    exit(0);
  }
  options_answer(options_parse(argc, argv), argv);

  threads_init();  // from here on the main thread may log
  arguments_clear(argc, argv);
  if (documents_check() != 0)
    exit(1);

  if (daemonize)
    start_daemon();
  else
    start_foreground();
  mainloop();
}
