/*
 * Exercises the caches that keep opened packs and segment indexes for reuse, and the byte budget
 * for limiting how much is held at once. The single-threaded cache is checked against a table of
 * request sequences, and the shared one must follow the same recency rule while opening a pack
 * once for all threads that ask together. With a byte limit, a pack counts until its last reader
 * drops it, so an open may have to wait for another thread. Most tests pass in openers that invent
 * packs, and the last two read real ones through a store.
 */
#include "blob_store/pack_reader_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "blob_store/range_restore.h"
#include "pack/pack.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"
#include "util/byte_budget.h"

namespace qs {
namespace {

using blob_store::pack_reader_cache::PackReaderCache;
using blob_store::pack_reader_cache::SharedPackReaderCache;
using records::repo_records::BlobCompression;
using test::PackBlob;

// Fills in the id and nothing else, so the cache rules can be tested without files. Such a pack
// has no entries to read.
pack::reader::OpenedPack fake_pack(std::string_view id) {
  pack::reader::OpenedPack pack;
  pack.id = std::string(id);
  return pack;
}

struct LruCase {
  const char* name;
  uint64_t capacity;
  std::string requests;  // one letter per pack id
  std::string opened;    // the requests that caused an open
  std::string cached;    // the ids held at the end, sorted
};

TEST(PackReaderCache, RecencyAndEvictionTable) {
  // Worked through for "ABCADAE" at limit 3: after A, B, C the second A makes B the oldest, so D
  // evicts B. The next A leaves C as the oldest, so E evicts C, and A, D, E remain. If hits did
  // not refresh their entry, D would push out A instead.
  const LruCase cases[] = {
      {"capacity 0 acts as 1", 0, "AAB", "AB", "B"},
      {"limit 2, A B A C keeps A and C", 2, "ABAC", "ABC", "AC"},
      {"limit 2, B reopens after eviction", 2, "ABACB", "ABCB", "BC"},
      {"limit 1 alternating opens every time", 1, "ABABA", "ABABA", "A"},
      {"limit 3 touches keep the hot pack", 3, "ABCADAE", "ABCDE", "ADE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = blob_store::pack_reader_cache::new_pack_reader_cache(c.capacity);
    std::string opened;
    for (char r : c.requests) {
      std::string id(1, r);
      auto got = cache.get_or_open(id, [&]() -> engine_error::Result<pack::reader::OpenedPack> {
        // The opener logs its own calls, so a request answered from the cache leaves no letter
        // behind.
        opened += r;
        return fake_pack(id);
      });
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value()->id, id);
      // Checked after each request so that a brief overshoot shows as well. limit() is used
      // because a capacity of 0 acts as 1.
      EXPECT_LE(cache.size(), cache.limit());
    }
    EXPECT_EQ(opened, c.opened);
    std::string cached;
    // Asking in alphabetical order yields the sorted string the table expects.
    for (char id = 'A'; id <= 'Z'; ++id) {
      if (cache.contains(std::string(1, id))) cached += id;
    }
    EXPECT_EQ(cached, c.cached);

    // The shared cache follows the same recency rule.
    auto shared = blob_store::pack_reader_cache::new_shared_pack_reader_cache(c.capacity);
    std::string shared_opened;
    for (char r : c.requests) {
      std::string id(1, r);
      auto got = shared.get_or_open(id, [&]() -> engine_error::Result<pack::reader::OpenedPack> {
        shared_opened += r;
        return fake_pack(id);
      });
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value()->id, id);
    }
    // Run from one thread, the shared cache must open packs at exactly the same points.
    EXPECT_EQ(shared_opened, c.opened);
  }
}

TEST(PackReaderCache, FailedOpenLeavesNoEntryAndIsRetried) {
  auto cache = blob_store::pack_reader_cache::new_pack_reader_cache(2);
  int opens = 0;
  auto failing = [&]() -> engine_error::Result<pack::reader::OpenedPack> {
    ++opens;
    return engine_error::EngineError::message("broken pack");
  };
  auto first = cache.get_or_open("A", failing);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "broken pack");
  EXPECT_FALSE(cache.contains("A"));
  // A failure is not remembered: the second request runs the opener again, which brings the count
  // to 2.
  EXPECT_FALSE(cache.get_or_open("A", failing).ok());
  EXPECT_EQ(opens, 2);

