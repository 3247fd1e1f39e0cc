/*
 * Checks the Processors and Hooks callback lists: which callbacks run for a stage, in what order,
 * what ends a run early and what the run returns. The numbered callbacks funnel into one recorder,
 * which notes number and arguments and answers from a table of preset results. Call log, argument
 * slots and results are globals shared by the tests, so results_set has to come before a run whose
 * calls are inspected.
 */
#include <gtest/gtest.h>

#include <vector>

#include "config/processors.h"

namespace {

// Callbacks record their number when called and return what the case gives
// them; each number is a distinct function, as registration needs.
std::vector<int> calls;
// Indexed by callback number, not by order of calling: proc<2> and hook<2> both answer results[2].
int results[8];
// Overwritten by each call, so after a run these hold the arguments of the last callback that ran.
void* hook_args[2];

// The void pointers let both callback signatures share this recorder, since any object pointer
// converts to them. They are stored for comparison and not dereferenced.
int record(int n, void* a, void* b) {
  calls.push_back(n);
  hook_args[0] = a;
  hook_args[1] = b;
  return results[n];
}

template <int N>
int proc(CONNECTION_T* conn, Filebuf* buf) {
  return record(N, conn, buf);
}

template <int N>
int hook(void* a, void* b) {
  return record(N, a, b);
}

// Position and number agree in both tables, so the callback registered from fns[i] logs i and
// returns results[i]. A stage case can list at most four results.
const ProcessorFn procs[] = {proc<0>, proc<1>, proc<2>, proc<3>};
const HookFn hook_fns[] = {hook<0>, hook<1>, hook<2>, hook<3>};

// Callbacks without a given result answer 0, the value that stops nothing. The call log is emptied
// too, but hook_args keeps its old pointers.
void results_set(const std::vector<int>& r) {
  for (size_t i = 0; i < 8; i++)
    results[i] = i < r.size() ? r[i] : 0;
  calls.clear();
}

struct StageCase {
  int stage;
  std::vector<int> results;  // one per callback, in registration order
  // Callback numbers in the order they should have run; those after the stopping one are left out.
  std::vector<int> called;
  int result;
};

// Registers one callback per result at the case's stage, runs the stage
// and checks which callbacks ran and what it returned.
template <typename List, typename Fn>
void stage_check(const StageCase& c, const Fn* fns) {
  // A new list for each case, because a list refuses a function it already holds and the cases
  // reuse the same callbacks.
  List list;
  for (size_t i = 0; i < c.results.size(); i++)
    ASSERT_EQ(list.Add(fns[i], c.stage), 1);
  results_set(c.results);
  EXPECT_EQ(list.Execute(c.stage, nullptr, nullptr), c.result) << c.stage;
  EXPECT_EQ(calls, c.called) << c.stage;
}

}  // namespace

TEST(Processors, StageNumbers) {
  EXPECT_EQ(STAGE_REQCHECK, 0);
  EXPECT_EQ(STAGE_REQMOD, 1);
  EXPECT_EQ(STAGE_RESPCHECK, 2);
  EXPECT_EQ(STAGE_RESPMOD, 3);
  EXPECT_EQ(STAGE_BUFFCHECK, 4);
  EXPECT_EQ(STAGE_REQHEADER, 5);
  EXPECT_EQ(STAGE_RESPHEADER, 6);
  EXPECT_EQ(STAGE_AUTH, 7);
  EXPECT_EQ(HOOK_STARTUP, 0);
  EXPECT_EQ(HOOK_PRERESPMOD, 1);
  EXPECT_EQ(HOOK_POSTRESPMOD, 2);
  // Indexed by stage number: 3, 5 and 6 run all their callbacks, the other five stop at the first
  // 1.
  const bool stops[] = {true, true, true, false, true, false, false, true};
  for (int stage = 0; stage < 8; stage++)
    EXPECT_EQ(stage_stops(stage), stops[stage]) << stage;
  // Numbers outside the known stages count as run-all, which the rows for stages 8 and -1 in
  // StageSemantics confirm by execution.
  EXPECT_FALSE(stage_stops(-1));
  EXPECT_FALSE(stage_stops(8));
  EXPECT_FALSE(stage_stops(100));
}

TEST(Processors, StageSemantics) {
  // In the first row callbacks 0 and 1 return 0, callback 2 returns 1 and ends the run, so
  // callback 3 is not called and the result is 1. With no 1 at all, the result is that of the last
  // callback.
  const StageCase cases[] = {
      {STAGE_BUFFCHECK, {0, 0, 1, 0}, {0, 1, 2}, 1},
      {STAGE_BUFFCHECK, {0, 0, 0}, {0, 1, 2}, 0},
      {STAGE_RESPCHECK, {0, 1, 0}, {0, 1}, 1},
      {STAGE_REQCHECK, {1, 1}, {0}, 1},
      {STAGE_REQMOD, {0, 0, 0, 1}, {0, 1, 2, 3}, 1},
      {STAGE_AUTH, {1, 0}, {0}, 1},
      // Run-all stages: a 1 stops nothing, the last result counts.
      {STAGE_RESPMOD, {1, 0}, {0, 1}, 0},
      {STAGE_RESPMOD, {0, 1}, {0, 1}, 1},
      {STAGE_REQHEADER, {1, 1, 1}, {0, 1, 2}, 1},
      {STAGE_RESPHEADER, {1, 0, 0}, {0, 1, 2}, 0},
      {8, {1, 0}, {0, 1}, 0},
      {-1, {1, 1}, {0, 1}, 1},
      // Only 1 stops: other results go on.
      {STAGE_RESPCHECK, {2, -1, 1, 0}, {0, 1, 2}, 1},
      {STAGE_RESPCHECK, {2, -1}, {0, 1}, -1},
  };
  for (const StageCase& c : cases)
    stage_check<Processors>(c, procs);
}

