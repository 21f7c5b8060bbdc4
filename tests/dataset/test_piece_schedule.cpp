// The piece schedule of parallel collection queries, on jobs of its own:
// every step of every job runs exactly once and in its order (plan, pieces,
// finish, parts, done), whatever the jobs' sizes and the number of threads.

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "vesk/dataset/piece_schedule.hpp"

namespace vesk {
namespace {

// Runs made-up jobs through run_piece_jobs and checks the calls it makes. A layout fixes how many
// pieces and parts each job has, and the tally built from it supplies callbacks that do nothing
// but count. Each callback compares the counters left by earlier steps with what its own step
// needs, so a wrong order shows up as a nonzero out_of_order. The test then reads the counters
// after the run to see that no step was skipped or repeated.
struct Layout {
  std::string name;
  std::vector<std::size_t> pieces, parts;  // per job
  bool plan_first = false;
};

// Counts each step and the steps taken out of order.
struct Tally {
  explicit Tally(const Layout& l) : l(l), planned(n()), finished(n()), done(n()), pieces_ran(n()), parts_ran(n()) {
    for (std::size_t k = 0; k < n(); ++k) {
      piece_runs.emplace_back(l.pieces[k]);
      part_runs.emplace_back(l.parts[k]);
    }
  }
  std::size_t n() const { return l.pieces.size(); }

  PieceJobs jobs() {
    PieceJobs w;
    // The callbacks capture this, so the tally must stay alive and in place until the run has
    // ended.
    w.plan = [this](std::size_t k) {
      ++planned[k];
      return l.pieces[k];
    };
    w.run_piece = [this](std::size_t k, std::size_t p) {
      if (planned[k] != 1 || finished[k] != 0 || p >= l.pieces[k]) ++out_of_order;
      ++piece_runs[k][p];
      // Counted last, so finish finds the full number only once every piece has done its counting;
      // a job of 0 pieces passes that check with 0 == 0.
      ++pieces_ran[k];
    };
    w.finish = [this](std::size_t k) {
      if (pieces_ran[k] != l.pieces[k] || done[k] != 0) ++out_of_order;
      ++finished[k];
      return l.parts[k];
    };
    w.finish_part = [this](std::size_t k, std::size_t p) {
      if (finished[k] != 1 || done[k] != 0 || p >= l.parts[k]) ++out_of_order;
      ++part_runs[k][p];
      ++parts_ran[k];
    };
    w.done = [this](std::size_t k) {
      if (finished[k] != 1 || parts_ran[k] != l.parts[k]) ++out_of_order;
      ++done[k];
    };
    w.plan_first = l.plan_first;
    return w;
  }

  // Declared first because n() reads it while the counters below are being sized; the layout must
  // outlive the tally.
  const Layout& l;
  std::vector<std::atomic<int>> planned, finished, done;
  std::vector<std::atomic<std::size_t>> pieces_ran, parts_ran;
  std::vector<std::vector<std::atomic<int>>> piece_runs, part_runs;
  std::atomic<int> out_of_order{0};
};

TEST(PieceSchedule, EveryStepOfEveryJobRunsOnceAndInOrder) {
  std::vector<Layout> layouts = {
      {"one job, nothing to run", {0}, {0}},
      {"one job, pieces only", {7}, {0}},
      {"one job, parts only", {0}, {5}},
      {"uneven jobs", {0, 1, 50, 3}, {0, 3, 1, 16}},
      {"uneven jobs planned first", {0, 1, 50, 3}, {0, 3, 1, 16}, true},
      {"one large job among small ones", {2, 2, 2000, 2, 2}, {1, 1, 64, 1, 1}},
  };
  Layout many{"more jobs than threads", {}, {}};
  for (std::size_t k = 0; k < 41; ++k) {
    // Pieces run 0, 7, 1, 8, 2 and so on, parts 0, 1, 2, 3, 0: job 0 has neither, job 4 has 2
    // pieces and no parts, job 13 no pieces and 1 part.
    many.pieces.push_back((k * 7) % 13);
    many.parts.push_back(k % 4);
  }
  layouts.push_back(many);
  for (const Layout& l : layouts)
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(l.name + ", " + std::to_string(threads) + " threads");
      Tally t(l);
      run_piece_jobs(t.n(), threads, t.jobs());
      EXPECT_EQ(t.out_of_order.load(), 0);
      for (std::size_t k = 0; k < t.n(); ++k) {
        EXPECT_EQ(t.planned[k].load(), 1) << "job " << k;
        EXPECT_EQ(t.finished[k].load(), 1) << "job " << k;
        EXPECT_EQ(t.done[k].load(), 1) << "job " << k;
        for (const auto& runs : t.piece_runs[k]) EXPECT_EQ(runs.load(), 1) << "job " << k;
        for (const auto& runs : t.part_runs[k]) EXPECT_EQ(runs.load(), 1) << "job " << k;
      }
    }
  // No job: nothing is called.
  Layout none{"none", {}, {}};
  Tally t(none);
  run_piece_jobs(0, 4, t.jobs());
  EXPECT_EQ(t.out_of_order.load(), 0);
}

}  // namespace
}  // namespace vesk
