// kvarplot: pictures of a run's nine cut files. Run in the folder of a run:
// reads kvar3d.dat and the cut files, writes kvar*.svg and kvarcuts.html;
// with --plane, the pictures of planes of the run's kvar3d.vtk instead.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/deck.h"
#include "output/plot.h"
#include "state/state.h"
#include "text/files.h"
#include "text/language.h"

using namespace kvar;

namespace {

const char* const usage =
    "uso: kvarplot [CARTELLA | DECK] [--lin] [--per-panel] [--unit=U] [--errors] [--plane x=V|y=V|z=V ...]\n"
    "               [--lang=it|en]\n"
    "\n"
    "Nella cartella di un'esecuzione di kvar3d (quella corrente, CARTELLA o quella di\n"
    "DECK): legge il deck (kvar3d.dat, o l'unico file .dat della cartella, o DECK) e i\n"
    "nove file dei tagli (kvarxy.txt ... kvaryz2.txt) e scrive accanto a loro un'immagine\n"
    "SVG per ciascuno (kvarxy.svg ... kvaryz2.svg) e kvarcuts.html, che le mostra tutte;\n"
    "dice in una riga che cosa ha scritto e dove.\n"
    "Ogni cella ha la sua estensione vera; scala dei colori logaritmica, la stessa\n"
    "per tutti e nove i tagli, così che lo stesso colore vuol dire lo stesso flusso.\n"
    "\n"
    "Opzioni:\n"
    "  --lin       scala dei colori lineare\n"
    "  --per-panel ogni immagine con la sua scala dei colori\n"
    "  --unit=U    unità di lunghezza scritta sugli assi (U = cm; --unit= per nessuna)\n"
    "  --errors    accanto a ogni taglio il suo errore relativo stimato, dalle barre\n"
    "              d'errore di kvar3d.vtk (kvar3d --error-bars): kvarerrore-xy.svg ...\n"
    "  --plane x=V invece dei nove tagli, il piano per la cella che contiene x = V\n"
    "              (o y=V, z=V; ripetibile), dal file 3D kvar3d.vtk dell'esecuzione\n"
    "              (kvar3d --vtk), sulla scala dei colori dei nove tagli: scrive\n"
    "              kvarpiano-xI.svg (I la cella) e ne dice il nome\n"
    "  --lang=it|en\n"
    "              la lingua di messaggi, aiuto e immagini (come kvar3d; anche\n"
    "              KVAR3D_LANG=en)\n"
    "  --help      mostra questo aiuto\n"
    "  --version   mostra la versione\n";

}  // namespace

// Goes to the run's folder (`where`: a folder, a deck's path, or empty for
// the working folder) and returns its deck's name there: the deck named, or
// kvar3d.dat, or the folder's one .dat file.
std::string run_deck(const std::string& where) {
  struct stat st {};
  const bool file = !where.empty() && ::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const std::size_t slash = where.find_last_of('/');
  const std::string dir = file ? (slash == std::string::npos ? "" : slash == 0 ? "/" : where.substr(0, slash)) : where;
  if (!dir.empty() && ::chdir(dir.c_str()) != 0)
    fail(dir + ": impossibile entrare nella cartella (" + std::strerror(errno) + ")", 2);
  if (file) return slash == std::string::npos ? where : where.substr(slash + 1);
  if (::access("kvar3d.dat", F_OK) == 0) return "kvar3d.dat";
  std::vector<std::string> decks;
  if (DIR* d = ::opendir(".")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dat") == 0) decks.push_back(n);
    }
    ::closedir(d);
  }
  if (decks.size() == 1) return decks[0];
  fail(std::string(where.empty() ? "nella cartella corrente" : "in " + where) + " non c'è kvar3d.dat" +
           (decks.empty() ? " né altri file .dat" : " e ci sono " + std::to_string(decks.size()) + " file .dat") +
           ": dare il percorso del deck (kvarplot CARTELLA/nome.dat)",
       2);
}

