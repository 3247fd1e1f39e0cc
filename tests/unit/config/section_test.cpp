/*
 * Tests configuration sections: their declared options and subsections, the registry by name,
 * entry ids and lookup, and locking. A small hand-made section supplies known options and three
 * subsections. Entries are copied from a subsection's template and found again through ids that
 * stay unique across sections and threads. The lock tests cover both modes, one in which every
 * lock call takes the mutex and one in which readers share a read-write lock, and then check
 * condition waits and reads made during writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "config/section.h"

namespace {

// A section declared by hand, so these tests need no definition document.
class HandSection : public Section {
 public:
  // declaration() has to be static: it runs to build the base class argument, before the object
  // itself exists.
  HandSection(const std::string& name, int mode)
      : Section(name, mode, declaration(name)) {}
  void update() override { updates++; }

  // The two subsections allow and deny share one rule template. The third differs from the first
  // by a capital letter alone, is disabled and has an empty template, which serves the tests on
  // case and on entries without fields.
  static SectionDeclaration declaration(const std::string& name) {
    SectionDeclaration d;
    d.comment = "Hand-made " + name;
    d.desc = "A section for the tests";
    d.globals.emplace_back(true, "level", "Level", "", "7", Field::INT, false);
    // The size suffix is resolved on loading: "5g" becomes 5 << 30, which is 5368709120, in uvalue
    // rather than in value.
    d.globals.emplace_back(true, "limit", "Limit", "", "5g", Field::FILE_SIZE,
                           false);
    d.globals.emplace_back(true, "host", "Host", "", "kestrune.invalid",
                           Field::STRING, false);
    FieldVector rule;
    rule.emplace_back(true, "enabled", "Enabled", "", "true", Field::BOOL,
                      false);
    rule.emplace_back(true, "comment", "Comment", "", "", Field::STRING,
                      false);
    d.subsections.emplace_back(true, name, "allow", "Allow", "", rule);
    d.subsections.emplace_back(true, name, "deny", "Deny", "", rule);
    d.subsections.emplace_back(false, name, "Allow", "Other", "",
                               FieldVector());
    return d;
  }

  int updates = 0;
};

// Adds n entries to the named subsection; returns their ids.
std::vector<int> add_entries(Section& s, const std::string& sub, int n) {
  // The subsection has to exist, since the pointer is used unchecked.
  Subsection* target = s.subsection_get(sub);
  std::vector<int> ids;
  for (int i = 0; i < n; i++) {
    target->items.push_back(Item(*target, nullptr));
    // The id is read from the stored entry, because push_back makes a copy and the copy has its
    // own id. The temporary uses up an id as well, so the returned ids need not be consecutive.
    ids.push_back(target->items.back().id_get());
  }
  return ids;
}

}  // namespace

TEST(Section, DeclarationAndGetters) {
  HandSection s("test-decl", Section::RWLOCK_MODE);
  EXPECT_EQ(s.name_get(), "test-decl");
  EXPECT_EQ(s.comment_get(), "Hand-made test-decl");
  ASSERT_EQ(s.globals.size(), 3u);
  EXPECT_EQ(s.globals[0].value, 7);
  EXPECT_EQ(s.globals[1].uvalue, uint64_t{5} << 30);
  EXPECT_EQ(s.globals[2].text, "kestrune.invalid");
  ASSERT_EQ(s.subsections.size(), 3u);
  EXPECT_EQ(s.subsections[1].name, "deny");
  EXPECT_EQ(s.subsections[1].section, "test-decl");
  EXPECT_FALSE(s.subsections[2].enabled);
}

TEST(Section, RegistryKeepsTheLaterSectionOfANameInByteOrder) {
  std::vector<std::string> names = {"test-reg-cache", "test-reg-Zeta",
                                    "test-reg-access", "test-reg-Alpha"};
  std::vector<std::unique_ptr<HandSection>> sections;
  for (const std::string& n : names)
    sections.push_back(std::make_unique<HandSection>(n, 0));
  // A second section under a name already taken: it replaces the first one in the map while both
  // objects are alive.
  auto later = std::make_unique<HandSection>("test-reg-cache", 0);
  EXPECT_EQ(Section::map.at("test-reg-cache"), later.get());

  std::vector<std::string> walked;
  // The map is shared by the whole process, so the walk keeps only names starting with this test's
  // prefix.
  for (const auto& entry : Section::map)
    if (entry.first.rfind("test-reg-", 0) == 0)
      walked.push_back(entry.first);
  // Byte order puts capitals before small letters: Zeta comes before access because Z is 90 and a
  // is 97.
  EXPECT_EQ(walked, (std::vector<std::string>{"test-reg-Alpha", "test-reg-Zeta",
                                              "test-reg-access",
                                              "test-reg-cache"}));

  // The earlier section of the name going away leaves the later one.
  sections[0].reset();
  EXPECT_EQ(Section::map.at("test-reg-cache"), later.get());
  // Once the later section goes, the name is gone from the map; the earlier one had not been
  // waiting behind it.
  later.reset();
  EXPECT_EQ(Section::map.count("test-reg-cache"), 0u);
  EXPECT_EQ(Section::map.count("no-such-section"), 0u);
}

TEST(Section, SubsectionGetIsCaseSensitive) {
  HandSection s("test-sub", 0);
  EXPECT_EQ(s.subsection_get("allow"), &s.subsections[0]);
  // Allow and allow are two different subsections, while DENY matches neither, so names are
  // compared exactly.
  EXPECT_EQ(s.subsection_get("Allow"), &s.subsections[2]);
  EXPECT_EQ(s.subsection_get("DENY"), nullptr);
  EXPECT_EQ(s.subsection_get(""), nullptr);
}

TEST(Section, EntriesCopyTheTemplateAndTakeNewIds) {
  HandSection s("test-items", 0);
  Subsection& allow = s.subsections[0];
  Item first(allow, nullptr);
  Item second(allow, nullptr);
  // Holds because nothing else creates an entry between the two constructions.
  EXPECT_EQ(second.id_get(), first.id_get() + 1);
  EXPECT_EQ(first.section, "test-items");
  EXPECT_EQ(first.subsection, "allow");
  ASSERT_EQ(first.fields.size(), 2u);
  EXPECT_EQ(first.fields[0].value, 1);

  int before = first.id_get();
  Item copy(first);
  // Copying numbers the copy and leaves the source's id alone, so an id held elsewhere still names
  // the same entry.
  EXPECT_EQ(first.id_get(), before);
  EXPECT_GT(copy.id_get(), second.id_get());
  EXPECT_EQ(copy.fields[0].name, "enabled");

  // Stored entries are copies: the stored one has an id of its own.
  allow.items.push_back(first);
  EXPECT_NE(allow.items.back().id_get(), first.id_get());

  Item empty(s.subsections[2], nullptr);
  EXPECT_TRUE(empty.fields.empty());
}

TEST(Section, ItemGetFindsOnlyItsOwnEntries) {
  HandSection s("test-find", 0);
  HandSection other("test-find-other", 0);
  std::vector<int> allow = add_entries(s, "allow", 3);
  std::vector<int> deny = add_entries(s, "deny", 2);
  // A valid id belonging to another section. Ids are unique across sections, so looking it up here
  // has to fail instead of finding a neighbour.
  std::vector<int> foreign = add_entries(other, "allow", 1);

  for (int id : allow) {
    ASSERT_NE(s.item_get(id), nullptr);
    EXPECT_EQ(s.item_get(id)->id_get(), id);
    EXPECT_EQ(s.item_iterator_get(id).subsection, &s.subsections[0]);
  }
  // A position carries both the subsection and the iterator, which is what a caller needs to erase
  // the entry. When nothing is found its subsection is null, and the iterator should not be used.
  ItemPosition d = s.item_iterator_get(deny[1]);
  EXPECT_EQ(d.subsection, &s.subsections[1]);
  EXPECT_EQ(d.item->id_get(), deny[1]);
  EXPECT_EQ(s.item_get(foreign[0]), nullptr);
  EXPECT_EQ(s.item_get(-1), nullptr);
  EXPECT_EQ(s.item_get(deny[1] + 1000000), nullptr);
  EXPECT_EQ(s.item_iterator_get(-1).subsection, nullptr);
}

TEST(Section, ErasingAnEntryLeavesTheOthersInPlace) {
  HandSection s("test-stable", 0);
  std::vector<int> ids = add_entries(s, "allow", 4);
  // The raw pointer is kept across an erase and an insertion at the front. Code holding entry
  // pointers depends on the container leaving the other entries where they are.
  Item* last = s.item_get(ids[3]);
  ItemPosition second = s.item_iterator_get(ids[1]);
  second.subsection->items.erase(second.item);
  EXPECT_EQ(s.item_get(ids[1]), nullptr);
  EXPECT_EQ(s.item_get(ids[3]), last);  // same entry, same address, same id
  EXPECT_EQ(last->id_get(), ids[3]);
  s.subsection_get("allow")->items.push_front(Item(s.subsections[0], nullptr));
  EXPECT_EQ(s.item_get(ids[3]), last);
}

TEST(Section, IdsAreUniqueAcrossThreads) {
  HandSection s("test-ids", 0);
  const Subsection& allow = s.subsections[0];
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // Sized before the threads start, so each thread appends to its own inner vector and the test
  // needs no lock; only the id counter is shared.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        seen[t].push_back(Item(allow, nullptr).id_get());
    });
  for (std::thread& t : threads)
    t.join();
  // A set drops repeats, so one id given out twice would leave fewer than 4 * 2000 = 8000
  // elements.
  std::set<int> unique;
  for (const auto& ids : seen)
    unique.insert(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), size_t{kThreads * kEach});
}

// ---------------------------------------------------------------------------
// Locks

TEST(SectionLock, MutexModeLocksTheMutexForEveryKind) {
  HandSection s("test-mutex", Section::MUTEX_MODE);
  for (int kind = 0; kind < 3; kind++) {
    if (kind == 0)
      s.read_lock();
    else if (kind == 1)
      s.write_lock();
    else
      s.mutex_lock();
    // The mutex is not recursive: even the thread holding it gets EBUSY from a try, which shows
    // that it is locked.
    EXPECT_EQ(pthread_mutex_trylock(&s.mutex), EBUSY) << kind;
    // Success means the read-write lock was left alone in this mode. The try really takes the
    // lock, so it is released on the next line.
    EXPECT_EQ(s.rwlock.try_write_lock(), 0) << kind;
    s.rwlock.unlock();
    s.unlock();
    ASSERT_EQ(pthread_mutex_trylock(&s.mutex), 0) << kind;
    pthread_mutex_unlock(&s.mutex);
  }
}

namespace {

// Tries the lock from another thread, releasing it when taken; returns the
// result of the try.
int try_from_other_thread(RwLock& lock, bool write) {
  // A value no try returns, so a thread that failed to set it would not pass for success.
  int rc = -1;
  // A second thread is needed because a try by the current holder would not show how others are
  // treated. The join comes before rc is read, so there is no race on it.
  std::thread([&] {
    rc = write ? lock.try_write_lock() : lock.try_read_lock();
    if (rc == 0)
      lock.unlock();
  }).join();
  return rc;
}

}  // namespace

TEST(SectionLock, RwlockModeSharesReadsAndExcludesWrites) {
  HandSection s("test-rwlock", Section::RWLOCK_MODE);
  {
    SectionReadGuard guard(s);
    EXPECT_EQ(try_from_other_thread(s.rwlock, false), 0);
    EXPECT_EQ(try_from_other_thread(s.rwlock, true), EBUSY);
    EXPECT_EQ(pthread_mutex_trylock(&s.mutex), 0);  // the mutex plays no part
    pthread_mutex_unlock(&s.mutex);
    // A getter under a check nests.
    EXPECT_EQ(s.name_get(), "test-rwlock");
    // The getter took and released a read lock of its own; the guard's outer one has to be still
    // in place afterwards.
    EXPECT_EQ(try_from_other_thread(s.rwlock, true), EBUSY);
  }
  {
    SectionWriteGuard guard(s);
    EXPECT_EQ(try_from_other_thread(s.rwlock, false), EBUSY);
  }
  EXPECT_EQ(try_from_other_thread(s.rwlock, true), 0);
}

TEST(SectionLock, CondTimedwaitReturnsWithTheMutexHeld) {
  HandSection s("test-cond", Section::MUTEX_MODE);
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  // A deadline at the epoch has long passed, so the wait ends with a timeout straight away.
  timespec past = {0, 0};
  SectionMutexGuard guard(s);
  EXPECT_EQ(s.cond_timedwait(&cond, &past), ETIMEDOUT);
  // A timed-out wait takes the mutex again before returning, so the guard has something to release
  // at the end of the scope.
  EXPECT_EQ(pthread_mutex_trylock(&s.mutex), EBUSY);
  pthread_cond_destroy(&cond);
}

TEST(SectionLock, CondWaitWakesOnSignal) {
  HandSection s("test-cond-signal", Section::MUTEX_MODE);
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool ready = false;
  std::thread signaller([&] {
    SectionMutexGuard guard(s);
    ready = true;
    pthread_cond_signal(&cond);
  });
  {
    SectionMutexGuard guard(s);
    // The loop covers a signal sent before the wait began, when ready is already true, and wakeups
    // without a signal. The flag is read and written under the mutex.
    while (!ready)
      s.cond_wait(&cond);
  }
  // Joined before the condition is destroyed, as the other thread may still be inside the signal
  // call.
  signaller.join();
  EXPECT_TRUE(ready);
  pthread_cond_destroy(&cond);
}

// Covers the int, 64-bit, long and unsigned reads in each mode. A lock left behind by one of them
// would get in the way of the write guard at the end.
TEST(SectionLock, AtomicReadInBothModes) {
  for (int mode : {Section::RWLOCK_MODE, Section::MUTEX_MODE}) {
    HandSection s("test-atomic", mode);
    const int* level = &s.globals[0].value;
    const uint64_t* limit = &s.globals[1].uvalue;
    EXPECT_EQ(s.atomic_read(level), 7);
    EXPECT_EQ(s.atomic_read(limit), uint64_t{5} << 30);
    long l = -3;
    unsigned u = 9;
    EXPECT_EQ(s.atomic_read(&l), -3);
    EXPECT_EQ(s.atomic_read(&u), 9u);
    // Each read released its lock.
    SectionWriteGuard guard(s);
  }
}

TEST(SectionLock, AtomicReadSeesOnlyCompletedWrites) {
  HandSection s("test-atomic-writes", Section::RWLOCK_MODE);
  // A writer keeps two options equal under the write lock; a reader
  // holding the read lock must never see them differ.
  s.globals[0].value2 = s.globals[0].value;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; i++) {
      // Taken anew for each step, so the reader gets its turn between two writes. Both assignments
      // fall under one hold of the lock.
      SectionWriteGuard guard(s);
      s.globals[0].value = i;
      s.globals[0].value2 = i;
    }
  });
  int torn = 0;
  for (int i = 0; i < 20000; i++) {
    SectionReadGuard guard(s);
    torn += s.globals[0].value != s.globals[0].value2;
  }
  EXPECT_EQ(torn, 0);
  stop = true;
  writer.join();
  // The writer has been joined, so value2 can be read without a lock.
  EXPECT_EQ(s.atomic_read(&s.globals[0].value), s.globals[0].value2);
}

TEST(SectionLockDeathTest, MutexOperationsInRwlockModeAreFatal) {
  HandSection s("test-death", Section::RWLOCK_MODE);
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  timespec deadline = {0, 0};
  // Each call runs in a child process, because a fatal error ends the program; the parent checks
  // the exit status and goes on to the next.
  EXPECT_EXIT(s.mutex_lock(), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(s.cond_wait(&cond), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(s.cond_timedwait(&cond, &deadline), testing::ExitedWithCode(1),
              "");
}

TEST(InterfaceError, FormatsItsText) {
  InterfaceError e("%s %d", "code", 42);
  EXPECT_EQ(e.text, "code 42");
  std::string longer(9000, 'x');
  // The text is cut to 8095 characters when the formatted message is longer, here 9000.
  EXPECT_EQ(InterfaceError("%s", longer.c_str()).text.size(), 8095u);
}
