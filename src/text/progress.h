// Progress of long work on standard error: the fraction done, the time spent
// and the time left, on one line that rewrites itself. Only when standard
// error is a terminal; otherwise it prints nothing at all.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace kvar {

struct Files;

// The run's status line (files.status_on, standard error a terminal): the
// text replaces the line shown, at most four times a second unless `now`.
void status_line(Files& files, const std::string& text, bool now = false);
// Clears the status line, if one is shown, before anything else is written
// to standard error.
void clear_status(Files& files);

class Progress {
 public:
  // Shown only where standard error is a terminal and `allowed`.
  Progress(const std::string& what, long total, bool allowed = true);
  ~Progress();  // clears the line
  // n more steps done; called from any thread, shown from the calling thread
  // when it is the first thread and half a second has passed.
  void step(long n, bool first_thread);

 private:
  void show(long done);
  bool on_;
  std::string what_;
  long total_;
  std::atomic<long> done_{0};
  std::chrono::steady_clock::time_point t0_, last_;
};

}  // namespace kvar
