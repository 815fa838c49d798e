// The run's files and the console. Every line written ends in CR LF.
//
// The twelve files are opened at start and stay open to the end. The output
// files are emptied once the deck has been read and accepted: a refused deck
// leaves earlier results untouched, and an accepted one never leaves an
// earlier run's results beside its own, even when it is interrupted.
#pragma once

#include <chrono>

#include <cstdio>
#include <string>
#include <vector>

#include "text/layout.h"

namespace kvar {

// One output channel: a file by fixed name, or the console.
struct Out {
  std::string name;
  int fd = -1;
  bool started = false;  // emptied and written to by this run
  bool console = false;  // standard output rather than a file
  std::string buf;
};

enum Channel {
  out_listing,  // kvar3d.out
  out_ord,      // kvar3d.ord
  out_xy, out_xz, out_yz,
  out_xy1, out_xz1, out_yz1,
  out_xy2, out_xz2, out_yz2,
  out_console,
  nchannel
};

// The file table of one run: the deck, then the Channel entries and any
// extra output files, all in the folder `dir` (empty: the working folder).
struct Files {
  std::string dir;
  std::FILE* deck = nullptr;  // kvar3d.dat
  std::string deck_name = "kvar3d.dat";
  bool deck_created = false;  // there was no deck: opening it made an empty one
  std::string copy;           // the deck's bytes, when `deck` reads a copy of them (a run over ranks)
  std::FILE* held = nullptr;  // and then the deck as opened, which keeps the run's lock
  int folder = -1;            // the folder, locked too: one run in it at a time, whatever its deck
  bool mute = false;          // a rank other than 0: nothing is opened or written
  // A status line on standard error, rewritten in place (text/progress.h):
  // whether the run shows one, whether one is shown now, and when it was.
  bool status_on = false, status_shown = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(), status_at;
  // Where the run's warnings go instead of standard error (a run inside
  // another program, which prints nothing); null: standard error.
  std::vector<std::string>* said = nullptr;
  std::vector<Out> out;       // the Channel entries, then any extra files
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files();  // closes what is still open, writing nothing
};

// The path of a file of the run's folder.
std::string path_of(const Files& f, const std::string& name);

// Opens the twelve files in order: the deck, then the eleven outputs. The
// deck is locked first, so a second run in the same folder is refused before
// it opens anything else.
void open_files(Files& f);
// The channels of a rank that writes nothing: every line goes nowhere.
void mute_files(Files& f);
// Opens the deck alone, for reading only and never creating it (the deck
// check and kvarplot).
void open_deck_only(Files& f);
// Takes the run's advisory lock on the open deck; ends the run when another
// run holds it.
void lock_deck(Files& f);
// Empties every output file and removes what an earlier run left that this
// one does not write (kvar3d.vtk, kvar3d.det, kvarplot's pictures): called
// once the deck is accepted, so that the files of a run never mix with an
// earlier run's.
void start_outputs(Files& f);

// The names of kvarplot's pictures of a plane of kvar3d.vtk begin so.
constexpr const char* plane_picture_prefix = "kvarpiano-";
// The names of kvarplot's pictures of the cuts' estimated errors begin so.
constexpr const char* error_picture_prefix = "kvarerrore-";
// Adds extra output channels by name later (after the run's own files).
int open_extra(Files& f, const std::string& name);
// Writes one line (CR LF added) to a channel.
void put_line(Files& f, int ch, const std::string& line);
// Writes bytes as they are (files with line ends of their own).
void put_raw(Files& f, int ch, const std::string& bytes);
// Writes the lines of a layout applied to values.
void put_layout(Files& f, int ch, const Layout& lay, const std::vector<Val>& vals);
// Pushes buffered lines of a channel (or of all) to the system.
void flush(Files& f, int ch);
void flush_all(Files& f);
// Flushes and closes everything.
void close_files(Files& f);
// Sends console lines to another stream (tests).
void set_console(Files& f, std::FILE* stream);
// Sends the console to /dev/null (kvar3d --quiet).
void quiet_console(Files& f);

}  // namespace kvar
