/*
 * Builds the --check report of a deck. The first step is read_deck, which fills the state and a
 * DeckNotes. count_cells then gives each cell to the last region that contains it. deck_findings
 * turns the notes, the face values and the tolerance into Finding entries, and check_report writes
 * the mesh, regions, materials, faces, quadrature and findings as one text. deck_findings needs
 * the kept counts that count_cells sets; check_report calls count_cells itself before it uses
 * them. check_deck opens the deck alone, reads it with notes and prints the report on standard
 * output.
 */
#include "input/check.h"
#include "text/language.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "input/mesh.h"
#include "state/state.h"
#include "text/files.h"
#include "text/layout.h"

namespace kvar {

namespace {

// Formats a value with at most six significant digits, e.g. 0.1 as "0.1" and 1234567 as
// "1.23457e+06"; 32 bytes hold any %.6g double.
std::string g(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// Left-aligns s in a column of width w. Text that already fills the column still gets one trailing
// space, so neighbouring columns never run together: pad("x", 6) is "x" and five spaces.
std::string pad(const std::string& s, std::size_t w) { return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' '); }

const char* const axis_name[3] = {"x", "y", "z"};

// Mean free paths between the sources and the far cells beyond which an
// absolute tolerance is flagged: the uncollided flux falls by e^-30, 1E-13.
constexpr double deep_mfp = 30;

// An axis's cell count with its edge array, taken by reference, so it must not outlive the State
// it came from. Cell c (from 1) spans e[c]..e[c+1], and e[n+1] is the far end.
struct AxisView {
  int n;
  const std::vector<double>& e;
};

// Axis 0 is x, 1 is y, and any other value is z.
AxisView axis(const State& s, int a) {
  return a == 0 ? AxisView{s.nx, s.xe} : a == 1 ? AxisView{s.ny, s.ye} : AxisView{s.nz, s.ze};
}

// A positive v[1] marks a box with x v[0]..v[1] and y v[2]..v[3]. Otherwise the entry is a
// z-aligned cylinder centred at (v[0], v[2]) with radius |v[1]|. Both shapes take z from
// v[4]..v[5].
std::string region_shape(const double* v) {
  if (v[1] > 0)
    return "scatola x " + g(v[0]) + ".." + g(v[1]) + ", y " + g(v[2]) + ".." + g(v[3]) + ", z " + g(v[4]) + ".." + g(v[5]);
  return "cilindro lungo z attorno a (" + g(v[0]) + ", " + g(v[2]) + "), raggio " + g(std::fabs(v[1])) + ", z " +
         g(v[4]) + ".." + g(v[5]);
}

// sigma_s/sigma_t as text. With sigma_t zero it shows "-" when there is no scattering either, else
// infinity.
std::string ratio_text(double t, double s) {
  if (t != 0) return g(s / t);
  return s == 0 ? "-" : "infinito";
}

}  // namespace

// Visits every cell with 1-based indices and tests every region for each, so the cost is cells
// times regions. The counts are reset first, so a second call replaces the first call's counts
// instead of adding to them.
void count_cells(const State& s, DeckNotes& notes) {
  // Which entry holds each cell at the end: the last region that contains it.
  for (DeckNotes::Region& g9 : notes.regions) g9.kept = 0;
  notes.background_cells = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        // -1 means no region contains the cell; each later containing region overwrites owner.
        int owner = -1;
        for (std::size_t r = 0; r < notes.regions.size(); ++r)
          if (in_region(s, notes.regions[r].v, i, j, k)) owner = int(r);
        if (owner < 0)
          ++notes.background_cells;
        else
          ++notes.regions[std::size_t(owner)].kept;
      }
}

