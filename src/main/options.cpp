/*
 * Turns the command line into Settings in one left-to-right pass and reports through its return
 * value what the caller should do: 0 after help or version, 2 after a bad argument (with a message
 * on standard error), -1 when the run should go on. Messages go through tell(), so they are in the
 * language that choose_language() settled before the loop. Flags that repeat simply overwrite, so
 * the last one wins. Only the first bad argument is reported, and help or version returns at once,
 * so an argument that comes after them is never checked.
 */
#include "main/options.h"

#include "sweep/sweep.h"
#include "text/language.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace kvar {

namespace {

// Printed by --help through tell(), so it is translated like every other message; the exit
// statuses listed at its end are the ones that main() and the run return, not parse_options()
// alone.
const char* const usage =
    "uso: kvar3d [CARTELLA | DECK] [--check] [--summary] [--quiet] [--progress]\n"
    "            [--accelerate] [--relative] [--vtk] [--scheme=dd|ld] [--error-bars]\n"
    "            [--first-collision[=N]] [--images=K] [--detectors FILE] [--trace=boxes|cells]\n"
    "            [--sweep=fast|plain] [--no-limits] [--max-passes=N]\n"
    "            [--kernel=portable|sse2|avx2|avx512]\n"
    "            [--ranks=PXxPY] [--zblocks=N] [--quadrature=PxA] [--lang=it|en]\n"
    "\n"
    "Risolve l'equazione del trasporto stazionaria a una velocità in una scatola 3D\n"
    "con le ordinate discrete (S2..S8, diamond difference con fix-up, iterazione\n"
    "sulla sorgente di scattering).\n"
    "\n"
    "Legge dalla cartella corrente (o da CARTELLA):  kvar3d.dat (o DECK)\n"
    "Scrive nella stessa cartella: kvar3d.out (listato), kvar3d.ord (direzioni),\n"
    "  kvarxy.txt kvarxz.txt kvaryz.txt      (flusso sui piani medi)\n"
    "  kvarxy1.txt kvarxz1.txt kvaryz1.txt   (primo strato di celle)\n"
    "  kvarxy2.txt kvarxz2.txt kvaryz2.txt   (ultimo strato di celle)\n"
    "\n"
    "Opzioni:\n"
    "  --check     legge solo il deck e mostra che cosa ne ha capito (mesh, regioni,\n"
    "              materiali, facce, quadratura) e che cosa sembra un errore; non\n"
    "              calcola nulla e non crea né tocca alcun file\n"
    "  CARTELLA    legge CARTELLA/kvar3d.dat e scrive in CARTELLA, da qualunque\n"
    "              cartella corrente; se il deck non c'è si ferma senza creare nulla\n"
    "  DECK        il percorso di un deck (per esempio studi/lastra.dat): lo legge e\n"
    "              scrive accanto a lui i file di sempre, con gli stessi nomi; una\n"
    "              sola esecuzione per cartella, qualunque sia il deck\n"
    "  --quiet     niente sullo standard output; il listato e i file come senza;\n"
    "              errori e avvisi restano sullo standard error\n"
    "  --progress  sullo standard error, se è un terminale, una riga che si riscrive:\n"
    "              iterazione, Errphi e tol, rapporto delle ultime iterazioni, quante\n"
    "              ne restano a quel ritmo, tempo trascorso (anche con --quiet)\n"
    "  --summary   alla fine scrive sullo standard error un riepilogo: iterazioni,\n"
    "              convergenza, bilancio delle particelle, tempi\n"
    "  --accelerate\n"
    "              iterazione accelerata (DSA con Anderson): lo stesso problema in molte\n"
    "              meno spazzate quando lo scattering domina\n"
    "  --scheme=dd|ld\n"
    "              lo schema spaziale: dd, diamond difference con fix-up (predefinito),\n"
    "              o ld, lineare discontinuo (trilineare in ogni cella, senza fix-up):\n"
    "              molto più preciso su celle di uno o due cammini liberi medi; i file\n"
    "              riportano le medie di cella; con --accelerate l'iterazione è GMRES\n"
    "              con DSA; anche su più processi MPI\n"
    "  --relative  la variazione di ogni iterazione (Errphi) è relativa al flusso,\n"
    "              |phi - phiold| / |phi|, e tol vale per quella: conta per le celle\n"
    "              di flusso piccolo, lontane dalla sorgente, come per le altre; la\n"
    "              convergenza chiede Errphi < tol in dieci iterazioni di fila\n"
    "  --vtk       scrive anche kvar3d.vtk: griglia rettilinea VTK con phi, sigt,\n"
    "              sigs e qext per cella (ParaView, VisIt)\n"
    "  --error-bars\n"
    "              risolve lo stesso problema anche sulla mesh con ogni cella divisa in\n"
    "              2 x 2 x 2 e con il doppio dei coseni polari (S2, S4, S6, S8: gli\n"
    "              insiemi prodotto 2x1, 4x2, 6x2, 8x3; P x A: 2P x A) e stima\n"
    "              l'errore di ogni cella: maglia, direzioni, iterazione; li scrive in\n"
    "              kvar3d.vtk (err_mesh, err_dirs, err_iter: implica --vtk) e dice il\n"
    "              più grande sullo standard error (con --summary, per ogni file dei\n"
    "              tagli); costa circa dieci volte l'esecuzione semplice\n"
    "  --first-collision[=N]\n"
    "              calcola il flusso non collidente con il tracciamento dei raggi:\n"
    "              lontano dalla sorgente, verso punti di Gauss nel suo volume;\n"
    "              vicino, N x N direzioni per faccia della sua scatola (N = 16);\n"
    "              risolve con le ordinate discrete solo il flusso collidente;\n"
    "              non ammette flussi entranti positivi sulle facce\n"
    "  --quadrature=PxA\n"
    "              al posto dell'insieme S2..S8 del deck, l'insieme prodotto di P coseni\n"
    "              polari di Gauss-Legendre per emisfero e A azimuti per ottante\n"
    "              (8 P A direzioni, P e A da 1 a 16); kvar3d.ord lo elenca\n"
    "  --images=K  copie speculari per lato dove riflettono entrambe le facce di un\n"
    "              asse (K = 2)\n"
    "  --detectors FILE\n"
    "              scrive kvar3d.det: per ogni rivelatore del file (nome x y z per riga)\n"
    "              la cella, il suo phi, il flusso non collidente e il flusso\n"
    "              dell'ultimo volo nel punto\n"
    "  --trace=boxes|cells\n"
    "              i raggi della prima collisione e dei rivelatori attraversano blocchi\n"
    "              uniformi di celle (predefinito, dove i blocchi sono pochi) o le celle\n"
    "              una per una; danno lo stesso flusso a meno degli arrotondamenti\n"
    "  --sweep=fast|plain\n"
    "              la spazzata veloce (predefinita) o quella semplice, cella per cella\n"
    "              come si legge il bilancio; danno gli stessi bit\n"
    "  --max-passes=N\n"
    "              finisce dopo N iterazioni anche senza convergenza (stato 3), con\n"
    "              tutti i file scritti dal flusso raggiunto\n"
    "  --kernel=portable|sse2|avx2|avx512\n"
    "              il kernel della spazzata veloce (predefinito: il migliore che la\n"
    "              macchina ha); danno gli stessi bit. portable è costruito senza\n"
    "              istruzioni specifiche (su x86-64 usa SSE2, e sse2 è lo stesso)\n"
    "  --no-limits toglie i limiti di 50 x 50 x 110 celle: la mesh è limitata solo\n"
    "              dalla memoria disponibile\n"
    "  --ranks=PXxPY\n"
    "              con mpirun (build con KVAR_MPI): divide il piano x-y in PX x PY\n"
    "              parti, una per processo (predefinito: tra le griglie che usano\n"
    "              più processi, quella con i lati delle parti più corti)\n"
    "  --zblocks=N la spazzata procede in N blocchi lungo z (con più processi i\n"
    "              vicini a valle partono dopo il primo blocco; predefinito: 1 in un\n"
    "              solo processo, con più processi sqrt((PX + PY - 2) nz / (W - 1)),\n"
    "              W le colonne spazzate insieme: 8 con AVX-512, 4 con AVX2,\n"
    "              2 altrimenti)\n"
    "  --lang=it|en\n"
    "              la lingua di messaggi, aiuto, --check, --summary, listato e\n"
    "              immagini: it, italiano (predefinito), o en, inglese; anche\n"
    "              KVAR3D_LANG=en nell'ambiente; la lingua della macchina non conta\n"
    "  --help      mostra questo aiuto\n"
    "  --version   mostra la versione\n"
    "\n"
    "Il deck, libero, letto dall'alto in basso (un esempio: examples/kvar3d.dat);\n"
    "i commenti sono righe di testo qualsiasi:\n"
    "  titolo\n"
    "  nintx ninty nintz nord              (nord: 2, 4, 6 o 8)\n"
    "  commento, poi nintx righe: larghezza celle   (e così per y e z)\n"
    "  commento, poi: sigma_t sigma_s Q    (il fondo di ogni cella)\n"
    "  commento, poi: nreg\n"
    "  due commenti, poi nreg righe: x1 x2 y1 y2 z1 z2 sigma_t sigma_s Q\n"
    "      (una scatola; con x2 <= 0 un cilindro lungo z attorno a (x1, y1) di\n"
    "      raggio |x2|; una regione prende le celle di cui contiene il centro)\n"
    "  due commenti, poi i valori delle facce x=0 x=X y=0 y=Y z=0 z=Z\n"
    "      (0 vuoto, > 0 flusso entrante, < 0 riflettente)\n"
    "  commento, poi: tol\n"
    "kvar3d --check dice che cosa ne ha capito.\n"
    "\n"
    "Stato di uscita: 0 convergenza, 1 errore nel deck o nei file (anche un'altra\n"
    "esecuzione in corso nella stessa cartella), 2 riga di comando errata o file dei\n"
    "rivelatori inutilizzabile, 3 nessuna convergenza entro 10000000 iterazioni (o\n"
    "--max-passes) o flusso non finito, 130 e 143 interrotto da SIGINT o SIGTERM\n"
    "(i file riportano il flusso dell'ultima iterazione).\n";

// A whole number in [lo, hi], written as digits only.
bool whole(const std::string& s, int lo, int hi, int& v) {
  // Accepts digits only, so a sign, blanks, a decimal point and the empty string are all rejected;
  // the limit of six digits keeps atoi below int overflow, since the largest value it can then see
  // is 999999. Leading zeros pass: "007" gives 7.
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  // No error check is needed here, because the string is already known to hold one to six digits.
  v = std::atoi(s.c_str());
  return v >= lo && v <= hi;
}

// Writes a message in the chosen language.
void tell(std::FILE* to, const std::string& text) { std::fputs(speak(text).c_str(), to); }

// Every rejected value goes through here, so each of them gives the same message shape and exit
// status 2; callers return its result directly.
int bad(const std::string& arg, const char* why) {
  tell(stderr, "kvar3d: valore non valido in \"" + arg + "\": " + why + "\n");
  return 2;
}


}  // namespace

