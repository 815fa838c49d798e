#include "main/options.h"

#include <cstdio>

namespace kvar {

namespace {

const char* const usage =
    "uso: kvar3d [--vtk]\n"
    "\n"
    "Risolve l'equazione del trasporto stazionaria a una velocità in una scatola 3D\n"
    "con le ordinate discrete (S2..S8, diamond difference con fix-up, iterazione\n"
    "sulla sorgente di scattering).\n"
    "\n"
    "Legge dalla cartella corrente:  kvar3d.dat\n"
    "Scrive nella cartella corrente: kvar3d.out (listato), kvar3d.ord (direzioni),\n"
    "  kvarxy.txt kvarxz.txt kvaryz.txt      (flusso sui piani medi)\n"
    "  kvarxy1.txt kvarxz1.txt kvaryz1.txt   (primo strato di celle)\n"
    "  kvarxy2.txt kvarxz2.txt kvaryz2.txt   (ultimo strato di celle)\n"
    "\n"
    "Opzioni:\n"
    "  --vtk       scrive anche kvar3d.vtk: griglia rettilinea VTK con phi, sigt,\n"
    "              sigs e qext per cella (ParaView, VisIt)\n"
    "  --help      mostra questo aiuto\n"
    "  --version   mostra la versione\n"
    "\n"
    "Stato di uscita: 0 convergenza, 1 errore nel deck o nei file,\n"
    "2 riga di comando errata, 3 nessuna convergenza entro 10000000 iterazioni.\n";

}  // namespace

int parse_options(int argc, char** argv, Options& opt) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kvar3d %s\n", KVAR_VERSION);
      return 0;
    }
    if (arg == "--vtk") {
      opt.vtk = true;
      continue;
    }
    std::fprintf(stderr, "kvar3d: opzione non riconosciuta \"%s\" (kvar3d --help per l'uso)\n", arg.c_str());
    return 2;
  }
  return -1;
}

}  // namespace kvar
