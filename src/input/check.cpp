#include "input/check.h"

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

std::string g(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string pad(const std::string& s, std::size_t w) { return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' '); }

const char* const axis_name[3] = {"x", "y", "z"};

struct AxisView {
  int n;
  const std::vector<double>& e;
};

AxisView axis(const State& s, int a) {
  return a == 0 ? AxisView{s.nx, s.xe} : a == 1 ? AxisView{s.ny, s.ye} : AxisView{s.nz, s.ze};
}

std::string region_shape(const double* v) {
  if (v[1] > 0)
    return "scatola x " + g(v[0]) + ".." + g(v[1]) + ", y " + g(v[2]) + ".." + g(v[3]) + ", z " + g(v[4]) + ".." + g(v[5]);
  return "cilindro lungo z attorno a (" + g(v[0]) + ", " + g(v[2]) + "), raggio " + g(std::fabs(v[1])) + ", z " +
         g(v[4]) + ".." + g(v[5]);
}

std::string ratio_text(double t, double s) {
  if (t != 0) return g(s / t);
  return s == 0 ? "-" : "infinito";
}

}  // namespace

std::string check_report(const State& s, const DeckNotes& notes) {
  std::string o, warn;
  auto flag = [&](const std::string& w) { warn += "  - " + w + "\n"; };
  const long cells = long(s.nx) * s.ny * s.nz;

  o += "Mesh: " + std::to_string(s.nx) + " x " + std::to_string(s.ny) + " x " + std::to_string(s.nz) + " = " +
       std::to_string(cells) + " celle\n";
  o += "  asse  da .. a              celle  larghezza min  larghezza max\n";
  for (int a = 0; a < 3; ++a) {
    const AxisView ax = axis(s, a);
    double lo = HUGE_VAL, hi = 0;
    for (int c = 1; c <= ax.n; ++c) {
      lo = std::min(lo, ax.e[std::size_t(c) + 1] - ax.e[std::size_t(c)]);
      hi = std::max(hi, ax.e[std::size_t(c) + 1] - ax.e[std::size_t(c)]);
    }
    o += "  " + pad(axis_name[a], 6) + pad("0 .. " + g(ax.e[std::size_t(ax.n) + 1]), 20) + pad(std::to_string(ax.n), 7) +
         pad(g(lo), 15) + g(hi) + "\n";
  }
  int count[3] = {0, 0, 0};
  for (const DeckNotes::Interval& iv : notes.intervals) {
    ++count[iv.axis];
    if (iv.cells <= 0)
      flag("riga " + std::to_string(iv.line) + ": l'intervallo " + axis_name[iv.axis] + " n. " +
           std::to_string(count[iv.axis]) + " ha " + std::to_string(iv.cells) +
           " celle: non aggiunge nulla, e la sua larghezza " + g(iv.width) + " manca alla scatola");
  }

  o += "\nRegioni, nell'ordine del deck (dove si sovrappongono vale l'ultima):\n";
  o += "  fondo (riga " + std::to_string(notes.background_line) + "): sigma_t " + g(notes.background[0]) +
       ", sigma_s " + g(notes.background[1]) + ", Q " + g(notes.background[2]) + ", tutte le " + std::to_string(cells) +
       " celle\n";
  // Which entry holds each cell at the end: the last region that contains it.
  std::vector<long> kept(notes.regions.size(), 0);
  long background = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        int owner = -1;
        for (std::size_t r = 0; r < notes.regions.size(); ++r)
          if (in_region(s, notes.regions[r].v, i, j, k)) owner = int(r);
        if (owner < 0)
          ++background;
        else
          ++kept[std::size_t(owner)];
      }
  for (std::size_t r = 0; r < notes.regions.size(); ++r) {
    const DeckNotes::Region& g9 = notes.regions[r];
    const std::string name = "regione n. " + std::to_string(r + 1) + " (riga " + std::to_string(g9.line) + ")";
    o += "  " + name + ": " + region_shape(g9.v) + "; sigma_t " + g(g9.v[6]) + ", sigma_s " + g(g9.v[7]) + ", Q " +
         g(g9.v[8]) + "; " + std::to_string(g9.taken) + " celle, " + std::to_string(kept[r]) + " alla fine\n";
    if (g9.taken == 0)
      flag(name + ": non contiene il centro di nessuna cella e non cambia nulla");
    else if (kept[r] == 0)
      flag(name + ": tutte le sue celle sono riprese dalle regioni che la seguono");
  }
  o += "  al fondo restano " + std::to_string(background) + " celle\n";

  // The materials as the cells hold them at the end.
  std::map<std::tuple<double, double, double>, long> mats;
  double thick = 0;
  int ti = 1, tj = 1, tk = 1;
  double source = 0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        const std::size_t c = s.cel(i, j, k);
        ++mats[{s.sigt[c], s.sigs[c], s.qext[c]}];
        const double w = std::max({s.xe[i + 1] - s.xe[i], s.ye[j + 1] - s.ye[j], s.ze[k + 1] - s.ze[k]});
        if (s.sigt[c] * w > thick) {
          thick = s.sigt[c] * w;
          ti = i, tj = j, tk = k;
        }
        source = std::max(source, std::fabs(s.qext[c]));
      }
  o += "\nMateriali (valori distinti nelle celle alla fine):\n";
  o += "  sigma_t        sigma_s        Q              sigma_s/sigma_t  celle\n";
  for (const auto& [m, n] : mats) {
    const double t = std::get<0>(m), sc = std::get<1>(m), q = std::get<2>(m);
    o += "  " + pad(g(t), 15) + pad(g(sc), 15) + pad(g(q), 15) + pad(ratio_text(t, sc), 17) + std::to_string(n) + "\n";
    const std::string which = "il materiale sigma_t " + g(t) + ", sigma_s " + g(sc) + ", Q " + g(q);
    if (t < 0 || sc < 0 || q < 0)
      flag(which + " ha valori negativi: il metodo non è fatto per questo e il flusso può diventare negativo");
    if ((t > 0 && sc / t >= 1) || (t == 0 && sc > 0))
      flag(which + " ha sigma_s/sigma_t >= 1: non assorbe, moltiplica; in una zona chiusa il flusso non ha limite");
  }
  o += "  la cella più spessa misura " + g(thick) + " cammini liberi medi (sigma_t per il lato più lungo, cella " +
       std::to_string(ti) + ", " + std::to_string(tj) + ", " + std::to_string(tk) + ")\n";

  o += "\nFacce (riga " + std::to_string(notes.faces_line) + "):\n";
  bool inflow = false;
  for (int f = 1; f <= 6; ++f) {
    const double b = s.bc[f];
    std::string what;
    if (b == 0)  // minus zero too
      what = "vuoto: non entra nulla";
    else if (b > 0)
      what = "flusso angolare entrante " + g(b) + " in ogni direzione che entra";
    else
      what = "riflettente; " + g(std::fabs(b)) + " fa da flusso riflesso nella prima iterazione";
    inflow = inflow || b > 0;
    o += "  " + pad(face_name[f - 1], 5) + what + "\n";
  }
  if (source == 0 && !inflow) flag("nessuna sorgente e nessun flusso entrante: il flusso sarà zero ovunque");

  o += "\nQuadratura: S" + std::to_string(s.nord) + ", " + std::to_string(s.nord * (s.nord + 2)) +
       " direzioni; tolleranza (riga " + std::to_string(notes.tol_line) + ") tol = " + short_e(s.tol) + "\n";
  if (s.tol >= 1e-2) flag("tol = " + short_e(s.tol) + " è larga: il flusso può restare lontano dalla convergenza");
  if (s.tol < 1e-13)
    flag("tol = " + short_e(s.tol) + " è vicina all'arrotondamento: l'iterazione potrebbe non arrivarci mai");

  std::string extras;
  for (const DeckNotes::Extra& e : notes.extras) {
    std::string rest = e.rest;
    rest.erase(0, rest.find_first_not_of(" \t"));
    if (rest.size() > 40) rest = rest.substr(0, 40) + "...";
    std::string comma;  // a comma between two digits: a decimal comma, read as two values
    for (std::size_t p = 1; p + 1 < e.text.size() && comma.empty(); ++p)
      if (e.text[p] == ',' && std::isdigit((unsigned char)e.text[p - 1]) && std::isdigit((unsigned char)e.text[p + 1])) {
        std::size_t a = p, b = p + 1;
        while (a > 0 && (std::isdigit((unsigned char)e.text[a - 1]) || e.text[a - 1] == '.')) --a;
        while (b < e.text.size() && (std::isdigit((unsigned char)e.text[b]) || e.text[b] == '.')) ++b;
        comma = e.text.substr(a, b - a);
      }
    flag("riga " + std::to_string(e.line) + ": la riga continua con numeri che non vengono letti, \"" + rest + "\"" +
         (comma.empty() ? ": valori in più?"
                        : ": \"" + comma + "\" è una virgola decimale? È letto come due valori; il separatore "
                                           "decimale è il punto, la virgola separa i valori"));
  }

  return o + (warn.empty() ? "\nNiente da segnalare.\n" : "\nDa controllare:\n" + warn);
}

int check_deck(const Capacity& cap) {
  State s;
  Files files;
  open_deck_only(files);
  DeckNotes notes;
  read_deck(s, files, cap, &notes);
  const std::string r = files.deck_name + ": letto senza errori.\n\n" + check_report(s, notes);
  std::fputs(r.c_str(), stdout);
  return 0;
}

}  // namespace kvar
