/*
 * Checks the pointers by watching the objects and storage they own. Tracked counts its live
 * instances, PlainDerived its destructions and CountingAlloc the storage it has handed out, and
 * the tests read these counts after the steps that should change them. Tracked::alive is shared by
 * the tests, so each must drop its objects before it ends. The last test runs broken uses in child
 * processes, where a failed check ends only the child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvutils {
namespace {

// Counts live instances so tests can see exactly when deletion happens.
struct Tracked {
  static inline std::atomic<int> alive{0};
  explicit Tracked(int v = 0) : value(v) { ++alive; }
  // Virtual for more than deletion: dynamic_pointer_cast needs a polymorphic source type.
  virtual ~Tracked() { --alive; }
  int value;
};

struct Derived : Tracked {
  using Tracked::Tracked;
};

// Non-virtual destructor: still deleted as the type it was created with.
struct PlainBase {
  int x = 0;
};
struct PlainDerived : PlainBase {
  static inline int destroyed = 0;
  ~PlainDerived() { ++destroyed; }
};

struct Self : enable_shared_from_this<Self>, Tracked {};

TEST(SharedPtr, NullPointerHasNoControlBlock) {
  // The cast picks the raw-pointer constructor; a bare nullptr would go to the nullptr_t one and
  // leave the null test unexercised.
  shared_ptr<Tracked> p(static_cast<Tracked*>(nullptr));
  EXPECT_FALSE(p);
  EXPECT_EQ(p.use_count(), 0);
  shared_ptr<Tracked> copy(p);
  EXPECT_FALSE(copy);
  weak_ptr<Tracked> w(p);
  EXPECT_TRUE(w.expired());
  EXPECT_FALSE(w.lock());
}

TEST(SharedPtr, CountsFollowCopiesAndObjectDiesWithLastOwner) {
  {
    auto a = make_shared<Tracked>(7);
    EXPECT_EQ(Tracked::alive, 1);
    EXPECT_EQ(a.use_count(), 1);
    {
      shared_ptr<Tracked> b = a;
      shared_ptr<Tracked> c(b);
      EXPECT_EQ(a.use_count(), 3);
      shared_ptr<Tracked> moved(std::move(c));
      EXPECT_FALSE(c);
      EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(a->value, 7);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(SharedPtr, SameObjectAssignmentAndResetChangeNothing) {
  auto a = make_shared<Tracked>();
  shared_ptr<Tracked> b = a;
  b = a;
  EXPECT_EQ(a.use_count(), 2);
  Tracked* raw = a.get();
  // Without the same-pointer test in reset, this would wrap the object in a second control block
  // and delete it twice.
  a.reset(raw);
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(a.get(), raw);
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(SharedPtr, ConversionsShareTheGroup) {
  shared_ptr<Derived> d = make_shared<Derived>(3);
  shared_ptr<Tracked> base = d;
  EXPECT_EQ(d.use_count(), 2);
  // Each cast result raises the count to 3 until its statement ends, so it is 2 again below.
  EXPECT_EQ(static_pointer_cast<Derived>(base), d);
  EXPECT_EQ(dynamic_pointer_cast<Derived>(base), d);
  EXPECT_EQ(d.use_count(), 2);
  d.reset();
  EXPECT_EQ(Tracked::alive, 1);
  base.reset();
  EXPECT_EQ(Tracked::alive, 0);

  // The deleter made by the constructor casts back to PlainDerived, the type passed in, although p
  // stores a PlainBase pointer.
  PlainDerived::destroyed = 0;
  { shared_ptr<PlainBase> p(new PlainDerived); }
  EXPECT_EQ(PlainDerived::destroyed, 1);
}

TEST(MakeShared, FailedConstructionFreesTheStorage) {
  struct Throws : Tracked {
    // The Tracked base is complete when this throws, so unwinding runs its destructor and the
    // count returns to 0; allocate_shared then gives the storage back and passes the int on.
    Throws() { throw 7; }
  };
  EXPECT_THROW(make_shared<Throws>(), int);
  EXPECT_EQ(Tracked::alive, 0);  // and ASan sees no leak
}

// Stateful allocator: the storage it hands out and takes back is counted in
// the caller's record, so the test sees which allocator frees it, and when.
struct AllocRecord {
  int live = 0;
  int allocations = 0;
};
template <class T>
struct CountingAlloc {
  using value_type = T;
  explicit CountingAlloc(AllocRecord* r) : record(r) {}
  // allocate_shared rebinds the allocator to its combined storage type through this constructor;
  // copying the pointer keeps all counts in one record.
  template <class U>
  CountingAlloc(const CountingAlloc<U>& other) : record(other.record) {}  // NOLINT
  T* allocate(size_t n) {
    ++record->live;
    ++record->allocations;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    --record->live;
    std::allocator<T>().deallocate(p, n);
  }
  AllocRecord* record;
};

TEST(AllocateShared, StorageComesFromTheAllocatorAndGoesWithTheLastWeakReference) {
  // Declared before w so that it outlives it: giving the storage back writes to the record.
  AllocRecord record;
  weak_ptr<Tracked> w;
  {
    shared_ptr<Tracked> a = allocate_shared<Derived>(CountingAlloc<int>(&record), 9);
    EXPECT_EQ(record.allocations, 1);
    EXPECT_EQ(a->value, 9);
    w = a;
    shared_ptr<Tracked> b = a;
    EXPECT_EQ(a.use_count(), 2);
  }
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_EQ(record.live, 1);  // the weak reference keeps the block
  w.reset();
  EXPECT_EQ(record.live, 0);

  struct Throws : Tracked {
    Throws() { throw 7; }
  };
  EXPECT_THROW(allocate_shared<Throws>(CountingAlloc<int>(&record)), int);
  EXPECT_EQ(record.allocations, 2);
  EXPECT_EQ(record.live, 0);
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(SharedPtr, ComparisonOrdersByAddress) {
  auto a = make_shared<Tracked>();
  auto b = make_shared<Tracked>();
  const bool a_first = std::less<const void*>()(a.get(), b.get());
  EXPECT_EQ(a < b, a_first);
  EXPECT_EQ(b < a, !a_first);
  EXPECT_TRUE(shared_ptr<Tracked>() < a);  // empty has address 0
  EXPECT_NE(a, b);
  EXPECT_EQ(a, shared_ptr<Tracked>(a));
}

TEST(WeakPtr, ExpiresWithLastOwnerAndKeepsTheBlock) {
  weak_ptr<Tracked> w;
  {
    auto a = make_shared<Tracked>(5);
    w = a;
    EXPECT_EQ(w.use_count(), 1);
    auto locked = w.lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->value, 5);
    EXPECT_EQ(w.use_count(), 2);
  }
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(w.use_count(), 0);
  EXPECT_FALSE(w.lock());
}  // the block goes with `w`; ASan reports a leak or double free otherwise

TEST(EnableSharedFromThis, HandsOutTheSameGroup) {
  auto s = make_shared<Self>();
  EXPECT_EQ(s.use_count(), 1);
  shared_ptr<Self> again = s->shared_from_this();
  EXPECT_EQ(again, s);
  EXPECT_EQ(s.use_count(), 2);
  again.reset();
  // The weak count is 2 here: one for the owners and one for the object's own weak_this_. Ending
  // the object takes it to 1, so the block is still there for release_strong to drop the last one
  // and free it.
  s.reset();
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(SharedPtr, CopiesAcrossThreadsKeepCountsExact) {
  auto shared = make_shared<Tracked>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      // Every round adds and drops two strong references and one weak one on the same block, 80000
      // rounds in all, so a lost update would show in the final count or as an early deletion.
      for (int i = 0; i < 20000; ++i) {
        shared_ptr<Tracked> copy = shared;
        weak_ptr<Tracked> w = copy;
        shared_ptr<Tracked> locked = w.lock();
        ASSERT_TRUE(locked);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(SharedPtr, LockRacesWithLastRelease) {
  for (int round = 0; round < 200; ++round) {
    auto owner = make_shared<Tracked>(round);
    weak_ptr<Tracked> w = owner;
    // Both outcomes are right: if lock() comes first, got keeps the object alive and readable,
    // otherwise got is empty. Only the releaser touches owner until the join, because a shared_ptr
    // variable itself is not protected.
    std::thread releaser([&owner] { owner.reset(); });
    shared_ptr<Tracked> got = w.lock();
    if (got) {
      EXPECT_EQ(got->value, round);
    }
    releaser.join();
    got.reset();
    EXPECT_TRUE(w.expired());
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(UniquePtr, MoveTransfersAndResetDeletes) {
  unique_ptr<Tracked> a(new Tracked(1));
  unique_ptr<Tracked> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b->value, 1);
  EXPECT_EQ((*b).value, 1);
  unique_ptr<Tracked> c;
  c = std::move(b);
  EXPECT_FALSE(b);
  // The new object exists before the old one is deleted, so the count passes through 2 and settles
  // at 1.
  c.reset(new Tracked(2));
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(c->value, 2);
  c.reset(nullptr);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_FALSE(c);
}

using SmartPtrDeathTest = ::testing::Test;

TEST_F(SmartPtrDeathTest, BrokenContractsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string unique = "file qvutils/smart_ptr/unique_ptr, line [0-9]+";
  const std::string weak_this = "file qvutils/smart_ptr/enable_shared_from_this, line [0-9]+";
  EXPECT_DEATH(
      {
        unique_ptr<Tracked> empty;
        (void)empty->value;
      },
      "Assertion failed: \\(__null != px\\), function operator->, " + unique);
  EXPECT_DEATH(
      {
        unique_ptr<Tracked> empty;
        (void)(*empty).value;
      },
      "Assertion failed: \\(__null != px\\), function operator\\*, " + unique);
  EXPECT_DEATH(
      {
        unique_ptr<Tracked> p(new Tracked);
        p.reset(p.get());
      },
      "Assertion failed: \\(\\(__null == p\\) \\|\\| \\(px != p\\)\\), function reset, " + unique);
  // The raw pointer would start a second owner group while s still owns the object.
  EXPECT_DEATH(
      {
        auto s = make_shared<Self>();
        shared_ptr<Self> second(s.get());
      },
      "Assertion failed: \\(ptr->weak_this_.expired\\(\\)\\), function MaybeSetupWeakThis, " +
          weak_this);
  struct EarlySelf : enable_shared_from_this<EarlySelf> {
    // weak_this_ is set only after the constructor has returned, so it is still empty here.
    EarlySelf() { shared_from_this(); }
  };
  EXPECT_DEATH(
      { make_shared<EarlySelf>(); },
      "Assertion failed: \\(!weak_this_.expired\\(\\)\\), function shared_from_this, " + weak_this);
}

}  // namespace
}  // namespace qvutils
