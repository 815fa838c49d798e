// kvarplot: pictures of a run's nine cut files. Run in the folder of a run:
// reads kvar3d.dat and the cut files, writes kvar*.svg and kvarcuts.html;
// with --plane, the pictures of planes of the run's kvar3d.vtk instead.
#include <sys/file.h>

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

using namespace kvar;

namespace {

const char* const usage =
    "uso: kvarplot [--lin] [--per-panel] [--unit=U] [--errors] [--plane x=V|y=V|z=V ...]\n"
    "\n"
    "Da eseguire nella cartella di un'esecuzione di kvar3d: legge kvar3d.dat e i nove\n"
    "file dei tagli (kvarxy.txt ... kvaryz2.txt) e scrive accanto a loro un'immagine SVG\n"
    "per ciascuno (kvarxy.svg ... kvaryz2.svg) e kvarcuts.html, che le mostra tutte.\n"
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
    "  --help      mostra questo aiuto\n"
    "  --version   mostra la versione\n";

}  // namespace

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
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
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
        std::fprintf(stderr, "kvarplot: --plane \"%s\": si attende x=V, y=V o z=V con V un numero (per esempio --plane x=6.5)\n",
                     w.c_str());
        return 2;
      }
      planes.push_back(p);
    } else {
      std::fprintf(stderr, "kvarplot: opzione non riconosciuta \"%s\" (kvarplot --help per l'uso)\n", arg.c_str());
      return 2;
    }
  }
  try {
    State s;
    Files files;
    open_deck_only(files);
    // A run in progress holds its deck locked, and its cut files are not written yet.
    if (::flock(::fileno(files.deck), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      fail("kvar3d è in esecuzione in questa cartella: i file dei tagli non sono ancora scritti; riprovare quando "
           "finisce");
    Capacity cap;
    cap.unlimited = true;  // whatever the run took, with or without --no-limits
    read_deck(s, files, cap);
    const std::vector<Cut> cuts = read_cuts(s);
    if (planes.empty()) write_pictures(s, cuts, po, errors ? read_errors(s, cuts) : std::vector<Cut>{});
    std::vector<Cut> drawn;
    for (const Plane& p : planes) drawn.push_back(read_plane(s, cuts, p.axis, p.value));  // every one checked first
    for (const Cut& c : drawn) std::printf("%s\n", write_plane(s, cuts, c, po).c_str());
  } catch (const Failure& f) {
    std::fprintf(stderr, "kvarplot: %s\n", f.msg.c_str());
    return f.status;
  }
  return 0;
}