  auto shared = blob_store::pack_reader_cache::new_shared_pack_reader_cache(2);
  EXPECT_FALSE(shared.get_or_open("A", failing).ok());
  EXPECT_FALSE(shared.contains("A"));
  // Not even a placeholder for the attempted open may remain, since it would take up room.
  EXPECT_EQ(shared.size(), 0u);
}

// Several threads ask for the same pack at once. One runs the opener, and the rest wait for its
// result or find it cached.
TEST(SharedPackReaderCache, ConcurrentRequestsForOnePackOpenItOnce) {
  SharedPackReaderCache cache(4);
  std::atomic<int> opens{0};
  constexpr int k_threads = 8;
  // Sized up front, with one slot per thread, so the threads can store results without a lock.
  std::vector<std::shared_ptr<const pack::reader::OpenedPack>> got(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      auto r = cache.get_or_open("P", [&]() -> engine_error::Result<pack::reader::OpenedPack> {
        opens.fetch_add(1);
        // Keeps the open in progress long enough for the other threads to arrive meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fake_pack("P");
      });
      if (r.ok()) got[t] = r.value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opens.load(), 1);
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    // Comparing addresses proves that all threads share one pack and do not hold equal copies. A
    // thread whose request failed would have left a null pointer, caught one line above.
    EXPECT_EQ(g.get(), got[0].get());
  }
}

// The order is forced by two flags: the main thread starts b after a's opener has begun, and a's
// opener does not finish before b is running. So b normally meets an open in progress that is
// about to fail.
TEST(SharedPackReaderCache, WaiterRetriesTheOpenAfterAFailure) {
  SharedPackReaderCache cache(4);
  std::atomic<int> opens{0};
  std::atomic<bool> second_started{false};
  // A Result needs a value from the start; an error makes a thread that never assigned it easy to
  // spot.
  engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> first =
      engine_error::EngineError::message("unset");
  engine_error::Result<std::shared_ptr<const pack::reader::OpenedPack>> second =
      engine_error::EngineError::message("unset");
  std::thread a([&] {
    first = cache.get_or_open("P", [&]() -> engine_error::Result<pack::reader::OpenedPack> {
      opens.fetch_add(1);
      while (!second_started.load()) std::this_thread::yield();
      // Gives b time to get from setting the flag to waiting inside the cache. Should b be late,
      // it finds no entry and opens the pack itself, with the same final counts.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return engine_error::EngineError::message("first open failed");
    });
  });
  while (opens.load() == 0) std::this_thread::yield();
  std::thread b([&] {
    second_started.store(true);
    second = cache.get_or_open("P", [&]() -> engine_error::Result<pack::reader::OpenedPack> {
      opens.fetch_add(1);
      return fake_pack("P");
    });
  });
  a.join();
  b.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "first open failed");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()->id, "P");
  // The waiter did not inherit the first error but ran its own opener.
  EXPECT_EQ(opens.load(), 2);
}

