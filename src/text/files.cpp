#include "text/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/failure.h"
#include "text/language.h"

namespace kvar {

namespace {

const char* const out_names[nchannel] = {
    "kvar3d.out",  "kvar3d.ord",  "kvarxy.txt",  "kvarxz.txt",  "kvaryz.txt", "kvarxy1.txt",
    "kvarxz1.txt", "kvaryz1.txt", "kvarxy2.txt", "kvarxz2.txt", "kvaryz2.txt", "console"};

std::string why() { return std::strerror(errno); }

int open_out(const std::string& path, const std::string& name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail(name + ": impossibile aprire il file in scrittura (" + why() + ")");
  return fd;
}

void empty_file(Out& o) {
  // Only a regular file is emptied: a device or a pipe takes the lines as they come.
  struct stat sb;
  if (::fstat(o.fd, &sb) == 0 && S_ISREG(sb.st_mode) && ::ftruncate(o.fd, 0) != 0)
    fail(o.name + ": impossibile svuotare il file (" + why() + ")");
  o.started = true;
}

void write_all(Out& o) {
  if (o.buf.empty()) return;
  if (!o.started && !o.console) empty_file(o);
  const char* p = o.buf.data();
  std::size_t left = o.buf.size();
  while (left > 0) {
    ssize_t n = ::write(o.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string name = o.console ? "standard output" : o.name;
      o.buf.clear();
      fail(name + ": errore di scrittura (" + why() + ")");
    }
    p += n;
    left -= std::size_t(n);
  }
  o.buf.clear();
}

}  // namespace

Files::~Files() {
  if (deck) std::fclose(deck);
  if (held) std::fclose(held);
  if (folder >= 0) ::close(folder);
  for (Out& o : out)
    if (o.fd >= 0 && !o.console) ::close(o.fd);
}

std::string path_of(const Files& f, const std::string& name) { return f.dir.empty() ? name : f.dir + "/" + name; }

void open_files(Files& f) {
  close_files(f);
  f.out.assign(nchannel, Out{});
  for (int c = 0; c < nchannel; ++c) f.out[std::size_t(c)].name = out_names[c];
  f.out[out_console].fd = STDOUT_FILENO;
  f.out[out_console].console = true;
  // The deck: a missing deck is created empty, so it reads as a deck that ends at once.
  const std::string deck = path_of(f, f.deck_name);
  int fd = ::open(deck.c_str(), O_RDONLY | O_CLOEXEC);
  f.deck_created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(deck.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    f.deck_created = fd >= 0;
  }
  if (fd < 0) {
    if (errno == EACCES && ::access(deck.c_str(), F_OK) != 0)
      fail(f.deck_name + ":1: il file non esiste e non si può creare (" + why() + ")");
    fail(f.deck_name + ":1: impossibile aprire il file (" + why() + ")");
  }
  f.deck = ::fdopen(fd, "r");
  if (!f.deck) {
    ::close(fd);
    fail(f.deck_name + ":1: impossibile aprire il file (" + why() + ")");
  }
  lock_deck(f);
  for (int c = 0; c < out_console; ++c) f.out[std::size_t(c)].fd = open_out(path_of(f, out_names[c]), out_names[c]);
}

void mute_files(Files& f) {
  f.mute = true;
  f.out.assign(nchannel, Out{});
  for (int c = 0; c < nchannel; ++c) f.out[std::size_t(c)].name = out_names[c];
}

void open_deck_only(Files& f) {
  f.deck = std::fopen(path_of(f, f.deck_name).c_str(), "r");
  if (!f.deck) fail(f.deck_name + ":1: impossibile leggere il file (" + why() + ")");
}

void lock_deck(Files& f) {
  // One run at a time in a folder: the run holds an advisory lock on its deck
  // until it ends (the system drops it when the process ends, however it ends),
  // and one on the folder, which a run of another deck there also asks for.
  if (::flock(::fileno(f.deck), LOCK_EX | LOCK_NB) == 0) {
    f.folder = ::open(f.dir.empty() ? "." : f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.folder < 0 || ::flock(f.folder, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    fail("kvar3d: un'altra esecuzione di kvar3d è in corso in questa cartella, con un altro deck: attendere "
         "che finisca o lavorare in un'altra cartella");
  }
  if (errno == EWOULDBLOCK)
    fail("kvar3d: un'altra esecuzione di kvar3d è in corso in questa cartella (" + f.deck_name +
         " è bloccato): attendere che finisca o lavorare in un'altra cartella");
  std::fputs(speak("kvar3d: attenzione: impossibile bloccare " + f.deck_name + " (" + why() +
                   "): un'altra esecuzione nella stessa cartella non verrebbe riconosciuta\n")
                 .c_str(),
             stderr);
}

// Files of an earlier run that a run may not write again: the optional
// outputs and the pictures drawn from the cut files.
bool earlier_output(const std::string& name) {
  static const char* const fixed[] = {"kvar3d.vtk",  "kvar3d.det",   "kvarcuts.html", "kvarxy.svg",  "kvarxz.svg",
                                      "kvaryz.svg",  "kvarxy1.svg",  "kvarxz1.svg",   "kvaryz1.svg", "kvarxy2.svg",
                                      "kvarxz2.svg", "kvaryz2.svg"};
  for (const char* n : fixed)
    if (name == n) return true;
  const bool svg = name.size() > 4 && name.compare(name.size() - 4, 4, ".svg") == 0;
  return svg && (name.rfind(plane_picture_prefix, 0) == 0 || name.rfind(error_picture_prefix, 0) == 0);
}

void start_outputs(Files& f) {
  for (Out& o : f.out)
    if (!o.console && o.fd >= 0 && !o.started) empty_file(o);
  if (f.mute) return;
  // Whatever an earlier run left that this one does not write goes, so that
  // every file of the folder belongs to one run.
  DIR* d = ::opendir(f.dir.empty() ? "." : f.dir.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    bool ours = false;
    for (const Out& o : f.out) ours = ours || o.name == name;
    if (!ours && earlier_output(name)) gone.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : gone)
    if (::unlink(path_of(f, name).c_str()) != 0 && errno != ENOENT)
      fail(name + ": impossibile rimuovere il file di un'esecuzione precedente (" + why() + ")");
}

int open_extra(Files& f, const std::string& name) {
  Out o;
  o.name = name;
  if (!f.mute) o.fd = open_out(path_of(f, name), name);
  f.out.push_back(o);
  return int(f.out.size()) - 1;
}

void put_line(Files& f, int ch, const std::string& line) {
  if (f.mute) return;
  Out& o = f.out[std::size_t(ch)];
  o.buf += line;
  o.buf += "\r\n";
  if (o.buf.size() >= (1u << 16)) write_all(o);
}

void put_raw(Files& f, int ch, const std::string& bytes) {
  if (f.mute) return;
  Out& o = f.out[std::size_t(ch)];
  o.buf += bytes;
  if (o.buf.size() >= (1u << 16)) write_all(o);
}

void put_layout(Files& f, int ch, const Layout& lay, const std::vector<Val>& vals) {
  for (const std::string& l : apply_layout(lay, vals)) put_line(f, ch, l);
}

void flush(Files& f, int ch) {
  if (!f.mute) write_all(f.out[std::size_t(ch)]);
}

void flush_all(Files& f) {
  for (Out& o : f.out)
    if (o.fd >= 0) write_all(o);
}

void close_files(Files& f) {
  if (f.deck) std::fclose(f.deck);
  f.deck = nullptr;
  if (f.held) std::fclose(f.held);
  f.held = nullptr;
  if (f.folder >= 0) ::close(f.folder);
  f.folder = -1;
  for (Out& o : f.out) {
    if (o.fd >= 0 && !o.console) ::close(o.fd);
    o.fd = -1;
    o.buf.clear();
  }
}

void set_console(Files& f, std::FILE* stream) {
  if (f.out.size() > std::size_t(out_console)) f.out[out_console].fd = ::fileno(stream);
}

void quiet_console(Files& f) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("kvar3d: impossibile aprire /dev/null per --quiet (" + why() + ")");
  Out& o = f.out[out_console];
  o.fd = fd;
  // Still the console: never emptied nor closed before the process ends.
}

}  // namespace kvar
