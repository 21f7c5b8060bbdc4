// Chunks of one run trained side by side: the same container as when they
// train one after another, lines that say which chunk they are about, room
// held to the limits, and a failed chunk that ends the run only once the
// others running beside it have stored their blobs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/format/container.hpp"
#include "vesk/tiled/chunk_trainings.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

struct Fixture {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
  ~Fixture() {
    fail_thread_start_for_tests(0);
    tiled::set_max_concurrent_trainings(0);
    tiled::set_chunk_training_hook({});
  }
};

// 2 frames of 32 x 32 pixels, 2 bands: four chunks of 16 x 16.
std::unique_ptr<test::FakeCube> cube() {
  auto c = std::make_unique<test::FakeCube>(2, 32, 32, 2);
  c->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
  return c;
}

EncodeTiledOptions options() {
  return {.xy_tile_size = 16, .params_override = test::tiny_network_override({.epochs = 4}), .bake_preview = false};
}

// most = max(most, now), from any thread.
void raise_to(std::atomic<int>& most, int now) {
  for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
  }
}

// Lets the hook's callers through only in pairs (for `pairs` pairs), so that
// two trainings are known to be under way at once; later callers pass.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  int met = 0;
  int pairs = 1;
  void arrive() {
    std::unique_lock lock(m);
    if (met >= pairs) return;
    if (++waiting == 2) {
      waiting = 0;
      ++met;
      cv.notify_all();
      return;
    }
    const int before = met;
    // A run that never starts a second training fails the test, not hangs it.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return met > before; });
  }
};

TEST(ChunkTrainings, ChunksTrainedSideBySideMakeTheContainerTrainedOneByOne) {
  Fixture fx;
  const fs::path one = fx.dir / "one.vesk";
  const fs::path side = fx.dir / "side.vesk";
  tiled::set_max_concurrent_trainings(1);
  printed([&] { tiled::encode_tiled_source(cube(), "/data/cube", one, options()); });

  tiled::set_max_concurrent_trainings(3);
  Meeting meeting;
  std::atomic<int> in_training{0}, most{0};
  tiled::set_chunk_training_hook([&](const tiled::ChunkId&) {
    raise_to(most, ++in_training);
    meeting.arrive();
    --in_training;
  });
  const std::string text = printed([&] { tiled::encode_tiled_source(cube(), "/data/cube", side, options()); });
  EXPECT_GE(most.load(), 2);

  Container a(one), b(side);
  EXPECT_EQ(a.meta, b.meta);
  ASSERT_EQ(a.manifest.chunks.size(), 4u);
  ASSERT_EQ(b.manifest.chunks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(a.manifest.chunks[i].file);
    EXPECT_EQ(a.manifest.chunks[i].file, b.manifest.chunks[i].file);  // grid order, however the trainings ended
    EXPECT_EQ(a.read_chunk(a.manifest.chunks[i].file), b.read_chunk(b.manifest.chunks[i].file));
  }
  // Each training's lines name its chunk; the run's own lines do not need to.
  EXPECT_NE(text.find("[chunk [0, 1, 0]] "), std::string::npos) << text;
  EXPECT_NE(text.find("\n[encode_tiled] chunk [0, 1, 0] 2x16x16 -> "), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled] chunk 4 of 4 done"), std::string::npos) << text;
}

TEST(ChunkTrainings, AFailedChunkEndsTheRunOnceTheChunksBesideItStoredTheirBlobs) {
  Fixture fx;
  const fs::path out = fx.dir / "out.vesk";
  tiled::set_max_concurrent_trainings(2);
  Meeting meeting;
  tiled::set_chunk_training_hook([&](const tiled::ChunkId& id) {
    meeting.arrive();
    // The chunk beside this one is under way when this one fails.
    if (id == tiled::ChunkId{0, 0, 1}) throw RuntimeError("the training of chunk [0, 0, 1] broke");
  });
  std::string msg;
  printed([&] {
    try {
      tiled::encode_tiled_source(cube(), "/data/cube", out, options());
    } catch (const RuntimeError& e) {
      msg = e.what();
    }
  });
  EXPECT_EQ(msg, "the training of chunk [0, 0, 1] broke");
  EXPECT_FALSE(fs::exists(out));
  const fs::path parts = tiled::parts_dir_for(out);
  EXPECT_TRUE(fs::exists(parts / "t0000_y0000_x0000.veskc"));
  EXPECT_FALSE(fs::exists(parts / "t0000_y0000_x0001.veskc"));
  // No chunk starts after the failure.
  EXPECT_FALSE(fs::exists(parts / "t0000_y0001_x0001.veskc"));

  // The rerun keeps the chunk trained beside the failed one.
  tiled::set_chunk_training_hook({});
  const std::string again = printed([&] { tiled::encode_tiled_source(cube(), "/data/cube", out, options()); });
  EXPECT_NE(again.find("[encode_tiled] chunk [0, 0, 0] skip existing"), std::string::npos) << again;
  Container box(out);
  EXPECT_EQ(box.manifest.chunks.size(), 4u);
}