// The value -1 means "continue", because main() stops whenever the result is 0 or more.
int parse_options(int argc, char** argv, Settings& opt) {
  std::string placed;  // the folder or the deck the line names
  // The language is chosen from the whole line before anything else is parsed; its own error
  // message is therefore also in the fallback language, and its value is reported by itself,
  // without the "--lang=" part.
  if (std::string wrong; !choose_language(argc, argv, wrong)) return bad(wrong, "serve it o en");
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    // --lang= was already consumed by choose_language(), so it is skipped here, in any position
    // and however often it appears.
    if (arg.rfind("--lang=", 0) == 0) continue;
    // Help returns before the remaining arguments are looked at: "kvar3d --help --bogus" prints
    // the usage and returns 0, while "kvar3d --bogus --help" returns 2.
    if (arg == "--help" || arg == "-h") {
      tell(stdout, usage);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kvar3d %s\n", KVAR_VERSION);
      return 0;
    }
    if (arg == "--check") {
      opt.check = true;
      continue;
    }
    if (arg == "--summary") {
      opt.summary = true;
      continue;
    }
    // A single flag with two exact spellings; any other --trace= value is not matched here and
    // falls through to "unrecognized option" at the end.
    if (arg == "--trace=cells" || arg == "--trace=boxes") {
      opt.trace_cells = arg == "--trace=cells";
      continue;
    }
    if (arg == "--sweep=plain" || arg == "--sweep=fast") {
      opt.plain = arg == "--sweep=plain";
      continue;
    }
    if (arg == "--no-limits") {
      opt.no_limits = true;
      continue;
    }
    if (arg == "--accelerate") {
      opt.accelerate = true;
      continue;
    }
    // The two accepted spellings are tested before the prefix check below, so only a scheme other
    // than dd or ld reaches that rejection.
    if (arg == "--scheme=dd" || arg == "--scheme=ld") {
      opt.scheme = arg == "--scheme=ld" ? Scheme::ld : Scheme::dd;
      continue;
    }
    if (arg.rfind("--scheme=", 0) == 0) return bad(arg, "serve dd o ld");
    if (arg == "--relative") {
      opt.relative = true;
      continue;
    }
    if (arg == "--vtk") {
      opt.vtk = true;
      continue;
    }
    // Error bars are written into kvar3d.vtk, so this flag switches vtk on as well; a later --vtk
    // adds nothing.
    if (arg == "--error-bars") {
      opt.error_bars = true;
      opt.vtk = true;
      continue;
    }
    if (arg == "--first-collision") {
      opt.first = true;
      continue;
    }
    // The prefix has 18 characters, so substr(18) is N: "--first-collision=32" sets rays to 32 and
    // turns first collision on. The bare form leaves rays as Settings had it.
    if (arg.rfind("--first-collision=", 0) == 0) {
      if (!whole(arg.substr(18), 1, 128, opt.rays)) return bad(arg, "serve un intero N da 1 a 128");
      opt.first = true;
      continue;
    }
    if (arg.rfind("--images=", 0) == 0) {
      if (!whole(arg.substr(9), 0, 50, opt.images)) return bad(arg, "serve un intero K da 0 a 50");
      continue;
    }
    if (arg.rfind("--ranks=", 0) == 0) {
      const std::string v = arg.substr(8);
      const std::size_t x = v.find('x');
      // The split is made at the first 'x': "4x2" gives grid 4 and 2, while "4x2x1" fails because
      // "2x1" is not all digits; "x2" fails because its first part is empty.
      if (x == std::string::npos || !whole(v.substr(0, x), 1, 99999, opt.grid[0]) ||
          !whole(v.substr(x + 1), 1, 99999, opt.grid[1]))
        return bad(arg, "serve PXxPY, due interi positivi come 4x2");
      continue;
    }
    if (arg.rfind("--quadrature=", 0) == 0) {
      const std::string v = arg.substr(13);
      const std::size_t x = v.find('x');
      // This is the same split as --ranks, with each side limited to 1..16: "8x12" sets polar 8
      // and azimuths 12.
      if (x == std::string::npos || !whole(v.substr(0, x), 1, 16, opt.polar) || !whole(v.substr(x + 1), 1, 16, opt.azimuths))
        return bad(arg, "serve PxA, due interi da 1 a 16 come 8x12");
      continue;
    }
    if (arg.rfind("--kernel=", 0) == 0) {
      opt.isa = kernel_named(arg.substr(9));
      // kernel_named() has two failure values here: -2 is rejected as a wrong name, and -1 gets
      // its own message naming best_isa()'s kernel instead. Both exit with 2.
      if (opt.isa == -2) return bad(arg, "serve portable, sse2, avx2 o avx512");
      if (opt.isa == -1) {
        tell(stderr, "kvar3d: il kernel \"" + arg.substr(9) + "\" non c'è su questa macchina o in questa build: il migliore qui è " +
                         kernel_name(best_isa()) + "\n");
        return 2;
      }
      continue;
    }
    // Both values are capped at 999999 because whole() takes at most six digits.
    if (arg.rfind("--max-passes=", 0) == 0) {
      if (!whole(arg.substr(13), 1, 999999, opt.max_passes)) return bad(arg, "serve un intero N da 1 a 999999");
      continue;
    }
    if (arg.rfind("--zblocks=", 0) == 0) {
      if (!whole(arg.substr(10), 1, 999999, opt.zblocks)) return bad(arg, "serve un intero N da 1 a 999999");
      continue;
    }
    if (arg == "--detectors" || arg.rfind("--detectors=", 0) == 0) {
      if (arg == "--detectors") {
        if (a + 1 >= argc) return bad(arg, "manca il nome del file dei rivelatori");
        // The separate form takes the next argument whatever it is, even one that starts with '-',
        // and skips it in the loop.
        opt.detectors = argv[++a];
      } else {
        opt.detectors = arg.substr(12);
      }
      // This catches "--detectors=" with nothing after it, and an empty next argument.
      if (opt.detectors.empty()) return bad(arg, "manca il nome del file dei rivelatori");
      continue;
    }
    if (arg == "--quiet") {
      opt.quiet = true;
      continue;
    }
    if (arg == "--progress") {
      opt.progress = true;
      continue;
    }
    // A bare word is the folder or the deck. An empty argument fails the first test and ends up as
    // an unrecognized option.
    if (!arg.empty() && arg[0] != '-') {
      // A second bare word is an error, not a replacement, so the line can never name two places.
      if (!placed.empty()) {
        tell(stderr, "kvar3d: una sola cartella o un solo deck, non \"" + placed + "\" e \"" + arg + "\" (kvar3d --help per l'uso)\n");
        return 2;
      }
      placed = arg;
      // A deck's path: its folder holds the outputs. Anything else names a folder.
      struct stat st {};
      // Only an existing regular file counts as a deck. A directory, or a path that does not
      // exist, is taken as a folder below, and whether that folder exists is left to whoever later
      // opens it.
      const bool file = ::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      const bool named = arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".dat") == 0;
      // A name ending in ".dat" that is not an existing file is rejected here, rather than being
      // taken as a folder with that name.
      if (!file && named) {
        tell(stderr, "kvar3d: " + arg + " non c'è: serve il percorso di un deck esistente o una cartella\n");
        return 2;
      }
      if (file) {
        const std::size_t slash = arg.find_last_of('/');
        // The deck's path is split at the last slash: "studi/lastra.dat" gives dir "studi" and
        // deck "lastra.dat", "/lastra.dat" gives dir "/", and "lastra.dat" gives an empty dir,
        // meaning the working folder.
        opt.dir = slash == std::string::npos ? "" : slash == 0 ? "/" : arg.substr(0, slash);
        opt.deck = slash == std::string::npos ? arg : arg.substr(slash + 1);
      } else {
        // For a folder, opt.deck is left as Settings had it.
        opt.dir = arg;
      }
      continue;
    }
    // Anything else starting with '-' ends up here, including misspelled options and values of
    // --trace or --sweep that are not accepted.
    tell(stderr, "kvar3d: opzione non riconosciuta \"" + arg + "\" (kvar3d --help per l'uso)\n");
    return 2;
  }
  // Reached only when every argument was accepted; main() then goes on to configure and run.
  return -1;
}

}  // namespace kvar
