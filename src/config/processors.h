// The stages through which sections join the request road. A section's
// constructor (or a plug-in's load function) registers its callbacks; the
// engine runs a stage by number and acts on the result, without knowing
// which sections joined it.
#pragma once

#include <algorithm>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor stages, by the point of the request road that runs them.
enum : int {
  STAGE_REQCHECK = 0,    // before the cache lookup; 1: blocked, page sent
  STAGE_REQMOD = 1,      // request modification; 1: answered
  STAGE_RESPCHECK = 2,   // buffered response body; 1: blocked, page sent
  STAGE_RESPMOD = 3,     // buffered response body; all run
  STAGE_BUFFCHECK = 4,   // 1: the body must be buffered
  STAGE_REQHEADER = 5,   // raw request header text; all run
  STAGE_RESPHEADER = 6,  // raw response header text; all run
  STAGE_AUTH = 7,        // authentication, first rule pass; 1: answered
};

// Hook stages; each stops at the first hook returning 1.
enum : int {
  HOOK_STARTUP = 0,      // once, after the configuration is loaded
  HOOK_PRERESPMOD = 1,   // before a buffered body is processed
  HOOK_POSTRESPMOD = 2,  // after it
};

using ProcessorFn = int (*)(CONNECTION_T*, Filebuf*);
using HookFn = int (*)(void*, void*);

template <typename Fn>
struct StageEntry {
  int stage;
  Fn fn;
};

using Processor = StageEntry<ProcessorFn>;
using Hook = StageEntry<HookFn>;

// True for the processor stages that end at the first callback returning
// 1 (0, 1, 2, 4 and 7).
bool stage_stops(int stage);

// Callbacks by stage in registration order. The lists are filled on the
// main thread at start-up and only read afterwards, by any number of
// workers at once: they need no lock, and Add and Remove are for start-up
// only.
template <typename Fn>
class StageList {
 public:
  // A function is registered once, at one stage: 0 (nothing changed) when
  // fn is in the list already, at any stage.
  int Add(Fn fn, int stage) {
    if (find(fn) != list.end())
      return 0;
    list.push_back({stage, fn});
    return 1;
  }
  // Removes fn; 0 when it is not registered.
  int Remove(Fn fn) {
    auto it = find(fn);
    if (it == list.end())
      return 0;
    list.erase(it);
    return 1;
  }

  // Whether any callback is registered at the stage.
  bool has(int stage) const {
    return std::any_of(list.begin(), list.end(),
                       [stage](const StageEntry<Fn>& e) { return e.stage == stage; });
  }

  std::vector<StageEntry<Fn>> list;

 protected:
  // Calls the stage's callbacks in order; when `stops`, a result of 1 ends
  // the run. Returns the last result, 0 when none ran.
  template <typename... Args>
  int run(int stage, bool stops, Args... args) const {
    int result = 0;
    for (const StageEntry<Fn>& e : list) {
      if (e.stage != stage)
        continue;
      result = e.fn(args...);
      if (stops && result == 1)
        break;
    }
    return result;
  }

 private:
  typename std::vector<StageEntry<Fn>>::iterator find(Fn fn) {
    return std::find_if(list.begin(), list.end(),
                        [fn](const StageEntry<Fn>& e) { return e.fn == fn; });
  }
};

class Processors : public StageList<ProcessorFn> {
 public:
  int Execute(int stage, CONNECTION_T* conn, Filebuf* buf) const {
    return run(stage, stage_stops(stage), conn, buf);
  }
};

class Hooks : public StageList<HookFn> {
 public:
  // Every hook stage stops at the first hook returning 1.
  int Execute(int stage, void* a, void* b) const {
    return run(stage, true, a, b);
  }
};

extern Processors processors;
extern Hooks hooks;