TEST(Processors, OnlyTheStageRunsInRegistrationOrderWithItsArguments) {
  Processors p;
  p.Add(procs[2], STAGE_RESPMOD);
  p.Add(procs[0], STAGE_RESPCHECK);
  p.Add(procs[3], STAGE_RESPMOD);
  p.Add(procs[1], STAGE_RESPMOD);
  results_set({});
  // Addresses of unrelated globals serve as recognisable arguments; the callbacks only record
  // them, so the wrong type does no harm here.
  auto* conn = reinterpret_cast<CONNECTION_T*>(&calls);
  auto* buf = reinterpret_cast<Filebuf*>(&results);
  EXPECT_EQ(p.Execute(STAGE_RESPMOD, conn, buf), 0);
  EXPECT_EQ(calls, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(hook_args[0], conn);
  EXPECT_EQ(hook_args[1], buf);
  results_set({});
  EXPECT_EQ(p.Execute(STAGE_AUTH, conn, buf), 0);  // nothing registered
  EXPECT_TRUE(calls.empty());
}

TEST(Processors, SecondRegistrationIsRefused) {
  Processors p;
  EXPECT_EQ(p.Add(procs[0], STAGE_RESPCHECK), 1);
  // The function alone decides a refusal: another stage does not make it a new registration, and
  // the first stage stays in force.
  EXPECT_EQ(p.Add(procs[0], STAGE_BUFFCHECK), 0);
  EXPECT_EQ(p.Add(procs[0], STAGE_RESPCHECK), 0);
  ASSERT_EQ(p.list.size(), 1u);
  EXPECT_EQ(p.list[0].stage, STAGE_RESPCHECK);
  results_set({1});
  EXPECT_EQ(p.Execute(STAGE_BUFFCHECK, nullptr, nullptr), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(p.Execute(STAGE_RESPCHECK, nullptr, nullptr), 1);
  EXPECT_EQ(calls, std::vector<int>{0});
}

TEST(Processors, Remove) {
  Processors p;
  p.Add(procs[0], STAGE_REQCHECK);
  p.Add(procs[1], STAGE_REQCHECK);
  EXPECT_EQ(p.Remove(procs[0]), 1);
  EXPECT_EQ(p.Remove(procs[0]), 0);
  EXPECT_EQ(p.Remove(procs[2]), 0);
  results_set({});
  p.Execute(STAGE_REQCHECK, nullptr, nullptr);
  EXPECT_EQ(calls, std::vector<int>{1});
  // Once removed, a function may be registered again, at another stage.
  EXPECT_EQ(p.Add(procs[0], STAGE_AUTH), 1);
}

TEST(Hooks, EveryStageStopsAtTheFirstOne) {
  // Hooks have no run-all stages, so even the unknown stage 7 stops at a 1. The last row shows
  // that a 2 does not stop the run: both hooks are called and the final 0 is returned.
  const StageCase cases[] = {
      {HOOK_STARTUP, {1, 0}, {0}, 1},
      {HOOK_STARTUP, {0, 0, 0}, {0, 1, 2}, 0},
      {HOOK_PRERESPMOD, {0, 1, 1}, {0, 1}, 1},
      {HOOK_POSTRESPMOD, {0, 0, 1, 0}, {0, 1, 2}, 1},
      {7, {0, 1, 0}, {0, 1}, 1},
      {HOOK_POSTRESPMOD, {2, 0}, {0, 1}, 0},
  };
  for (const StageCase& c : cases)
    stage_check<Hooks>(c, hook_fns);
}

TEST(Hooks, RegistrationOrderRefusalAndRemove) {
  Hooks h;
  EXPECT_EQ(h.Add(hook_fns[1], HOOK_PRERESPMOD), 1);
  EXPECT_EQ(h.Add(hook_fns[0], HOOK_PRERESPMOD), 1);
  EXPECT_EQ(h.Add(hook_fns[1], HOOK_STARTUP), 0);
  EXPECT_EQ(h.Add(hook_fns[2], HOOK_STARTUP), 1);
  results_set({});
  int a = 0, b = 0;
  EXPECT_EQ(h.Execute(HOOK_PRERESPMOD, &a, &b), 0);
  EXPECT_EQ(calls, (std::vector<int>{1, 0}));
  EXPECT_EQ(hook_args[0], &a);
  EXPECT_EQ(hook_args[1], &b);
  results_set({});
  EXPECT_EQ(h.Execute(HOOK_POSTRESPMOD, nullptr, nullptr), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(h.Remove(hook_fns[1]), 1);
  EXPECT_EQ(h.Remove(hook_fns[1]), 0);
  results_set({});
  h.Execute(HOOK_PRERESPMOD, nullptr, nullptr);
  EXPECT_EQ(calls, std::vector<int>{0});
}

TEST(Processors, GlobalListsExist) {
  // The process-wide lists that sections register with at start-up.
  size_t before = processors.list.size();
  // Each Add is paired with a Remove, so the shared lists go back to their earlier size and later
  // tests in the process see no leftover callback.
  EXPECT_EQ(processors.Add(procs[3], STAGE_RESPHEADER), 1);
  EXPECT_EQ(processors.Remove(procs[3]), 1);
  EXPECT_EQ(processors.list.size(), before);
  size_t hooks_before = hooks.list.size();
  EXPECT_EQ(hooks.Add(hook_fns[3], HOOK_POSTRESPMOD), 1);
  EXPECT_EQ(hooks.Remove(hook_fns[3]), 1);
  EXPECT_EQ(hooks.list.size(), hooks_before);
}