TEST(ChunkTrainings, RoomIsHeldToTheCountAndTheMemoryBudget) {
  struct Case {
    std::size_t max_running;
    double budget, bytes;
    int expected_most;
  };
  const std::vector<Case> cases = {
      {3, 0.0, 1.0, 3},    // no memory limit: the count
      {3, 10.0, 4.0, 2},   // two fit in the budget
      {3, 10.0, 20.0, 1},  // larger than the budget: one at a time still runs
      {1, 0.0, 1.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("max {} budget {} bytes {}", c.max_running, c.budget, c.bytes));
    tiled::ChunkTrainings trainings(c.max_running, c.budget);
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(trainings.wait_for_room(c.bytes));
      trainings.start(c.bytes, "chunk", [&] {
        raise_to(most, ++running);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
      });
    }
    trainings.finish();
    EXPECT_LE(most.load(), c.expected_most);
    EXPECT_GE(most.load(), 1);
  }
}

// The training beside the failing one runs on until the failure is known:
// it is still running when no more room is given, and finish() raises the
// failure only once it has ended.
TEST(ChunkTrainings, TheFirstFailureIsRaisedAfterTheOthersEnded) {
  tiled::ChunkTrainings trainings(2, 0.0);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> slow_done{false};
  ASSERT_TRUE(trainings.wait_for_room(1.0));
  trainings.start(1.0, "chunk", [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    slow_done = true;
  });
  ASSERT_TRUE(trainings.wait_for_room(1.0));
  trainings.start(1.0, "chunk", [] { throw ValueError("first"); });
  // Both slots are held until the failure: once a training failed, no room
  // is given any more, though the failed one's slot is free again.
  EXPECT_FALSE(trainings.wait_for_room(1.0));
  EXPECT_FALSE(slow_done.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_THROW(
      {
        try {
          trainings.finish();
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "first");
          throw;
        }
      },
      ValueError);
  EXPECT_TRUE(slow_done.load());
}

// A training the system gives no thread (an address-space or thread limit)
// is an error naming the chunk; the training already running goes on, and
// nothing is left counted that a wait would hang on.
TEST(ChunkTrainings, ATrainingWithoutAThreadIsAnErrorNamingIt) {
  tiled::ChunkTrainings trainings(2, 0.0);
  std::mutex m;
  std::condition_variable cv;
  bool release = false, first_done = false;
  ASSERT_TRUE(trainings.wait_for_room(1.0));
  trainings.start(1.0, "chunk [0, 0, 0]", [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    first_done = true;
  });
  ASSERT_TRUE(trainings.wait_for_room(1.0));
  fail_thread_start_for_tests(1);
  std::string msg;
  try {
    trainings.start(1.0, "chunk [0, 0, 1]", [] {});
  } catch (const RuntimeError& e) {
    msg = e.what();
  }
  fail_thread_start_for_tests(0);
  EXPECT_EQ(msg, "could not start a thread to train chunk [0, 0, 1] (Resource temporarily unavailable)");
  // The refused one holds no room: another may start beside the first.
  ASSERT_TRUE(trainings.wait_for_room(1.0));
  std::atomic<bool> second_ran{false};
  trainings.start(1.0, "chunk [0, 0, 2]", [&] { second_ran = true; });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  trainings.finish();
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_ran.load());
}

