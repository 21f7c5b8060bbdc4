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
