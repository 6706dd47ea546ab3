// The JSON tree's node pool: blocks of every size are distinct and aligned, and trees built on one thread and freed
// on another (or by a thread that is ending) give their memory back for reuse instead of growing the pool.

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/fwd.h"
#include "base/json/node_allocator.h"

// The pool reserves its regions with mmap. This binary's mmap can hold a chosen thread inside a region-sized
// reservation until released, so a test can fork while that thread is in the middle of adding a region.
namespace {
thread_local bool t_hold_region_reservations = false;
std::atomic<int> g_held_reservation{0};  // 1 while a thread waits inside mmap, 2 once released
}  // namespace

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  if (t_hold_region_reservations && length >= (std::size_t{64} << 20)) {
    g_held_reservation.store(1);
    g_held_reservation.notify_all();
    while (g_held_reservation.load() == 1) g_held_reservation.wait(1);
  }
  return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

namespace travik::json_nodes {
namespace {

using PooledJson =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, double, NodeAllocator>;

// Records of mixed small values: string holders, small arrays and object members of several size classes.
PooledJson sample_tree(int records, int seed) {
  PooledJson tree = PooledJson::array();
  for (int i = 0; i < records; ++i) {
    PooledJson record = PooledJson::object();
    record["name"] = "record-" + std::to_string(seed) + "-" + std::to_string(i);
    record["n"] = i;
    record["tags"] = PooledJson::array({"a", "b", std::string(40, 'x')});
    record["position"] = {{"x", 0.5}, {"y", seed}};
    tree.push_back(std::move(record));
  }
  return tree;
}

void expect_sample(const PooledJson& tree, int records, int seed) {
  ASSERT_EQ(tree.size(), static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) {
    const PooledJson& record = tree[static_cast<std::size_t>(i)];
    ASSERT_EQ(record["name"], "record-" + std::to_string(seed) + "-" + std::to_string(i));
    ASSERT_EQ(record["n"], i);
    ASSERT_EQ(record["tags"][2], std::string(40, 'x'));
    ASSERT_EQ(record["position"]["y"], seed);
  }
}

TEST(JsonNodePool, BlocksOfEverySizeAreAlignedDistinctAndKeepTheirBytes) {
  struct Live {
    unsigned char* block;
    std::size_t bytes;
    unsigned char fill;
  };
  std::vector<Live> live;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t bytes = 1; bytes <= kMaxNodeBlock; ++bytes) {
      for (int copy = 0; copy < 50; ++copy) {
        auto* block = static_cast<unsigned char*>(allocate_block(bytes));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        const auto fill = static_cast<unsigned char>(live.size() * 7 + 1);
        std::memset(block, fill, bytes);
        live.push_back({block, bytes, fill});
      }
    }
    // Free every other block, so the next round reuses freed blocks among live ones.
    std::vector<Live> kept;
    for (std::size_t i = 0; i < live.size(); ++i) {
      for (std::size_t at = 0; at < live[i].bytes; ++at) ASSERT_EQ(live[i].block[at], live[i].fill) << i;
      if (i % 2 == 0) {
        free_block(live[i].block, live[i].bytes);
      } else {
        kept.push_back(live[i]);
      }
    }
    live = std::move(kept);
  }
  for (const Live& block : live) free_block(block.block, block.bytes);
}

TEST(JsonNodePool, ThreadsFreeingEachOthersBlocksNeverShareABlock) {
  // Four threads allocate blocks of every size, stamp them, and pass half to the next thread, which checks the stamp
  // before freeing: a block handed out twice at once would be stamped by two owners.
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  struct Stamped {
    std::uint64_t* block;
    std::size_t bytes;
    std::uint64_t stamp;
  };
  struct Mailbox {
    std::mutex lock;
    std::vector<Stamped> blocks;
  };
  std::vector<Mailbox> mailboxes(kThreads);
  std::atomic<int> bad{0};
  auto check_and_free = [&bad](const Stamped& item) {
    for (std::size_t word = 0; word < item.bytes / 8; ++word) {
      if (item.block[word] != item.stamp) bad.fetch_add(1);
    }
    free_block(item.block, item.bytes);
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      std::uint64_t serial = 0;
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Stamped> mine;
        for (std::size_t bytes = 8; bytes <= kMaxNodeBlock; bytes += 8) {
          for (int copy = 0; copy < 8; ++copy) {
            auto* block = static_cast<std::uint64_t*>(allocate_block(bytes));
            const std::uint64_t stamp = (static_cast<std::uint64_t>(id) << 48) | ++serial;
            for (std::size_t word = 0; word < bytes / 8; ++word) block[word] = stamp;
            mine.push_back({block, bytes, stamp});
          }
        }
        std::vector<Stamped> received;
        {
          std::lock_guard hold(mailboxes[static_cast<std::size_t>(id)].lock);
          received.swap(mailboxes[static_cast<std::size_t>(id)].blocks);
        }
        for (const Stamped& item : received) check_and_free(item);
        std::vector<Stamped> outgoing;
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (i % 2 == 0) {
            outgoing.push_back(mine[i]);
          } else {
            check_and_free(mine[i]);
          }
        }
        Mailbox& next = mailboxes[static_cast<std::size_t>((id + 1) % kThreads)];
        std::lock_guard hold(next.lock);
        next.blocks.insert(next.blocks.end(), outgoing.begin(), outgoing.end());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (Mailbox& mailbox : mailboxes) {
    for (const Stamped& item : mailbox.blocks) check_and_free(item);
  }
  EXPECT_EQ(bad.load(), 0);
}

