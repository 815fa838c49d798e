#include "text/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/state.h"

namespace kvar {

Files io;

namespace {

const char* const out_names[nchannel] = {
    "kvar3d.out",  "kvar3d.ord",  "kvarxy.txt",  "kvarxz.txt",  "kvaryz.txt", "kvarxy1.txt",
    "kvarxz1.txt", "kvaryz1.txt", "kvarxy2.txt", "kvarxz2.txt", "kvaryz2.txt", "console"};

std::string why() { return std::strerror(errno); }

int open_out(const std::string& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail(name + ": impossibile aprire il file in scrittura (" + why() + ")");
  return fd;
}

void write_all(Out& o) {
  if (o.buf.empty()) return;
  if (!o.started && !o.console) {
    // Only a regular file is emptied: a device or a pipe takes the lines as they come.
    struct stat sb;
    if (::fstat(o.fd, &sb) == 0 && S_ISREG(sb.st_mode) && ::ftruncate(o.fd, 0) != 0)
      fail(o.name + ": impossibile svuotare il file (" + why() + ")");
    o.started = true;
  }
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

void open_files() {
  close_files();
  io.out.assign(nchannel, Out{});
  for (int c = 0; c < nchannel; ++c) io.out[std::size_t(c)].name = out_names[c];
  io.out[out_console].fd = STDOUT_FILENO;
  io.out[out_console].console = true;
  // The deck: a missing deck is created empty, so it reads as a deck that ends at once.
  int fd = ::open(io.deck_name.c_str(), O_RDONLY | O_CLOEXEC);
  io.deck_created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(io.deck_name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    io.deck_created = fd >= 0;
  }
  if (fd < 0) {
    if (errno == EACCES && ::access(io.deck_name.c_str(), F_OK) != 0)
      fail(io.deck_name + ":1: il file non esiste e non si può creare (" + why() + ")");
    fail(io.deck_name + ":1: impossibile aprire il file (" + why() + ")");
  }
  io.deck = ::fdopen(fd, "r");
  if (!io.deck) {
    ::close(fd);
    fail(io.deck_name + ":1: impossibile aprire il file (" + why() + ")");
  }
  lock_deck(fd);
  for (int c = 0; c < out_console; ++c) io.out[std::size_t(c)].fd = open_out(out_names[c]);
}

void lock_deck(int fd) {
  // One run at a time in a folder: the run holds an advisory lock on its deck
  // until it ends (the system drops it when the process ends, however it ends).
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK)
    fail("kvar3d: un'altra esecuzione di kvar3d è in corso in questa cartella (" + io.deck_name +
         " è bloccato): attendere che finisca o lavorare in un'altra cartella");
  std::fprintf(stderr,
               "kvar3d: attenzione: impossibile bloccare %s (%s): un'altra esecuzione nella stessa cartella non "
               "verrebbe riconosciuta\n",
               io.deck_name.c_str(), why().c_str());
}

void start_outputs() {
  for (std::size_t c = 0; c < io.out.size(); ++c) {
    Out& o = io.out[c];
    if (o.console || o.fd < 0 || o.started) continue;
    struct stat sb;
    if (::fstat(o.fd, &sb) == 0 && S_ISREG(sb.st_mode) && ::ftruncate(o.fd, 0) != 0)
      fail(o.name + ": impossibile svuotare il file (" + why() + ")");
    o.started = true;
  }
}

int open_extra(const std::string& name) {
  Out o;
  o.name = name;
  o.fd = open_out(name);
  io.out.push_back(o);
  return int(io.out.size()) - 1;
}

void put_line(int ch, const std::string& line) {
  Out& o = io.out[std::size_t(ch)];
  o.buf += line;
  o.buf += "\r\n";
  if (o.buf.size() >= (1u << 16)) write_all(o);
}

void put_raw(int ch, const std::string& bytes) {
  Out& o = io.out[std::size_t(ch)];
  o.buf += bytes;
  if (o.buf.size() >= (1u << 16)) write_all(o);
}

void put_layout(int ch, const Layout& lay, const std::vector<Val>& vals) {
  for (const std::string& l : apply_layout(lay, vals)) put_line(ch, l);
}

void flush(int ch) { write_all(io.out[std::size_t(ch)]); }

void flush_all() {
  for (Out& o : io.out)
    if (o.fd >= 0) write_all(o);
}

void close_files() {
  if (io.deck) std::fclose(io.deck);
  io.deck = nullptr;
  for (Out& o : io.out) {
    if (o.fd >= 0 && !o.console) ::close(o.fd);
    o.fd = -1;
    o.buf.clear();
  }
}

void set_console(std::FILE* f) {
  if (io.out.size() > std::size_t(out_console)) io.out[out_console].fd = ::fileno(f);
}

}  // namespace kvar
