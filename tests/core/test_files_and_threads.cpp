#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/bounded_queue.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/progress.hpp"

using namespace vesk;
using namespace std::chrono_literals;

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

TEST(AtomicFile, ReplacesTargetAndLeavesNoTemporary) {
  test::TempDir dir;
  auto target = dir / "out.bin";
  atomic_write(target, std::string_view("first"));
  atomic_write(target, std::string_view("second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.bin"});
}

TEST(AtomicFile, FailureKeepsOldFileAndRemovesTemporary) {
  test::TempDir dir;
  auto target = dir / "out.bin";
  atomic_write(target, std::string_view("old"));
  {
    AtomicFile f(target);
    f.write(std::string_view("half-written"));
    // Dropped without commit, as when an exception unwinds the writer.
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.bin"});

  // The rename itself fails when the target is a non-empty folder.
  std::filesystem::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "x") << "x";
  EXPECT_THROW(atomic_write(dir / "taken", std::string_view("data")), RuntimeError);
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"out.bin", "taken"}));
}

// What killed writes leave next to a target goes on the next write; a live
// writer's temporary, and files of other names, stay.
TEST(AtomicFile, StaleTemporariesOfKilledWritesAreRemoved) {
  test::TempDir dir;
  const auto target = dir / "c.vesk";
  atomic_write(target, std::string_view("container"));
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  // Killed writes: a temporary nobody locks, a library's file derived from it,
  // and a derived file whose temporary is already gone.
  const std::vector<std::string> stale{"c.vesk.0123456789ab.part", "c.vesk.0123456789ab.part.x1Y2z3",
                                       "c.vesk.aaaaaaaaaaaa.part.qwerty"};
  for (const auto& name : stale) touch(name);
  // Names that only look alike, or belong to another target.
  const std::vector<std::string> foreign{
      "c.vesk.0123456789AB.part",         "c.vesk.0123456789a.part",       "c.vesk.0123456789abc.part",
      "c.vesk.0123456789ab.partial",      "c.vesk.0123456789ab.part.12345", "c.vesk.0123456789ab.part.1234567",
      "c.vesk.0123456789ab.part.abc.def", "c.vesk.bak",                    "d.vesk.0123456789ab.part",
      "xc.vesk.0123456789ab.part",        "c.vesk0123456789ab.part"};
  for (const auto& name : foreign) touch(name);
  // A folder and a link with a temporary's name are not ours to remove.
  std::filesystem::create_directory(dir / "c.vesk.bbbbbbbbbbbb.part");
  std::filesystem::create_symlink(dir / "c.vesk.bak", dir / "c.vesk.cccccccccccc.part");

  const std::vector<std::string> others = dir.listing();  // before the live write
  std::vector<std::string> kept = others;
  std::erase_if(kept, [&](const std::string& n) { return std::ranges::find(stale, n) != stale.end(); });
  {
    // A write in progress: its temporary is locked, and a file derived from it stays too.
    AtomicFile live(target);
    live.write(std::string_view("half"));
    const std::string live_name = live.tmp_path().filename().string();
    touch(live_name + ".abcdef");
    std::vector<std::string> with_live = kept;
    with_live.push_back(live_name);
    with_live.push_back(live_name + ".abcdef");
    std::sort(with_live.begin(), with_live.end());

    EXPECT_EQ(remove_stale_temporaries(target), stale.size());
    EXPECT_EQ(dir.listing(), with_live);
    EXPECT_EQ(slurp(target), "container");
  }
  // The writer is gone (its own temporary with it): what it derived is stale now.
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_EQ(dir.listing(), kept);
}

TEST(BoundedQueue, BlocksAtCapacityAndTimesOut) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.put(1, 10ms));
  EXPECT_TRUE(q.put(2, 10ms));
  int three = 3;
  EXPECT_FALSE(q.put(three, 10ms));
  EXPECT_EQ(q.get(10ms).value(), 1);
  EXPECT_TRUE(q.put(three, 10ms));
  EXPECT_EQ(q.get(), 2);
  EXPECT_EQ(q.get(), 3);
  EXPECT_FALSE(q.get(10ms).has_value());
}

TEST(BoundedQueue, ProducerConsumerKeepsOrder) {
  BoundedQueue<int> q(3);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q.put(i);
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(q.get(), i);
  producer.join();
}

TEST(Progress, PlainLinesWhenNotATerminal) {
  test::TempDir dir;
  auto path = dir / "log.txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ProgressBar bar("Training", 10, {.unit = "step", .log_interval = 1e9, .out = f, .terminal = 0});
    bar.update(4);
    bar.set_postfix("loss=0.5");
    EXPECT_NE(bar.render().find("4/10"), std::string::npos);
    bar.close();
    std::fclose(f);
  }
  std::string text = slurp(path);
  // One final line only: the periodic interval never passed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("Training: "), std::string::npos);
  EXPECT_NE(text.find("loss=0.5"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  ProgressBar silent("quiet", 3, {.silent = true});
  silent.update(3);
  EXPECT_EQ(silent.count(), 3);
}

TEST(Progress, DurationFormat) {
  EXPECT_EQ(format_duration(65), "01:05");
  EXPECT_EQ(format_duration(3723), "1:02:03");
  EXPECT_EQ(format_duration(-1), "?");
}
