// kvarplot: pictures of a run's nine cut files. Run in the folder of a run:
// reads kvar3d.dat and the cut files, writes kvar*.svg and kvarcuts.html.
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "input/deck.h"
#include "output/plot.h"
#include "state/state.h"
#include "text/files.h"

using namespace kvar;

namespace {

const char* const usage =
    "uso: kvarplot [--lin]\n"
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
    "  --help      mostra questo aiuto\n"
    "  --version   mostra la versione\n";

}  // namespace

int main(int argc, char** argv) {
  PlotOptions po;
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
    } else if (arg.rfind("--unit=", 0) == 0 && arg.size() <= 7 + 16) {
      po.unit = arg.substr(7);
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
    write_pictures(s, read_cuts(s), po);
  } catch (const Failure& f) {
    std::fprintf(stderr, "kvarplot: %s\n", f.msg.c_str());
    return f.status;
  }
  return 0;
}