// Whichever thread of a run the system refuses, the run either goes on
// without it (a read-ahead, a pool helper, a gather worker) or ends with an
// error saying what could not start; it never ends the process or waits for
// ever, and the chunks finished before it keep their blobs.
TEST(ChunkTrainings, ARunWhoseThreadIsRefusedEndsCleanly) {
  for (int refused = 1; refused <= 12; ++refused) {
    SCOPED_TRACE(testing::Message() << "thread start " << refused << " refused");
    Fixture fx;
    tiled::set_max_concurrent_trainings(2);
    const fs::path out = fx.dir / "out.vesk";
    fail_thread_start_for_tests(refused);
    std::string msg;
    const std::string text = printed([&] {
      try {
        tiled::encode_tiled_source(cube(), "/data/cube", out, options());
      } catch (const RuntimeError& e) {
        msg = e.what();
      }
    });
    fail_thread_start_for_tests(0);
    if (msg.empty()) {
      Container box(out);
      EXPECT_EQ(box.manifest.chunks.size(), 4u);
      continue;
    }
    EXPECT_EQ(msg.rfind("could not start ", 0), 0u) << msg;
    EXPECT_NE(msg.find("(Resource temporarily unavailable)"), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(out));
    // A rerun adopts what the failed run finished and trains the rest.
    const std::string again = printed([&] { tiled::encode_tiled_source(cube(), "/data/cube", out, options()); });
    Container box(out);
    EXPECT_EQ(box.manifest.chunks.size(), 4u);
  }
}

// The same with no memory for a thread (std::bad_alloc where the system would
// refuse it): the run goes on without the thread, or ends with that error
// once every thread it started is joined. Each case runs in a child, where a
// thread left unjoined would end the process.
TEST(ChunkTrainings, ARunWithoutMemoryForAThreadEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int failed = 1; failed <= 12; ++failed) {
    SCOPED_TRACE(testing::Message() << "thread start " << failed << " without memory");
    EXPECT_EXIT(
        {
          const int code = [&] {
            Fixture fx;
            tiled::set_max_concurrent_trainings(2);
            const fs::path out = fx.dir / "out.vesk";
            fail_thread_start_for_tests(failed, ThreadStartFailure::out_of_memory);
            bool passed_on = false;
            printed([&] {
              try {
                tiled::encode_tiled_source(cube(), "/data/cube", out, options());
              } catch (const std::bad_alloc&) {
                passed_on = true;
              }
            });
            if (passed_on) return fs::exists(out) ? 1 : 0;
            return Container(out).manifest.chunks.size() == 4u ? 0 : 2;
          }();
          std::_Exit(code);
        },
        testing::ExitedWithCode(0), "");
  }
}

// A chunk that cannot be read while another trains ends the run with the read
// error once that training has stored its blob; what the training reports at
// its end (its line, the run's progress) is still there to report to.
TEST(ChunkTrainings, AChunkThatCannotBeReadEndsTheRunAfterTheTrainingBesideIt) {
  Fixture fx;
  tiled::set_max_concurrent_trainings(2);
  const fs::path out = fx.dir / "out.vesk";
  auto source = cube();
  source->fail_window_at = std::make_pair(std::int64_t{0}, std::int64_t{16});  // chunk [0, 0, 1]
  source->fail_after_reads = static_cast<int>(source->T);  // its values read before training
  test::FakeCube& fake = *source;
  tiled::set_chunk_training_hook([&](const tiled::ChunkId& id) {
    if (id != tiled::ChunkId{0, 0, 0}) return;
    // Chunk [0, 0, 0] trains on after the read of the next one failed.
    for (int i = 0; i < 2000 && fake.failed_reads.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  std::string msg;
  const std::string text = printed([&] {
    try {
      tiled::encode_tiled_source(std::move(source), "/data/cube", out, options());
    } catch (const std::exception& e) {
      msg = e.what();
    }
  });
  EXPECT_NE(msg.find("disk went away"), std::string::npos) << msg;
  EXPECT_FALSE(fs::exists(out));
  const fs::path parts = tiled::parts_dir_for(out);
  EXPECT_TRUE(fs::exists(parts / "t0000_y0000_x0000.veskc"));
  EXPECT_FALSE(fs::exists(parts / "t0000_y0000_x0001.veskc"));
  EXPECT_NE(text.find("[encode_tiled] chunk [0, 0, 0] 2x16x16 -> "), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled] chunk 1 of 4 done"), std::string::npos) << text;
}

}  // namespace
}  // namespace vesk
