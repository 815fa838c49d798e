/*
 * Reads the deck into a State in a fixed layout: a title, sizes, intervals per axis, background,
 * regions, face values and tolerance. Each comment entry takes exactly one line, and each value
 * entry starts on a new line. Reader splits values on blanks or commas, expands r*value repeats,
 * and parses integers and reals strictly, stopping with a "file:line: message" error on anything
 * malformed. read_deck checks capacity, 32-bit counts and memory before it stores each interval,
 * and records DeckNotes for --check when asked. share_deck gives every rank rank 0's bytes of the
 * deck, and sum_counts adds the ranks' cell counts.
 */
#include "input/deck.h"
#include "run/ranks.h"

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input/mesh.h"
#include "state/state.h"
#include "text/layout.h"

namespace kvar {

namespace {

// Shows a token in a message: printable, and not too long.
std::string shown(const std::string& t) {
  // Keeps at most 40 characters and writes bytes outside printable ASCII as \xHH, so a binary or
  // UTF-8 token prints legibly; "..." marks a cut.
  std::string s;
  for (std::size_t n = 0; n < t.size() && n < 40; ++n) {
    unsigned char c = static_cast<unsigned char>(t[n]);
    if (c >= 32 && c < 127) {
      s += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      s += b;
    }
  }
  if (t.size() > 40) s += "...";
  return "\"" + s + "\"";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The whole token is one of the words strtod would read as NaN or infinity.
bool non_finite_word(const std::string& t) {
  // Lowercases each byte and drops one leading sign, so "-INF" and "NaN" both match.
  std::string low;
  for (char ch : t) low += char(std::tolower(static_cast<unsigned char>(ch)));
  if (!low.empty() && (low[0] == '+' || low[0] == '-')) low.erase(0, 1);
  return low == "nan" || low == "inf" || low == "infinity";
}

// Where the exponent of a real's token starts (its length if it has none).
std::size_t p_exponent(const std::string& t) {
  // D counts as an exponent letter like E: "1.5D3" gives 3.
  const std::size_t e = t.find_first_of("eEdD");
  return e == std::string::npos ? t.size() : e;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reader: the current line and where it stands in it.
struct Reader {
  std::FILE* f;
  // The deck's name, used as the prefix of each message.
  std::string name;
  int lineno = 0;        // number of the current line
  std::string line;      // the current line, without its line end
  std::size_t pos = 0;   // next character of the current line
  bool comma = false;    // a comma stands since the last value
  bool first = true;     // no value of the entry read yet
  long long repeat = 0;  // values still to give from an r*value
  std::string rtoken;    // that value
  int rline = 0;         // and its line

  // Never returns: every error reads "name:line: msg".
  [[noreturn]] void stop(int at, const std::string& msg) { fail(name + ":" + std::to_string(at) + ": " + msg); }

  // Reads the next line; false at the end of the file.
  bool next_line() {
    // Reads byte by byte up to LF; a last line without LF still counts. lineno + 1 is the line
    // being read, since lineno moves only once the line is whole.
    line.clear();
    pos = 0;
    int c = EOF;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() >= max_line)
        stop(lineno + 1, "riga troppo lunga (oltre " + std::to_string(max_line >> 20) + " MiB)");
      line += char(c);
    }
    if (std::ferror(f)) stop(lineno + 1, std::string("errore di lettura del file (") + std::strerror(errno) + ")");
    // any is false only when EOF comes before any byte, so nothing after the last LF counts as a
    // line.
    if (!any) return false;
    ++lineno;
    // One trailing CR is dropped so CR LF files read like LF ones; any other CR stops the read.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\r') != std::string::npos)
      stop(lineno, "carattere CR isolato nella riga: le righe devono finire con LF o CR LF");
    return true;
  }

  // A comment entry: exactly one line, whatever it holds.
  void comment(const char* what) {
    // The line's content is not looked at; only its presence is required.
    if (!next_line()) stop(lineno + 1, std::string("il file finisce qui: manca ") + what);
  }

  // A value entry begins at the start of a new line.
  void begin(const char* what) {
    // Resets the comma, first-value and repeat state so nothing carries over from the previous
    // entry.
    if (!next_line()) stop(lineno + 1, std::string("il file finisce qui: manca ") + what);
    comma = false;
    first = true;
    repeat = 0;
  }

  // The next value of the entry, as text, and the line it stands on.
  std::string token(const std::string& what, int& at) {
    // A pending repeat is served before any text is read, with the line of its r*value.
    if (repeat > 0) {
      --repeat;
      at = rline;
      return rtoken;
    }
    for (;;) {
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      // An entry's values may continue on the following lines: a line end just reads the next one.
      if (pos == line.size()) {
        if (!next_line()) stop(lineno + 1, "il file finisce qui: manca " + what);
        continue;
      }
      char c = line[pos];
      if (c == ',') {
        // A comma at the start of an entry or after another comma (blanks between them included)
        // is an empty value. A comma just before a line end is accepted.
        if (comma || first) stop(lineno, "valore vuoto prima della virgola: atteso " + what);
        comma = true;
        ++pos;
        continue;
      }
      if (c == '/') stop(lineno, "la barra '/' non è ammessa tra i valori: atteso " + what);
      std::size_t b = pos;
      while (pos < line.size() && !is_blank(line[pos]) && line[pos] != ',' && line[pos] != '/') ++pos;
      std::string t = line.substr(b, pos - b);
      comma = false;
      first = false;
      at = lineno;
      std::size_t star = t.find('*');
      if (star == std::string::npos) return t;
      // Repeat form r*value.
      std::string r = t.substr(0, star), v = t.substr(star + 1);
      long long n = 0;
      // r must be 1 to 10 digits, which keeps atoll in range; e.g. "3*0.5" returns 0.5 now and
      // twice more.
      bool ok = !r.empty() && r.size() <= 10;
      for (char d : r) ok = ok && is_digit(d);
      if (ok) n = std::atoll(r.c_str());
      if (!ok || n < 1 || n > 2147483647LL)
        stop(lineno, "ripetizione non valida " + shown(t) + ": serve r*valore con r intero positivo; atteso " + what);
      if (v.empty()) stop(lineno, "valore vuoto nella ripetizione " + shown(t) + ": atteso " + what);
      // n - 1, since this call already returns one copy.
      repeat = n - 1;
      rtoken = v;
      rline = lineno;
      return v;
    }
  }

  // The entry is complete: the rest of its line is not read. Notes it when it
  // begins with a number (extra values, or a decimal comma that split one).
  void finish(DeckNotes* notes) {
    // Skips blanks and commas after the last value. A digit, or a sign or dot followed by a digit
    // or dot, marks a number. A pending repeat counts too, since the entry left copies unused.
    // Only the current line is looked at, so for an entry spread over lines that is its last one.
    if (!notes) return;
    std::size_t p = pos;
    while (p < line.size() && (is_blank(line[p]) || line[p] == ',')) ++p;
    const bool number = p < line.size() && (is_digit(line[p]) || ((line[p] == '+' || line[p] == '-' || line[p] == '.') &&
                                                                  p + 1 < line.size() && (is_digit(line[p + 1]) || line[p + 1] == '.')));
    if (number || repeat > 0) notes->extras.push_back({lineno, line.substr(pos), line});
  }

  // Accepts an optional sign followed by at least one decimal digit and nothing else.
  int integer(const std::string& what) {
    int at = 0;
    std::string t = token(what, at);
    std::size_t p = 0;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    bool digits = p < t.size();
    for (std::size_t q = p; q < t.size(); ++q) digits = digits && is_digit(t[q]);
    if (!digits) {
      // A dot or exponent gets its own message, since such a token is a real, not an integer.
      if (t.find('.') != std::string::npos || t.find_first_of("eEdD") != std::string::npos)
        stop(at, "atteso un numero intero (senza punto decimale né esponente) per " + what + ", trovato " + shown(t));
      stop(at, "atteso un numero intero per " + what + ", trovato " + shown(t));
    }
    long long v = 0;
    // Accumulation stops once past 2147483648, so a long string of digits cannot overflow long
    // long, while -2147483648 still gets through.
    for (std::size_t q = p; q < t.size(); ++q) {
      v = v * 10 + (t[q] - '0');
      if (v > 2147483648LL) break;
    }
    // t is not empty here, since it holds at least one digit.
    if (t[0] == '-') v = -v;
    if (v > 2147483647LL || v < -2147483648LL)
      stop(at, "intero fuori dall'intervallo a 32 bit per " + what + ": " + shown(t));
    return int(v);
  }

  // Checks Fortran-style syntax by hand before strtod, so strtod only sees a well-formed decimal.
  // "1." and ".5" pass, while "." and trailing characters fail.
  double real(const std::string& what) {
    int at = 0;
    std::string t = token(what, at);
    // [sign] (digits [. digits] | . digits) [(E|D) [sign] digits]
    std::size_t p = 0;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    std::size_t mant = 0;
    while (p < t.size() && is_digit(t[p])) ++p, ++mant;
    if (p < t.size() && t[p] == '.') {
      ++p;
      while (p < t.size() && is_digit(t[p])) ++p, ++mant;
    }
    bool ok = mant > 0;
    std::string c = t;
    if (ok && p < t.size()) {
      if (std::strchr("eEdD", t[p]) == nullptr) {
        ok = false;
      } else {
        // The copy gets E in place of any exponent letter: "2.5d-3" becomes "2.5E-3".
        c[p] = 'E';
        ++p;
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
        std::size_t ed = 0;
        while (p < t.size() && is_digit(t[p])) ++p, ++ed;
        // The exponent needs at least one digit and must end the token.
        ok = ed > 0 && p == t.size();
      }
    }
    if (!ok) {
      if (non_finite_word(t))
        stop(at, "valore non finito " + shown(t) + " per " + what + ": nan e inf non sono ammessi nel deck");
      stop(at, "atteso un numero reale per " + what + ", trovato " + shown(t));
    }
    const double v = std::strtod(c.c_str(), nullptr);
    // An overflow such as 1E400 reads as infinity and stops here.
    if (std::isinf(v)) stop(at, "numero troppo grande per la doppia precisione per " + what + ": " + shown(t));
    // A subnormal value is a double like any other; only a value that is
    // written with a nonzero digit and still reads as zero is lost.
    if (v == 0 && t.find_first_of("123456789") < p_exponent(t))
      stop(at, "numero troppo piccolo per la doppia precisione per " + what + ": " + shown(t));
    return v;
  }
};

const char* const axis_name[3] = {"x", "y", "z"};

// Decimal gigabytes with one decimal: 2.5e9 bytes gives "2.5 GB".
std::string gigabytes(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f GB", bytes / 1e9);
  return b;
}

}  // namespace

// The order of calls follows the deck's layout, and any error stops through Reader::stop. notes
// may be null, and then nothing is recorded; finish returns at once.
void read_deck(State& st, const Files& files, const Capacity& cap, DeckNotes* notes) {
  Reader r{files.deck, files.deck_name, 0, {}, 0, false, true, 0, {}, 0};

  if (files.deck_created)
    r.stop(1, "il deck non c'era: è stato creato vuoto; scriverci il problema (un esempio è examples/kvar3d.dat, "
              "kvar3d --help dice il resto)");
  r.comment("la riga del titolo");
  r.begin("la riga delle dimensioni (nintx ninty nintz nord)");
  int nint[3];
  nint[0] = r.integer("nintx (numero di intervalli lungo x)");
  nint[1] = r.integer("ninty (numero di intervalli lungo y)");
  nint[2] = r.integer("nintz (numero di intervalli lungo z)");
  // The line of nintz is the fallback line for an axis whose intervals give no cells.
  int sizes_line = r.lineno;
  st.nord = r.integer("nord (ordine della quadratura)");
  r.finish(notes);
  if (st.nord != 2 && st.nord != 4 && st.nord != 6 && st.nord != 8)
    r.stop(r.lineno, "ordine della quadratura nord = " + std::to_string(st.nord) + " non previsto: servono 2, 4, 6 o 8");

  // Does the run fit in memory with `add` more cells along axis a? An axis
  // not read yet counts as one cell, so a mesh too large for any machine is
  // refused at the interval that makes it so, before its edges are stored.
  const int ndir = st.polar > 0 ? 8 * st.polar * st.azimuths : st.nord * (st.nord + 2);
  // A capacity's memory figure, when positive, replaces the machine's available memory.
  const double have = cap.memory > 0 ? cap.memory : available_memory();
  auto check_memory = [&](int a, int add, int line, bool whole) {
    double n[3] = {double(std::max(st.nx, 1)), double(std::max(st.ny, 1)), double(std::max(st.nz, 1))};
    // The axis under test counts its cells so far plus the ones being added.
    n[a] = double(axis_cells(st, a)) + add;
    // The per-cell bytes from cap are added to state_bytes.
    const double need = state_bytes(n[0], n[1], n[2], ndir) + n[0] * n[1] * n[2] * cap.bytes_per_cell;
    if (need > have)
      r.stop(line, "la mesh di " + std::to_string(long(n[0])) + " x " + std::to_string(long(n[1])) + " x " +
                       std::to_string(long(n[2])) + " celle" + (whole ? "" : " (fin qui)") + " con " +
                       std::to_string(ndir) + " direzioni richiede circa " + gigabytes(need) +
                       " di memoria, più dei " + gigabytes(have) + " disponibili");
  };

  for (int a = 0; a < 3; ++a) {
    const std::string ax = axis_name[a];
    r.comment(("la riga di commento prima degli intervalli lungo " + ax).c_str());
    start_axis(st, a);
    int last = sizes_line;
    for (int n = 1; n <= nint[a]; ++n) {
      const std::string which = "dell'intervallo " + ax + " n. " + std::to_string(n);
      r.begin(("l'intervallo " + ax + " n. " + std::to_string(n) + " (larghezza, celle)").c_str());
      double width = r.real("la larghezza " + which);
      int cells = r.integer("il numero di celle " + which);
      last = r.lineno;
      r.finish(notes);
      if (notes) notes->intervals.push_back({a, last, cells, width});
      // refine multiplies each interval's cells. The division keeps the product within int: with
      // refine 4, at most 536870911 cells are accepted.
      if (cells > 0 && cap.refine > 1) {
        if (cells > 2147483647 / cap.refine)
          r.stop(last, "troppe celle lungo " + ax + " con ogni cella divisa in " + std::to_string(cap.refine));
        cells *= cap.refine;
      }
      // Intervals with zero or fewer cells are dropped whole, width included; deck_findings
      // reports them.
      if (cells > 0) {
        const long long total = (long long)axis_cells(st, a) + cells;
        if (!cap.unlimited && total > cap.cells[a])
          r.stop(last, "troppe celle lungo " + ax + ": " + std::to_string(total) + " superano la capacità di " +
                           std::to_string(cap.cells[a]));
        if (total > 2147483647LL)
          r.stop(last, "troppe celle lungo " + ax + ": " + std::to_string(total) + " superano 2147483647");
        // Written as a negation, so any width not above zero stops.
        if (!(width > 0))
          r.stop(last, "larghezza non positiva per l'intervallo " + ax + " n. " + std::to_string(n) +
                           " con celle: serve una larghezza maggiore di zero");
        // Only after z is the mesh whole, so earlier axes say "fin qui".
        check_memory(a, cells, last, a == ax_z);
        // The index of the first new cell, from which cells_have_width checks the added cells.
        const int first = axis_cells(st, a) + 1;
        add_interval(st, a, width, cells);
        if (!cells_have_width(st, a, first))
          r.stop(last, "le celle dell'intervallo " + ax + " n. " + std::to_string(n) +
                           " non hanno una larghezza positiva e finita in doppia precisione");
      }
    }
    if (axis_cells(st, a) == 0)
      r.stop(last, "nessuna cella lungo " + ax + ": gli intervalli devono dare almeno una cella");
    // After y the column grid is known, so the rank split can be checked.
    if (a == ax_y && st.part.split() && cap.split && !cap.split(st)) {
      const Part& p = st.part;
      r.stop(last, "la griglia di " + std::to_string(p.ask[0]) + " x " + std::to_string(p.ask[1]) +
                       " processi chiesta con --ranks non va su " + std::to_string(p.ranks) + " processi e " +
                       std::to_string(p.NX) + " x " + std::to_string(p.NY) +
                       " colonne: servono al più tanti processi quanti sono lanciati e quante colonne lungo ogni asse");
    }
    if (a == ax_z) {  // the whole mesh is known, and fits
      // size_arrays needs ndir and the whole mesh, and must come before fill_cells.
      st.ndir = ndir;
      size_arrays(st);
    }
  }

  r.comment("la riga di commento prima del fondo");
  r.begin("il fondo (sigma totale, sigma di scattering, sorgente)");
  double bt = r.real("la sigma totale del fondo");
  double bs = r.real("la sigma di scattering del fondo");
  double bq = r.real("la sorgente del fondo");
  r.finish(notes);
  if (notes) {
    notes->background_line = r.lineno;
    notes->background[0] = bt;
    notes->background[1] = bs;
    notes->background[2] = bq;
  }
  // Every cell takes the background before the regions overwrite it.
  fill_cells(st, bt, bs, bq);

  r.comment("la riga di commento prima del numero di regioni");
  r.begin("il numero di regioni");
  int nreg = r.integer("il numero di regioni");
  r.finish(notes);
  r.comment("la prima riga di commento prima delle regioni");
  r.comment("la seconda riga di commento prima delle regioni");
  static const char* const rname[9] = {"x1", "x2", "y1", "y2", "z1", "z2", "la sigma totale", "la sigma di scattering",
                                       "la sorgente"};
  for (int n = 1; n <= nreg; ++n) {
    const std::string which = " della regione n. " + std::to_string(n);
    r.begin(("la regione n. " + std::to_string(n) + " (x1 x2 y1 y2 z1 z2 sigma totale, di scattering, sorgente)").c_str());
    double v[9];
    for (int q = 0; q < 9; ++q) v[q] = r.real(rname[q] + which);
    r.finish(notes);
    // Regions are applied in deck order, so later ones overwrite earlier ones.
    const long taken = apply_region(st, v);
    if (notes) {
      // kept stays zero here until count_cells sets it.
      DeckNotes::Region g{r.lineno, {}, taken};
      for (int q = 0; q < 9; ++q) g.v[q] = v[q];
      notes->regions.push_back(g);
    }
  }

  r.comment("la prima riga di commento prima dei valori al contorno");
  r.comment("la seconda riga di commento prima dei valori al contorno");
  r.begin("i sei valori al contorno");
  // Faces are 1 to 6; bc[0] is not set here.
  for (int f = 1; f <= 6; ++f) st.bc[f] = r.real(std::string("il valore al contorno della faccia ") + face_name[f - 1]);
  r.finish(notes);
  if (notes) notes->faces_line = r.lineno;
  r.comment("la riga di commento prima della tolleranza");
  r.begin("la tolleranza");
  st.tol = r.real("la tolleranza");
  r.finish(notes);
  if (notes) notes->tol_line = r.lineno;
  // Errphi is never negative: a tolerance of zero or below is never met.
  if (!(st.tol > 0))
    r.stop(r.lineno, "tolleranza tol = " + short_e(st.tol) +
                         " non positiva: Errphi non è mai negativo, quindi l'iterazione non finirebbe mai; serve tol > 0");
}

// Every rank must call this. head carries '1' or '0' for deck_created, or 'E' and the error text.
// It is broadcast before the bytes, so every rank throws on a read error together.
void share_deck(Files& files, const Ranks& r) {
  if (r.size == 1) return;
  // Rank 0 reads the deck through; the others learn what it read, or how it failed.
  std::string bytes, head;
  if (r.rank == 0) {
    head = files.deck_created ? "1" : "0";
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, files.deck)) > 0) bytes.append(buf, n);
    if (std::ferror(files.deck)) head = std::string("E") + std::strerror(errno);
  }
  broadcast(r, head, 0);
  if (head[0] == 'E')
    throw Failure{files.deck_name + ":1: errore di lettura del file (" + head.substr(1) + ")", 1, true};
  broadcast(r, bytes, 0);
  files.deck_created = head == "1";
  // files.copy holds the bytes the memory stream reads, so it must stay alive as long as
  // files.deck.
  files.copy = std::move(bytes);
  together(r, [&] {
    // An empty deck is read from /dev/null, so read_deck meets end of file at once.
    std::FILE* f = files.copy.empty() ? std::fopen("/dev/null", "r")
                                      : ::fmemopen(&files.copy[0], files.copy.size(), "r");
    if (!f) fail(files.deck_name + ":1: impossibile leggere la copia del deck (" + std::strerror(errno) + ")");
    if (files.deck) files.held = files.deck;  // keeps the lock
    files.deck = f;
  });
}

// Packs the background count, then taken and kept for each region, into one vector, sums it over
// the ranks and unpacks it in the same layout. Every rank must hold the same number of regions.
void sum_counts(DeckNotes& notes, const Ranks& r) {
  if (!r.many()) return;
  std::vector<double> v = {double(notes.background_cells)};
  for (const DeckNotes::Region& g : notes.regions) v.insert(v.end(), {double(g.taken), double(g.kept)});
  sum_of_all(r, v);
  notes.background_cells = long(v[0]);
  for (std::size_t n = 0; n < notes.regions.size(); ++n) {
    notes.regions[n].taken = long(v[1 + 2 * n]);
    notes.regions[n].kept = long(v[2 + 2 * n]);
  }
}

}  // namespace kvar