TEST(SharedPackReaderCache, StaysBoundedUnderManyThreads) {
  SharedPackReaderCache cache(4);
  std::atomic<bool> wrong{false};
  std::atomic<size_t> largest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // 13 ids compete for 4 places. As 7 and 13 share no factor, each thread goes through all
        // ids, from a different start, which keeps evictions going.
        std::string id = "pack-" + std::to_string((i * 7 + t * 3) % 13);
        auto r = cache.get_or_open(
            id, [&]() -> engine_error::Result<pack::reader::OpenedPack> { return fake_pack(id); });
        if (!r.ok() || r.value()->id != id) wrong.store(true);
        size_t now = cache.size();
        size_t seen = largest.load();
        // Raises the shared maximum without a lock: when another thread got in first, the exchange
        // fails and reloads the current value into "seen", and the loop compares again.
        while (now > seen && !largest.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_LE(largest.load(), 4u);
}

// A pack held in memory, `bytes` long.
pack::reader::OpenedPack held_pack(std::string_view id, size_t bytes) {
  pack::reader::OpenedPack pack = fake_pack(id);
  pack.content = std::vector<uint8_t>(bytes);
  return pack;
}

TEST(SharedPackReaderCache, BytesAliveStayUnderTheLimitUnderManyThreads) {
  // Six packs of 100 bytes fit twice in 250: the byte limit binds long before the count does.
  constexpr uint64_t k_limit = 250;
  // At most six different packs exist, so the count limit of 16 cannot be reached and the
  // evictions come from the byte limit.
  auto cache = blob_store::pack_reader_cache::new_shared_pack_reader_cache(16, k_limit);
  std::atomic<bool> wrong{false};
  std::atomic<int> opening{0};
  std::atomic<int> most_opening{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string id = "pack-" + std::to_string((i * 5 + t) % 6);
        // The result is dropped at the end of each round, before the next request. A thread that
        // kept one pack while asking for another could wait for room that it is occupying itself.
        auto r = cache.get_or_open(
            id,
            [&]() -> engine_error::Result<pack::reader::OpenedPack> {
              // Tracks how many openers run at the same time and keeps the highest figure.
              int now = ++opening;
              int seen = most_opening.load();
              while (now > seen && !most_opening.compare_exchange_weak(seen, now)) {
              }
              std::this_thread::yield();
              --opening;
              return held_pack(id, 100);
            },
            [] { return uint64_t{100}; });
        if (!r.ok() || r.value()->id != id) wrong.store(true);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
  // Guards against a peak that was not measured at all, which would satisfy the next check
  // trivially.
  EXPECT_GT(cache.peak_live_bytes(), 0u);
  EXPECT_LE(cache.peak_live_bytes(), k_limit);
  // Two opens of 100 bytes fit into 250 and a third would need 300, so room has to be claimed
  // before the opener runs, not after.
  EXPECT_LE(most_opening.load(), 2);
}

TEST(SharedPackReaderCache, AnEvictedPackStillReadCountsUntilItsReaderLetsGo) {
  // 150 bytes hold one pack of 100 but not two.
  auto cache = blob_store::pack_reader_cache::new_shared_pack_reader_cache(16, 150);
  auto opener = [](std::string id) {
    // The id is captured by value because the returned lambda outlives the parameter.
    return [id]() -> engine_error::Result<pack::reader::OpenedPack> { return held_pack(id, 100); };
  };
  auto a = cache.get_or_open("A", opener("A"), [] { return uint64_t{100}; });
  ASSERT_TRUE(a.ok());
  // B does not fit beside A, which is being read: its open waits until A is let go.
  std::atomic<bool> b_opened{false};
  std::thread other([&] {
    auto b = cache.get_or_open("B", opener("B"), [] { return uint64_t{100}; });
    EXPECT_TRUE(b.ok());
    b_opened.store(true);
  });
  // Time enough for B to open if nothing held it back. Evicting A from the cache is not sufficient
  // while "a" still refers to the pack.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(b_opened.load());
  // Assigning an error drops this reference to the pack, which frees its bytes and lets the
  // waiting thread go on.
  a = engine_error::EngineError::message("let go");
  other.join();
  EXPECT_TRUE(b_opened.load());
  EXPECT_FALSE(cache.contains("A"));
  EXPECT_TRUE(cache.contains("B"));
  // Has to be checked before the next pack, whose 1000 bytes exceed the limit.
  EXPECT_LE(cache.peak_live_bytes(), 150u);
  // A pack larger than the whole limit still opens once nothing else is alive.
  auto huge = cache.get_or_open(
      "H", []() -> engine_error::Result<pack::reader::OpenedPack> { return held_pack("H", 1000); },
      [] { return uint64_t{1000}; });
  ASSERT_TRUE(huge.ok());
  // B had no reader left once its thread ended, so it was evicted to let the large pack in alone.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ByteBudget, HoldsStayUnderTheLimitAndALargeOneRunsAlone) {
  util::byte_budget::ByteBudget budget(300);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // One request in ten asks for 1000, more than the whole budget of 300, and has to wait
        // until nobody else holds anything. The hold is given back at the end of each round.
        util::byte_budget::ByteBudget::Hold hold(budget, (t + i) % 10 == 0 ? 1000 : 100);
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The largest holder ran alone; the others never passed the limit together.
  EXPECT_EQ(budget.peak(), 1000u);
  util::byte_budget::ByteBudget small(300);
  for (int t = 0; t < 8; ++t) {
    // The old threads are joined, so their slots may be reused; assigning over a thread that is
    // still joinable would end the program.
    threads[t] = std::thread([&] {
      for (int i = 0; i < 100; ++i) util::byte_budget::ByteBudget::Hold hold(small, 100);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(small.peak(), 300u);
}

TEST(PackReaderCache, OpensStoredPacksAndReadsTheirBlobs) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto pack = repo.add_pack_v1({{"hello"}, {std::string(500, 'z'), BlobCompression::Zstd}});
  auto store = repo.store();

  auto cache = blob_store::pack_reader_cache::new_pack_reader_cache(1);
  auto opened = blob_store::pack_reader_cache::cached_pack_reader(cache, store, pack.id);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  // The second entry is the compressed blob, so reading it also covers decompression, from the
  // stored length to the 500 bytes expected.
  const auto& e = opened.value()->entries[1];
  auto blob = pack::reader::read_pack_blob(*opened.value(), e.offset, e.len, e.uncompressed_len,
                                           pack::compression_code(e.compression));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(std::string(blob.value().begin(), blob.value().end()), std::string(500, 'z'));

  // Has the length of a real id, but no such pack was written, so the failure comes from the
  // store.
  std::string missing(64, 'a');
  auto shared = blob_store::pack_reader_cache::new_shared_pack_reader_cache(2);
  EXPECT_FALSE(blob_store::pack_reader_cache::shared_pack_reader(shared, store, missing).ok());
  // A real failed open must leave no entry either, just like the simulated one.
  EXPECT_FALSE(shared.contains(missing));
  auto held = blob_store::pack_reader_cache::shared_pack_reader(shared, store, pack.id);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  EXPECT_EQ(held.value()->entries.size(), 2u);
}

TEST(SegmentIndexCache, NinthPackEvictsTheOldestWhileItsHolderReadsOn) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path(), {.encrypted = true, .pack_format = 3});
  std::vector<test::WrittenPack> packs;
  // Each pack gets different text, so a blob read from the wrong pack would be noticed.
  for (int i = 0; i < 9; ++i) packs.push_back(repo.add_pack_v3({{"blob " + std::to_string(i)}}));
  auto store = repo.store();

  auto cache = blob_store::range_restore::new_segment_index_cache();
  auto first = blob_store::range_restore::cached_segment_index(cache, store, packs[0].id);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Together with the pack loaded above this makes nine, one more than the cache keeps. The first
  // was not asked for again and is therefore the oldest.
  for (int i = 1; i < 9; ++i) {
    ASSERT_TRUE(blob_store::range_restore::cached_segment_index(cache, store, packs[i].id).ok());
  }
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_FALSE(cache.contains(packs[0].id));
  EXPECT_TRUE(cache.contains(packs[8].id));

  // Eviction gave up the cache's reference, not the index itself: "first" still owns it and can
  // decrypt and read its blob.
  auto blob = pack::pack_v3::read_v3_blob_by_hash(*first.value(), test::blob_hash("blob 0"));
  ASSERT_TRUE(blob.ok()) << blob.error().to_string();
  EXPECT_EQ(std::string(blob.value().begin(), blob.value().end()), "blob 0");
}

}  // namespace
}  // namespace qs