namespace {

// The materials the cells hold at the end, each with the deck line of the
// first entry that gives it: the background, if any cell keeps it, and the
// regions that keep cells.
struct Material {
  double t, s, q;
  int line;
};

// Background first, then regions in deck order, so lines increase along the vector. A material
// given by several entries appears once per entry here.
std::vector<Material> materials_of(const DeckNotes& notes) {
  std::vector<Material> all;
  if (notes.background_cells > 0)
    all.push_back({notes.background[0], notes.background[1], notes.background[2], notes.background_line});
  for (const DeckNotes::Region& g9 : notes.regions)
    if (g9.kept > 0) all.push_back({g9.v[6], g9.v[7], g9.v[8], g9.line});
  return all;
}

// Whether the point p lies in a region entry (as a cell centre would).
bool holds(const double v[9], const double p[3]) {
  // Both bounds are inclusive, so a point on a face counts as inside.
  const bool height = v[4] <= p[2] && p[2] <= v[5];
  if (v[1] > 0) return v[0] <= p[0] && p[0] <= v[1] && v[2] <= p[1] && p[1] <= v[3] && height;
  // The radial test uses the distance in the x-y plane only; the height comes from z as for a box.
  return std::sqrt((p[0] - v[0]) * (p[0] - v[0]) + (p[1] - v[2]) * (p[1] - v[2])) <= std::fabs(v[1]) && height;
}

// sigma_t at a point of the box, from the deck's entries.
double sigt_at(const DeckNotes& notes, const double p[3]) {
  // Starts from the background and lets each containing region overwrite it, so the last entry
  // wins as in count_cells. Regions that keep no cells are tested too.
  double t = notes.background[0];
  for (const DeckNotes::Region& g9 : notes.regions)
    if (holds(g9.v, p)) t = g9.v[6];
  return t;
}

// The largest optical depth, in mean free paths, between the sources and a
// corner of the box: along the straight line from the nearest point of the
// sources' bounding box to each corner, sigma_t sampled from the deck's
// entries. Zero when the deck has no source inside the box.
// A depth in mean free paths as a whole number while it fits one, else as
// the materials table writes values (a deck's cross sections may be as large
// as a double allows).
std::string depth_text(double tau) { return tau < 1e15 ? std::to_string(long(tau)) : g(tau); }

// lo/hi become the union of the source-bearing entries' bounds, clipped to [0, box]. For each
// corner, sigma_t is integrated with 256 midpoint samples from the nearest point of that union; a
// negative sigma_t counts as zero, and a non-finite sum is dropped. Example: a 10 x 10 x 10 box of
// sigma_t 1 with a source only in 0..1 on each axis: the corner (10,10,10) is reached from (1,1,1)
// over about 15.6, so tau is about 15.6.
double depth_of_far_cells(const DeckNotes& notes, const double box[3]) {
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  auto add = [&](const double a[3], const double b[3]) {
    for (int x = 0; x < 3; ++x) {
      lo[x] = std::min(lo[x], std::max(0.0, a[x]));
      hi[x] = std::max(hi[x], std::min(box[x], b[x]));
    }
  };
  // The background is a source over the whole box only when some cell keeps it and its Q is
  // nonzero.
  if (notes.background_cells > 0 && notes.background[2] != 0) {
    const double a[3] = {0, 0, 0};
    add(a, box);
  }
  for (const DeckNotes::Region& g9 : notes.regions) {
    if (g9.kept == 0 || g9.v[8] == 0) continue;
    const double* v = g9.v;
    const double r = std::fabs(v[1]);
    // A cylinder is bounded by the square around its circle.
    const double a[3] = {v[1] > 0 ? v[0] : v[0] - r, v[1] > 0 ? v[2] : v[2] - r, v[4]};
    const double b[3] = {v[1] > 0 ? v[1] : v[0] + r, v[1] > 0 ? v[3] : v[2] + r, v[5]};
    add(a, b);
  }
  // With no source, lo stays at HUGE_VAL and hi at -HUGE_VAL, so this returns 0. A source wholly
  // outside the box after clipping also ends here.
  if (!(lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2])) return 0;
  constexpr int samples = 256;
  double deepest = 0;
  for (int c = 0; c < 8; ++c) {
    double to[3], from[3];
    for (int x = 0; x < 3; ++x) {
      // Bit x of c picks the low or high end on axis x, so c from 0 to 7 visits each corner once.
      to[x] = (c >> x) & 1 ? box[x] : 0.0;
      // Clamping the corner into [lo, hi] gives the nearest point of the bounding box. A corner
      // inside it gives a length of zero.
      from[x] = std::min(std::max(to[x], lo[x]), hi[x]);
    }
    const double len = std::sqrt((to[0] - from[0]) * (to[0] - from[0]) + (to[1] - from[1]) * (to[1] - from[1]) +
                                 (to[2] - from[2]) * (to[2] - from[2]));
    double tau = 0;
    for (int n = 0; n < samples; ++n) {
      // Midpoints of 256 equal steps, e.g. the first sample sits at 1/512 of the way.
      const double f = (n + 0.5) / samples;
      const double p[3] = {from[0] + f * (to[0] - from[0]), from[1] + f * (to[1] - from[1]),
                           from[2] + f * (to[2] - from[2])};
      tau += std::max(0.0, sigt_at(notes, p)) * len / samples;
    }
    if (std::isfinite(tau)) deepest = std::max(deepest, tau);
  }
  return deepest;
}

}  // namespace

