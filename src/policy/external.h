// External parser programs (section "external"): programs named in the
// configuration that the proxy runs on a request or a buffered response.
// A program gets the message (header blocks, then the body) on its standard
// input or in a temporary file, the request variables as its environment,
// and writes a replacement message: a request header block that replaces
// the request, or a response header block that answers the request or
// replaces the response, then the new body. Its exit status decides whether
// the replacement is taken. An authentication program runs on every
// request of a connection until a run exits with a status other than 0;
// that run's "X-username" names the user and its "X-profiles" add
// profiles, for the rest of the connection.
//
// Lock order: this section's read lock is held while its programs run;
// the general section's read lock is taken briefly inside it.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <string_view>

#include "config/section.h"
#include "runtime/strings.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;
class Item;

// The passes, as numbers whose bits select the entries that run in them.
enum : int {
  EXTERNAL_PASS_REQUEST = 1,   // stage 1
  EXTERNAL_PASS_RESPONSE = 2,  // stage 3 (and the buffering question)
  EXTERNAL_PASS_AUTH = 5,      // stage 7: request entries run here too
};

// One program entry, built from an item of subsection 0 by field index.
class External {
 public:
  enum FieldIndex : size_t {
    ENABLED = 0,
    COMMENT = 1,
    PROFILES = 2,
    COMMAND = 3,
    INPUT = 4,
    PASSES = 5,
    KIND = 6,
    HEADER_BLOCKS = 7,
  };
  // How the message reaches the program; any other value gives it none.
  enum : int {
    INPUT_STDIN = 0,
    INPUT_FILE = 1,
  };
  enum : int { KIND_AUTH = 1 };
  // Bits of the header blocks put in front of the body.
  enum : int {
    BLOCK_REQUEST = 0x1,
    BLOCK_RESPONSE = 0x2,
  };

  explicit External(const Item& item);

  bool is_auth() const { return kind == KIND_AUTH; }

  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string command;
  int input = INPUT_STDIN;
  int passes = 0;
  int kind = 0;
  int header_blocks = 0;
};

class ExternalSection : public Section {
 public:
  ExternalSection();
  // Leaves its stages: a processor must not outlive the entries it reads.
  ~ExternalSection() override;
  // Rebuilds the entry list; runs under the write lock held by the section
  // framework.
  void update() override;

  // 1 when some program would run for the connection in this pass. Takes
  // the read lock.
  int check_match(CONNECTION_T* conn, int pass) const;
  // Runs the programs of one pass in entry order, each on the message as
  // the one before left it. Holds the read lock throughout.
  void process(CONNECTION_T* conn, Filebuf* body, int pass) const;

  const int* enabled;  // global option 0
  std::list<External> external_list;

 private:
  bool active_for(const CONNECTION_T* conn) const;
  bool applies(const CONNECTION_T* conn, const External& entry, int pass) const;
  // False when the program could not be run or failed: the walk goes on
  // as if the entry were not there.
  bool run(CONNECTION_T* conn, const External& entry, Filebuf* body) const;
};

extern ExternalSection* external_section;

// The processors. Stages 7 and 1: 1 when a program answered the request
// (its response header is in CONNECTION_T::rheader, the page in the body
// buffer). Stage 3 always 1. Stage 4: 1 when a response program applies,
// so the body must be buffered.
int external_auth(CONNECTION_T* conn, Filebuf* body);
int external_reqmod(CONNECTION_T* conn, Filebuf* body);
int external_respmod(CONNECTION_T* conn, Filebuf* body);
int external_buffcheck(CONNECTION_T* conn, Filebuf* unused);

// A program still running after this long has failed and is killed.
constexpr int EXTERNAL_RUN_LIMIT = 60;  // seconds

// Runs one program and returns everything it wrote on its standard output
// (a new buffer, possibly empty, owned by the caller), its exit code in
// *status when status is given. Null when it could not be started, or when
// it failed: ended by a signal, still running after EXTERNAL_RUN_LIMIT
// seconds, or writing more than the largest body the proxy holds. `conn`
// may be null (an empty environment), `input` null (no input). mode
// External::INPUT_STDIN writes the input to the program's standard input,
// External::INPUT_FILE into a temporary file whose path is the last
// argument; any other mode gives the program no input. Its standard error
// goes to /dev/null.
Filebuf* external_exec(CONNECTION_T* conn, const char* command, Filebuf* input, int mode,
                       int* status);
// The same with the limits given: `limit_s` seconds and `output_max` bytes
// of output.
Filebuf* external_exec(CONNECTION_T* conn, const char* command, Filebuf* input, int mode,
                       int* status, int limit_s, size_t output_max);

// What a program wrote, taken apart: its header block parsed as a response
// when it begins with "HTTP/", else as a request, and where its body
// starts. `header` is null when the block does not parse.
struct ExternalOutput {
  HEADER* header = nullptr;  // owned by the caller
  bool response = false;
  size_t block_length = 0;  // the body follows at this offset
};
ExternalOutput external_output_parse(std::string_view output);

// A header block as received without its "X-username" and "X-profiles"
// lines: those names speak for the proxy to a program, and a client must
// not be able to put words in its mouth.
std::string external_block_clean(std::string_view block);

// Appends each ","-separated piece of an "X-profiles" value that the list
// does not hold yet; empty pieces are kept, nothing is trimmed.
void external_profiles_add(StringList& profiles, const std::string& value);
