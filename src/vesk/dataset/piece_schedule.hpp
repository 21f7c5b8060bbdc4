#pragma once

// Runs the work of several jobs at once on the shared pool: each job is
// planned, cut into pieces that any thread may run, and finished in parts
// once its last piece has ended (a collection's parallel point query: one
// job per member, one piece per chunk, the blend into the result in parts).

#include <cstddef>
#include <functional>

namespace vesk {

// The steps of the jobs. Each is called from whichever thread reaches it
// and must not throw: a job keeps its own errors and skips what it no
// longer needs, still reporting its counts.
struct PieceJobs {
  // Plans job k (once per job) and returns its number of pieces.
  std::function<std::size_t(std::size_t k)> plan;
  // Runs piece p of job k (once per piece).
  std::function<void(std::size_t k, std::size_t p)> run_piece;
  // Every piece of job k has ended: returns the number of parts that finish
  // it (0: the job is done).
  std::function<std::size_t(std::size_t k)> finish;
  // Runs finishing part p of job k (once per part).
  std::function<void(std::size_t k, std::size_t p)> finish_part;
  // Job k has ended: every piece and every part (once per job).
  std::function<void(std::size_t k)> done;
  // Plans that spread their own work over the pool's threads, which a
  // thread of the schedule waiting for a plan would not take: every job is
  // then planned first, on its own.
  bool plan_first = false;
};

// Runs jobs 0..n-1 on `threads` threads of the shared pool (the caller
// included) and returns when every job is done.
//
// Planning, running pieces and finishing are one loop: the threads that
// plan no job start on the pieces of the first job planned, and a job whose
// last piece has ended is finished in parts by the threads at hand, ahead of
// further pieces, so that the last job's finish does not fall to one thread
// (or to threads that have to be woken again). Each thread starts on a job
// of its own, from one end of its pieces, and another thread from the other
// end: a job's pieces then mostly run on one core, whose cache keeps what
// they share.
void run_piece_jobs(std::size_t n, int threads, const PieceJobs& jobs);

}  // namespace vesk