// Findings come in a fixed order: empty intervals, regions that change nothing, material problems,
// no source and no inflow, the tolerance bounds, the absolute-tolerance depth warning, then unread
// trailing values. The notes must already hold the whole mesh's taken and kept counts.
std::vector<Finding> deck_findings(const DeckNotes& notes, const State& s, bool relative) {
  std::vector<Finding> out;
  const double* bc = s.bc;
  const double tol = s.tol;
  // The box's lengths: over ranks the state's x and y axes are its part's.
  const std::vector<double>& xe = s.part.split() ? s.part.xe : s.xe;
  const std::vector<double>& ye = s.part.split() ? s.part.ye : s.ye;
  // The box starts at 0 on each axis, so its far edges are its lengths.
  const double box[3] = {xe.back(), ye.back(), s.ze.back()};
  int count[3] = {0, 0, 0};
  for (const DeckNotes::Interval& iv : notes.intervals) {
    // Intervals are numbered from 1 on each axis separately, as the deck lists them.
    ++count[iv.axis];
    // read_deck skips intervals with zero or fewer cells, width included. cite makes --check name
    // the line.
    if (iv.cells <= 0)
      out.push_back({iv.line, "",
                     std::string("l'intervallo ") + axis_name[iv.axis] + " n. " + std::to_string(count[iv.axis]) +
                         " ha " + std::to_string(iv.cells) + " celle: non aggiunge nulla, e la sua larghezza " +
                         g(iv.width) + " manca alla scatola",
                     true});
  }
  for (std::size_t r = 0; r < notes.regions.size(); ++r) {
    const DeckNotes::Region& g9 = notes.regions[r];
    const std::string name = "regione n. " + std::to_string(r + 1);
    // taken zero means the shape covers no cell centre. Kept zero means later regions overwrote
    // every cell it covered.
    if (g9.taken == 0)
      out.push_back({g9.line, name, "non contiene il centro di nessuna cella e non cambia nulla"});
    else if (g9.kept == 0)
      out.push_back({g9.line, name, "tutte le sue celle sono riprese dalle regioni che la seguono"});
  }
  // Each distinct material once, in the order of its values.
  std::vector<Material> mats = materials_of(notes);
  // stable_sort brings equal materials together and keeps the earliest entry first among equals,
  // so the line cited is that of the first entry giving the material.
  std::stable_sort(mats.begin(), mats.end(), [](const Material& a, const Material& b) {
    return std::tie(a.t, a.s, a.q) < std::tie(b.t, b.s, b.q);
  });
  double source = 0;
  for (std::size_t m = 0; m < mats.size(); ++m) {
    const Material& x = mats[m];
    // |Q| is taken before the duplicate skip; duplicates share their values, so the maximum is
    // unchanged.
    source = std::max(source, std::fabs(x.q));
    if (m > 0 && std::tie(x.t, x.s, x.q) == std::tie(mats[m - 1].t, mats[m - 1].s, mats[m - 1].q)) continue;
    const std::string which = "il materiale sigma_t " + g(x.t) + ", sigma_s " + g(x.s) + ", Q " + g(x.q);
    if (x.t < 0 || x.s < 0 || x.q < 0)
      out.push_back({x.line, "", which + " ha valori negativi: il metodo non è fatto per questo e il flusso può "
                                         "diventare negativo"});
    // Example: sigma_t 1 with sigma_s 1 gives a ratio of 1 and is flagged. Any scattering with
    // sigma_t 0 is flagged too.
    if ((x.t > 0 && x.s / x.t >= 1) || (x.t == 0 && x.s > 0))
      out.push_back({x.line, "", which + " ha sigma_s/sigma_t >= 1: non assorbe, moltiplica; in una zona chiusa il "
                                         "flusso non ha limite"});
  }
  bool inflow = false, seeded = false;
  for (int f = 1; f <= 6; ++f) {
    // A positive face value is an inflow and a negative one a reflecting face; zero is neither.
    inflow = inflow || bc[f] > 0;
    seeded = seeded || bc[f] < 0;  // a reflecting face's first-pass value
  }
  if (source == 0 && !inflow)
    out.push_back({notes.faces_line, "",
                   seeded ? "nessuna sorgente e nessun flusso entrante: la soluzione è zero ovunque; il flusso che il "
                            "calcolo trova viene solo dal valore iniziale delle facce riflettenti e scende a ogni "
                            "iterazione finché la variazione resta sotto tol"
                          : "nessuna sorgente e nessun flusso entrante: il flusso sarà zero ovunque"});
  if (tol >= 1e-2)
    out.push_back({notes.tol_line, "", "tol = " + short_e(tol) + " è larga: il flusso può restare lontano dalla convergenza"});
  if (tol < 1e-13)
    out.push_back({notes.tol_line, "", "tol = " + short_e(tol) + " è vicina all'arrotondamento: l'iterazione potrebbe "
                                       "non arrivarci mai"});
  const double tau = depth_of_far_cells(notes, box);
  // Only for runs that measure the absolute change, and only when tol is not already flagged as
  // loose; the threshold is deep_mfp, 30.
  if (!relative && tol < 1e-2 && tau >= deep_mfp)
    out.push_back({notes.tol_line, "",
                   "tol = " + short_e(tol) + " vale per la variazione assoluta del flusso, e tra la sorgente e le "
                   "celle più lontane ci sono circa " + depth_text(tau) +
                   " cammini liberi medi: lì il flusso può essere molto più piccolo di tol e restare lontano dalla "
                   "convergenza quando l'iterazione si ferma; con --relative tol vale per la variazione relativa"});
  for (const DeckNotes::Extra& e : notes.extras) {
    std::string rest = e.rest;
    // Drops the leading blanks; a rest of blanks only becomes empty, since erasing from npos
    // removes everything.
    rest.erase(0, rest.find_first_not_of(" \t"));
    if (rest.size() > 40) rest = rest.substr(0, 40) + "...";
    std::string comma;  // a comma between two digits: a decimal comma, read as two values
    // Finds the first comma between two digits in the whole line, then widens over the digits and
    // dots around it: in "1 2 3,5" it yields "3,5".
    for (std::size_t p = 1; p + 1 < e.text.size() && comma.empty(); ++p)
      if (e.text[p] == ',' && std::isdigit((unsigned char)e.text[p - 1]) && std::isdigit((unsigned char)e.text[p + 1])) {
        std::size_t a = p, b = p + 1;
        while (a > 0 && (std::isdigit((unsigned char)e.text[a - 1]) || e.text[a - 1] == '.')) --a;
        while (b < e.text.size() && (std::isdigit((unsigned char)e.text[b]) || e.text[b] == '.')) ++b;
        comma = e.text.substr(a, b - a);
      }
    out.push_back({e.line, "",
                   "la riga continua con numeri che non vengono letti, \"" + rest + "\"" +
                       (comma.empty() ? ": valori in più?"
                                      : ": \"" + comma + "\" è una virgola decimale? È letto come due valori; il "
                                                         "separatore decimale è il punto, la virgola separa i valori"),
                   true});
  }
  return out;
}

