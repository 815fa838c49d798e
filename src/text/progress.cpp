/*
 * Draws one-line messages on standard error that start with a carriage return and overwrite the
 * line before. status_line keeps its throttle state in Files. Progress counts steps from any
 * thread but draws only from the thread flagged first.
 */
#include "text/progress.h"

#include <unistd.h>

#include <cstdio>

#include "text/files.h"
#include "text/language.h"

namespace kvar {

void status_line(Files& files, const std::string& text, bool now) {
  if (!files.status_on) return;
  const auto t = std::chrono::steady_clock::now();
  // A text arriving within 250 ms of the last one is dropped.
  if (!now && files.status_shown && t - files.status_at < std::chrono::milliseconds(250)) return;
  files.status_at = t;
  files.status_shown = true;
  // The text is cut and padded to 78 columns, so a shorter text covers the one before.
  std::fprintf(stderr, "\r%-78s", speak(text).substr(0, 78).c_str());
  std::fflush(stderr);
}

void clear_status(Files& files) {
  if (!files.status_shown) return;
  files.status_shown = false;
  std::fprintf(stderr, "\r%*s\r", 78, "");
  std::fflush(stderr);
}

Progress::Progress(const std::string& what, long total, bool allowed)
    : on_(allowed && ::isatty(STDERR_FILENO) == 1 && total > 0), what_(what), total_(total) {
  t0_ = last_ = std::chrono::steady_clock::now();
  if (on_) show(0);
}

Progress::~Progress() {
  if (on_) std::fprintf(stderr, "\r%*s\r", 78, "");
}

void Progress::step(long n, bool first_thread) {
  const long done = done_.fetch_add(n, std::memory_order_relaxed) + n;
  if (!on_ || !first_thread) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(500)) return;
  last_ = now;
  show(done);
}

void Progress::show(long done) {
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  const double part = double(done) / double(total_);
  char left[48] = "";
  // Linear extrapolation: 10 s spent at 25 % gives 10 / 0.25 - 10 = 30 s left.
  if (done > 0) std::snprintf(left, sizeof left, "%.0f", spent / part - spent);
  char done_part[48];
  std::snprintf(done_part, sizeof done_part, "%3.0f %%, %.0f s", 100 * part, spent);
  const std::string rest = done_part + (done > 0 ? ", restano circa " + std::string(left) + " s" : "");
  std::fprintf(stderr, "\rkvar3d: %s %s   ", speak(what_).c_str(), speak(rest).c_str());
  std::fflush(stderr);
}

}  // namespace kvar