// The run's folder as said to the user.
std::string folder_name(const std::string& where) {
  struct stat st {};
  if (where.empty()) return "questa cartella";
  if (::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::size_t slash = where.find_last_of('/');
    return slash == std::string::npos ? "questa cartella" : where.substr(0, slash + 1);
  }
  return where;
}

// A plane asked for: its axis and the coordinate it passes through.
struct Plane {
  int axis;
  double value;
};

// "x=V", "y=V" or "z=V" with V a number; false otherwise.
bool plane_of(const std::string& w, Plane& p) {
  if (w.size() < 3 || w[1] != '=' || (w[0] != 'x' && w[0] != 'y' && w[0] != 'z')) return false;
  p.axis = w[0] - 'x';
  char* end = nullptr;
  p.value = std::strtod(w.c_str() + 2, &end);
  return *end == '\0' && std::isfinite(p.value);
}

int main(int argc, char** argv) {
  PlotOptions po;
  std::vector<Plane> planes;
  bool errors = false;
  std::string where;  // the run's folder or deck, as the line names it
  if (std::string wrong; !choose_language(argc, argv, wrong)) {
    std::fputs(speak("kvarplot: valore non valido in \"" + wrong + "\": serve it o en\n").c_str(), stderr);
    return 2;
  }
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.rfind("--lang=", 0) == 0) continue;
    if (arg == "--help" || arg == "-h") {
      std::fputs(speak(usage).c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kvarplot %s\n", KVAR_VERSION);
      return 0;
    }
    if (arg == "--lin") {
      po.log = false;
    } else if (arg == "--per-panel") {
      po.per_panel = true;
    } else if (arg == "--errors") {
      errors = true;
    } else if (arg.rfind("--unit=", 0) == 0 && arg.size() <= 7 + 16) {
      po.unit = arg.substr(7);
    } else if (arg == "--plane" || arg.rfind("--plane=", 0) == 0) {
      const std::string w = arg == "--plane" ? (a + 1 < argc ? argv[++a] : "") : arg.substr(8);
      Plane p;
      if (!plane_of(w, p)) {
        std::fputs(speak("kvarplot: --plane \"" + w + "\": si attende x=V, y=V o z=V con V un numero (per esempio --plane x=6.5)\n").c_str(),
                   stderr);
        return 2;
      }
      planes.push_back(p);
    } else if (!arg.empty() && arg[0] != '-' && where.empty()) {
      where = arg;
    } else {
      std::fputs(speak("kvarplot: opzione non riconosciuta \"" + arg + "\" (kvarplot --help per l'uso)\n").c_str(), stderr);
      return 2;
    }
  }
  try {
    State s;
    Files files;
    const std::string folder = folder_name(where);  // before run_deck() goes there
    files.deck_name = run_deck(where);
    open_deck_only(files);
    // A run in progress holds its deck locked, and its cut files are not written yet.
    if (::flock(::fileno(files.deck), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      fail("kvar3d è in esecuzione in questa cartella: i file dei tagli non sono ancora scritti; riprovare quando "
           "finisce");
    Capacity cap;
    cap.unlimited = true;  // whatever the run took, with or without --no-limits
    read_deck(s, files, cap);
    const std::vector<Cut> cuts = read_cuts(s);
    if (planes.empty()) {
      write_pictures(s, cuts, po, errors ? read_errors(s, cuts) : std::vector<Cut>{});
      std::fputs(speak(std::string("kvarplot: scritti kvarcuts.html e kvarxy.svg ... kvaryz2.svg") +
                       (errors ? ", kvarerrore-xy.svg ... kvarerrore-yz2.svg" : "") + " in " + folder + "\n")
                     .c_str(),
                 stdout);
    }
    std::vector<Cut> drawn;
    for (const Plane& p : planes) drawn.push_back(read_plane(s, cuts, p.axis, p.value));  // every one checked first
    for (const Cut& c : drawn) std::printf("%s\n", speak(write_plane(s, cuts, c, po)).c_str());
  } catch (const Failure& f) {
    std::fprintf(stderr, "kvarplot: %s\n", speak(f.msg).c_str());
    return f.status;
  }
  return 0;
}