std::string finding_line(const std::string& deck, const Finding& f) {
  return deck + ":" + std::to_string(f.line) + ": " + (f.subject.empty() ? "" : f.subject + ": ") + f.text;
}

// Changes notes through count_cells. The materials table comes from the state's cell arrays, not
// from the notes, so it shows what the cells hold.
std::string check_report(const State& s, DeckNotes& notes, bool relative) {
  std::string o;
  // The long product keeps nx*ny*nz from overflowing int.
  const long cells = long(s.nx) * s.ny * s.nz;

  o += "Mesh: " + std::to_string(s.nx) + " x " + std::to_string(s.ny) + " x " + std::to_string(s.nz) + " = " +
       std::to_string(cells) + " celle\n";
  o += "  asse  da .. a              celle  larghezza min  larghezza max\n";
  for (int a = 0; a < 3; ++a) {
    const AxisView ax = axis(s, a);
    // lo starts at HUGE_VAL and hi at 0, so the first cell sets both.
    double lo = HUGE_VAL, hi = 0;
    for (int c = 1; c <= ax.n; ++c) {
      lo = std::min(lo, ax.e[std::size_t(c) + 1] - ax.e[std::size_t(c)]);
      hi = std::max(hi, ax.e[std::size_t(c) + 1] - ax.e[std::size_t(c)]);
    }
    o += "  " + pad(axis_name[a], 6) + pad("0 .. " + g(ax.e[std::size_t(ax.n) + 1]), 20) + pad(std::to_string(ax.n), 7) +
         pad(g(lo), 15) + g(hi) + "\n";
  }

  count_cells(s, notes);
  o += "\nRegioni, nell'ordine del deck (dove si sovrappongono vale l'ultima):\n";
  o += "  fondo (riga " + std::to_string(notes.background_line) + "): sigma_t " + g(notes.background[0]) +
       ", sigma_s " + g(notes.background[1]) + ", Q " + g(notes.background[2]) + ", tutte le " + std::to_string(cells) +
       " celle\n";
  for (std::size_t r = 0; r < notes.regions.size(); ++r) {
    const DeckNotes::Region& g9 = notes.regions[r];
    o += "  regione n. " + std::to_string(r + 1) + " (riga " + std::to_string(g9.line) + "): " + region_shape(g9.v) +
         "; sigma_t " + g(g9.v[6]) + ", sigma_s " + g(g9.v[7]) + ", Q " + g(g9.v[8]) + "; " +
         std::to_string(g9.taken) + " celle, " + std::to_string(g9.kept) + " alla fine\n";
  }
  o += "  al fondo restano " + std::to_string(notes.background_cells) + " celle\n";

  // The materials as the cells hold them at the end.
  std::map<std::tuple<double, double, double>, long> mats;
  // Keeps the first cell with the largest sigma_t times longest side; the comparison is strict, so
  // ties keep the earliest in k, j, i order. With every sigma_t at zero or below it stays 0 at
  // cell 1, 1, 1.
  double thick = 0;
  int ti = 1, tj = 1, tk = 1;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        // The key is the exact triple of doubles, ordered first by sigma_t, then sigma_s, then Q,
        // which is the table's order.
        ++mats[{s.sigt[c], s.sigs[c], s.qext[c]}];
        const double w = std::max({s.xe[i + 1] - s.xe[i], s.ye[j + 1] - s.ye[j], s.ze[k + 1] - s.ze[k]});
        if (s.sigt[c] * w > thick) {
          thick = s.sigt[c] * w;
          ti = i, tj = j, tk = k;
        }
      }
  o += "\nMateriali (valori distinti nelle celle alla fine):\n";
  o += "  sigma_t        sigma_s        Q              sigma_s/sigma_t  celle\n";
  for (const auto& [m, n] : mats) {
    const double t = std::get<0>(m), sc = std::get<1>(m), q = std::get<2>(m);
    o += "  " + pad(g(t), 15) + pad(g(sc), 15) + pad(g(q), 15) + pad(ratio_text(t, sc), 17) + std::to_string(n) + "\n";
  }
  o += "  la cella più spessa misura " + g(thick) + " cammini liberi medi (sigma_t per il lato più lungo, cella " +
       std::to_string(ti) + ", " + std::to_string(tj) + ", " + std::to_string(tk) + ")\n";

  o += "\nFacce (riga " + std::to_string(notes.faces_line) + "):\n";
  for (int f = 1; f <= 6; ++f) {
    const double b = s.bc[f];
    std::string what;
    if (b == 0)  // minus zero too
      what = "vuoto: non entra nulla";
    else if (b > 0)
      what = "flusso angolare entrante " + g(b) + " in ogni direzione che entra";
    else
      what = "riflettente; " + g(std::fabs(b)) + " fa da flusso riflesso nella prima iterazione";
    o += "  " + pad(face_name[f - 1], 5) + what + "\n";
  }
  // A positive polar means the command line's product set replaces the deck's order: 8 * polar *
  // azimuths directions. Otherwise S_N gives nord(nord+2), e.g. S8 gives 80.
  if (s.polar > 0)
    o += "\nQuadratura: l'insieme prodotto " + std::to_string(s.polar) + " x " + std::to_string(s.azimuths) +
         " di --quadrature (coseni polari di Gauss-Legendre per emisfero per azimuti per ottante), " +
         std::to_string(8 * s.polar * s.azimuths) + " direzioni; l'ordine del deck, S" + std::to_string(s.nord) +
         ", non è usato";
  else
    o += "\nQuadratura: S" + std::to_string(s.nord) + ", " + std::to_string(s.nord * (s.nord + 2)) + " direzioni";
  o += "; tolleranza (riga " + std::to_string(notes.tol_line) + ") tol = " + short_e(s.tol) + "\n";

  std::string warn;
  // A finding with a subject shows it with its line. Otherwise the line is shown only for a cited
  // finding.
  for (const Finding& f : deck_findings(notes, s, relative)) {
    const std::string where = !f.subject.empty() ? f.subject + " (riga " + std::to_string(f.line) + "): "
                              : f.cite          ? "riga " + std::to_string(f.line) + ": "
                                                : "";
    warn += "  - " + where + f.text + "\n";
  }
  return o + (warn.empty() ? "\nNiente da segnalare.\n" : "\nDa controllare:\n" + warn);
}

// A deck that cannot be read leaves read_deck by its error path, so reaching the report means the
// deck was read through.
int check_deck(State& s, const Capacity& cap, bool relative, const std::string& dir, const std::string& deck) {
  Files files;
  files.dir = dir;
  files.deck_name = deck;
  open_deck_only(files);
  DeckNotes notes;
  read_deck(s, files, cap, &notes);
  const std::string r = files.deck_name + ": letto senza errori.\n\n" + check_report(s, notes, relative);
  std::fputs(speak(r).c_str(), stdout);
  return 0;
}

}  // namespace kvar