TEST(JsonNodePool, TreesFreedOnOtherThreadsAreReusedNotAccumulated) {
  // One thread builds, another frees (as a reply parsed on an I/O thread is consumed on the caller's), and the
  // builder ends after each round: the pool must stop growing once it holds a round's worth of blocks.
  constexpr int kRecords = 20'000;
  std::size_t carved_after_warm_up = 0;
  for (int round = 0; round < 12; ++round) {
    PooledJson tree;
    std::thread([&] { tree = sample_tree(kRecords, round); }).join();
    std::thread([&] {
      expect_sample(tree, kRecords, round);
      PooledJson taken = std::move(tree);
    }).join();
    if (round == 3) carved_after_warm_up = chunks_carved();
  }
  EXPECT_GT(carved_after_warm_up, 0u);
  EXPECT_LE(chunks_carved(), carved_after_warm_up + 8);
}

TEST(JsonNodePool, BlocksFreedWhileAThreadEndsGoBackToThePool) {
  constexpr int kRecords = 20'000;
  std::size_t carved_after_warm_up = 0;
  for (int round = 0; round < 12; ++round) {
    std::thread([round] {
      // Constructed before the pool's own per-thread state, so destroyed after it: its tree is freed by a thread
      // that has already handed its blocks back.
      thread_local PooledJson late;
      late = sample_tree(kRecords, round);
      expect_sample(late, kRecords, round);
    }).join();
    if (round == 3) carved_after_warm_up = chunks_carved();
  }
  EXPECT_LE(chunks_carved(), carved_after_warm_up + 8);
}

TEST(JsonNodePool, AChildForkedWhileAThreadAddsARegionCanStillGrowThePool) {
  // A thread fills the pool until it must add a region and is held inside that step; the process forks meanwhile.
  // The child, whose copy of that thread never runs again, needs a region of its own and must get one.
  constexpr std::size_t kBlock = kMaxNodeBlock;
  std::vector<void*> filled;
  filled.reserve(std::size_t{1} << 20);
  std::thread filler([&filled] {
    t_hold_region_reservations = true;
    while (g_held_reservation.load() != 2) filled.push_back(allocate_block(kBlock));
  });
  while (g_held_reservation.load() != 1) g_held_reservation.wait(0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Blocks of the class the filler used until a chunk is carved, which the full last region cannot give.
    const std::size_t carved = chunks_carved();
    std::vector<void*> taken;
    while (chunks_carved() == carved) taken.push_back(allocate_block(kBlock));
    for (void* block : taken) free_block(block, kBlock);
    const PooledJson tree = sample_tree(1000, 5);
    bool same = tree.size() == 1000 && tree[999]["name"] == "record-5-999";
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  for (int wait = 0; wait < 2000 && ended == 0; ++wait) {  // up to 20 s; a stuck child is killed
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  g_held_reservation.store(2);
  g_held_reservation.notify_all();
  filler.join();
  for (void* block : filled) free_block(block, kBlock);
  g_held_reservation.store(0);
  ASSERT_NE(ended, 0) << "the child never finished: the pool stayed locked after fork";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(JsonNodePool, TheLibraryJsonTypeHoldsAllKindsOfValues) {
  // Sizes below and above the pool's largest block, and containers grown past it.
  Json tree = Json::parse(R"({"a":[1,2,3],"b":{"c":"text","d":null,"e":true,"f":-1.5}})");
  for (int i = 0; i < 100; ++i) tree["a"].push_back(std::string(static_cast<std::size_t>(i), 'y'));
  tree["long"] = std::string(1000, 'z');
  const Json copy = tree;
  EXPECT_EQ(copy, tree);
  EXPECT_EQ(Json::parse(copy.dump()), tree);
  EXPECT_EQ(tree["a"].size(), 103u);
  EXPECT_EQ(tree["a"][102], std::string(99, 'y'));
}

}  // namespace
}  // namespace travik::json_nodes
