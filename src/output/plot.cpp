/*
 * Draws the nine cut planes, their estimated relative errors and single planes as SVG pictures,
 * and the nine on an HTML page. read_cuts reads the nine cut files back and checks each line
 * against the deck's cell centres; its cuts are then passed to read_plane, read_errors and
 * write_plane. read_vtk reads kvar3d.vtk, checks its mesh and that its phi matches those cuts, and
 * hands its fields to read_plane and read_errors, which slice planes out with cut_of. scale_of
 * maps values to [0, 1] on a linear or decade scale, colour turns that into a lightness-ordered
 * colour, and picture builds one SVG, which write_pictures and write_plane put in files.
 */
#include "output/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>

#include "state/state.h"
#include "text/files.h"
#include "text/language.h"
#include "text/layout.h"

namespace kvar {

namespace {

const char* const axis_name[3] = {"x", "y", "z"};
const char* const index_name[3] = {"i", "j", "k"};

int cells(const State& s, int a) { return a == 0 ? s.nx : a == 1 ? s.ny : s.nz; }
const double* edges(const State& s, int a) { return a == 0 ? s.xe.data() : a == 1 ? s.ye.data() : s.ze.data(); }
const double* centres(const State& s, int a) { return a == 0 ? s.xc.data() : a == 1 ? s.yc.data() : s.zc.data(); }
// The middle cell of an axis, chosen as each_cut_cell chooses it: n / 2, or 1 on an axis of one
// cell.
int mid(const State& s, int a) { return std::max(cells(s, a) / 2, 1); }

// The flux field of a cut-file line: E14.7, three-digit exponents without
// the letter E, NaN and Infinity.
bool parse_flux(const std::string& f, double& v) {
  // Blanks anywhere in the field are dropped first.
  std::string t;
  for (char c : f)
    if (c != ' ') t += c;
  if (t == "NaN") return v = std::nan(""), true;
  if (t == "Infinity") return v = HUGE_VAL, true;
  if (t == "-Infinity") return v = -HUGE_VAL, true;
  // Without an E, the exponent's sign marks where the exponent starts: 0.1234567-100 becomes
  // 0.1234567E-100. A sign found only at position 0 belongs to the mantissa, so such a field is
  // refused.
  if (t.find_first_of("eE") == std::string::npos) {
    const std::size_t p = t.find_last_of("+-");
    if (p == std::string::npos || p == 0) return false;
    t.insert(p, "E");
  }
  char* end = nullptr;
  errno = 0;
  v = std::strtod(t.c_str(), &end);
  // Success only when strtod takes the whole text.
  return end && *end == '\0' && !t.empty();
}

// Text for XML: the five characters that have a meaning there escaped.
std::string xml(const std::string& t) {
  std::string o;
  for (char ch : t) {
    switch (ch) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += ch;
    }
  }
  return o;
}

std::string num(double v, const char* fmt = "%.2f") {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// Round steps: 1, 2 or 5 times a power of ten, about n of them over [0, span].
double nice_step(double span, int n) {
  // p is the power of ten at or below raw, so f lies in [1, 10); span 37 with n 5 gives raw 7.4, f
  // 7.4 and step 5.
  const double raw = span / n, p = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / p;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}

// CIELAB (D65) to sRGB; false when outside the gamut.
bool lab_to_srgb(double L, double a, double b, int rgb[3]) {
  // finv undoes the CIELAB function f, including its linear part below 6/29.
  auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
  const double lin[3] = {3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z,
                         0.0557 * X - 0.2040 * Y + 1.0570 * Z};
  for (int c = 0; c < 3; ++c) {
    // Linear values beyond [0, 1] by more than the tolerance are out of gamut; those within it are
    // clamped, gamma-encoded and scaled to 0..255.
    if (lin[c] < -1e-9 || lin[c] > 1 + 1e-9) return false;
    const double u = std::min(1.0, std::max(0.0, lin[c]));
    const double g = u <= 0.0031308 ? 12.92 * u : 1.055 * std::pow(u, 1 / 2.4) - 0.055;
    rgb[c] = int(std::lround(g * 255));
  }
  return true;
}

struct Colours {
  std::string hex(const int rgb[3]) const {
    char b[8];
    // Seven characters and the terminating zero fill the buffer exactly, since each channel is
    // 0..255.
    std::snprintf(b, sizeof b, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return b;
  }
};

const char* const zero_colour = "#b8b8b8";    // zero or negative on a log scale
const char* const nonfinite_colour = "#ff00cc";  // NaN or infinity

std::string hex_of(double t) {
  int rgb[3];
  colour(t, rgb);
  return Colours().hex(rgb);
}

std::string title_of(const State& s, const Cut& c) {
  const int a = c.a3;
  // A one-cell axis gets no layer note, since its single cell is first, last and middle at once.
  const std::string where = c.cell == 1 && cells(s, a) > 1 ? speak(" (primo strato)")
                            : c.cell == cells(s, a) && cells(s, a) > 1 ? speak(" (ultimo strato)")
                                                                 : "";
  return (c.error ? speak("errore relativo, ") : "") + c.name + ": " + axis_name[a] + " = " +
         num(centres(s, a)[c.cell], "%g") + speak(", cella ") + index_name[a] + " = " + std::to_string(c.cell) + where;
}

}  // namespace

void colour(double t, int rgb[3]) {
  // Lightness rises linearly from 15 to 95 while the hue turns from violet
  // through blue, teal and green to yellow; the chroma is cut back only as
  // far as sRGB requires, so lightness alone orders the colours.
  t = std::min(1.0, std::max(0.0, t));
  // t = 0 gives lightness 15 at hue 300 degrees; t = 1 gives lightness 95 at hue 95 degrees.
  const double L = 15 + 80 * t, h = (300 - 205 * t) * M_PI / 180;
  // Chroma falls from 48 in steps of 0.5, and the first value in gamut is kept, so each colour
  // keeps as much chroma as sRGB allows. The grey after the loop runs only when even chroma 0
  // fails.
  for (double C = 48; C >= 0; C -= 0.5)
    if (lab_to_srgb(L, C * std::cos(h), C * std::sin(h), rgb)) return;
  lab_to_srgb(L, 0, 0, rgb);
}

std::vector<Cut> read_cuts(const State& s) {
  struct Plane {
    const char* file;
    int a1, a2, a3, cell;
  };
  // The rows of the page: the three middle planes, then the three first layers, then the three
  // last. a1 and a2 are the in-plane axes, a3 the normal, and cell the layer on it.
  const Plane planes[9] = {
      {"kvarxy.txt", 0, 1, 2, mid(s, 2)},   {"kvarxz.txt", 0, 2, 1, mid(s, 1)},   {"kvaryz.txt", 1, 2, 0, mid(s, 0)},
      {"kvarxy1.txt", 0, 1, 2, 1},       {"kvarxz1.txt", 0, 2, 1, 1},       {"kvaryz1.txt", 1, 2, 0, 1},
      {"kvarxy2.txt", 0, 1, 2, cells(s, 2)}, {"kvarxz2.txt", 0, 2, 1, cells(s, 1)}, {"kvaryz2.txt", 1, 2, 0, cells(s, 0)},
  };
  std::vector<Cut> cuts;
  for (const Plane& pl : planes) {
    Cut c{pl.file, pl.a1, pl.a2, pl.a3, pl.cell, {}};
    std::ifstream f(pl.file, std::ios::binary);
    if (!f) fail(std::string(pl.file) + ": impossibile leggere il file (" + std::strerror(errno) + ")");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) {
      // Lines ending in CR LF read the same as lines ending in LF.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    const int n1 = cells(s, pl.a1), n2 = cells(s, pl.a2);
    if (lines.empty())
      fail(std::string(pl.file) + ": il file è vuoto: l'ultima esecuzione di kvar3d in questa cartella non è arrivata "
           "a scrivere i tagli (interrotta, o fermata da un errore)");
    if (long(lines.size()) != long(n1) * n2)
      fail(std::string(pl.file) + ": " + std::to_string(lines.size()) + " righe, ma il deck ne dà " +
           std::to_string(n1) + " x " + std::to_string(n2) + " = " + std::to_string(long(n1) * n2) +
           ": il file non viene da questo deck");
    for (std::size_t n = 0; n < lines.size(); ++n) {
      // Line n holds cell (n / n2 + 1, n % n2 + 1); with n2 = 4, the sixth line (n = 5) is cell
      // (2, 2).
      const int p = int(n) / n2 + 1, q = int(n) % n2 + 1;
      const std::string& l = lines[n];
      const std::string w1 = field_e(centres(s, pl.a1)[p], 14, 7), w2 = field_e(centres(s, pl.a2)[q], 14, 7);
      const std::string at = std::string(pl.file) + ":" + std::to_string(n + 1) + ": ";
      // Each line must be exactly 45 characters, and its two coordinates must equal the deck's
      // centres formatted the same way, character for character; only the flux is parsed.
      if (l.size() != 45 || l.substr(1, 14) != w1 || l.substr(16, 14) != w2)
        fail(at + "la riga non dà il centro della cella (" + std::to_string(p) + ", " + std::to_string(q) +
             ") del deck, " + w1.substr(1) + " " + w2.substr(1) + ": il file non viene da questo deck");
      double v = 0;
      // The flux is the last 14 characters, from column 31.
      if (!parse_flux(l.substr(31, 14), v)) fail(at + "flusso illeggibile \"" + l.substr(31, 14) + "\"");
      c.phi.push_back(v);
    }
    cuts.push_back(c);
  }
  return cuts;
}

Scale scale_of(const std::vector<Cut>& cuts, bool log) {
  // Positive values in whole decades, or all finite values.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (const Cut& c : cuts)
    for (double v : c.phi)
      if (std::isfinite(v) && (!log || v > 0)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
  // When no value is usable, lo stays above hi; the scale then falls back to the decade [1, 10] on
  // a log scale, or to [0, 1] on a linear one.
  if (lo > hi) lo = hi = log ? 1.0 : 0.0;
  Scale sc{log, 0, 1};
  if (log) {
    // The bounds widen to whole decades: values from 3e-4 to 200 give d0 = -4 and d1 = 3.
    sc.d0 = std::floor(std::log10(lo));
    sc.d1 = std::ceil(std::log10(hi));
    // A range inside one power of ten, such as values all equal to 10, still gets one whole
    // decade.
    if (sc.d1 <= sc.d0) sc.d1 = sc.d0 + 1;
  } else {
    sc.d0 = lo;
    // Equal values, such as all 5, get the range [5, 6], so t_of in picture never divides by zero.
    sc.d1 = hi > lo ? hi : lo + 1;
  }
  return sc;
}

std::string picture(const State& st, const Cut& c, const Scale& sc, const std::string& unit) {
  const int n1 = cells(st, c.a1), n2 = cells(st, c.a2);
  const double* e1 = edges(st, c.a1);
  const double* e2 = edges(st, c.a2);
  // Edges run 1..n+1 and the plot puts coordinate 0 at the frame's corner, so X and Y are the far
  // edges.
  const double X = e1[n1 + 1], Y = e2[n2 + 1];
  // The longer side gets 320 pixels; a plane 2 by 1 is drawn as 320 by 160.
  const double s = 320 / std::max(X, Y);  // pixels per unit of length
  const double W = X * s, H = Y * s;
  const double left = 80, top = 76, bar = std::max(H, 240.0);
  // Wide enough for the title too, at about 0.6 of its font size a character.
  const std::string title = title_of(st, c);
  // The 170 pixels right of the plane leave room for the colour bar and its labels.
  const double width = std::max(left + W + 170, left + 0.6 * 17 * double(title.size()) + 10);
  const double height = top + std::max(H, bar) + 60;

  const bool log = sc.log;
  const double d0 = sc.d0, d1 = sc.d1;
  bool zeros = false, nonfinite = false;
  for (double v : c.phi) {
    nonfinite = nonfinite || !std::isfinite(v);
    zeros = zeros || (log && v <= 0);
  }
  // The position of a value on the scale, 0 at d0 and 1 at d1; colour clamps anything beyond that.
  auto t_of = [&](double v) { return log ? (std::log10(v) - d0) / (d1 - d0) : (v - d0) / (d1 - d0); };

  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width, "%.0f") << "\" height=\""
    << num(height, "%.0f") << "\" viewBox=\"0 0 " << num(width, "%.0f") << " " << num(height, "%.0f")
    << "\" font-family=\"sans-serif\" font-size=\"14\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"" << num(left) << "\" y=\"26\" font-size=\"17\">" << title << "</text>\n"
    << "<g shape-rendering=\"crispEdges\">\n";
  for (int p = 1; p <= n1; ++p)
    for (int q = 1; q <= n2; ++q) {
      // Values lie in the order of the cut files, with the second axis fastest.
      const double v = c.phi[std::size_t(p - 1) * std::size_t(n2) + std::size_t(q - 1)];
      const std::string fill = !std::isfinite(v) ? nonfinite_colour : (log && v <= 0) ? zero_colour : hex_of(t_of(v));
      const double x0 = left + e1[p] * s, x1 = left + e1[p + 1] * s;
      // SVG y grows downward, so the second axis is flipped: a cell's upper edge gives its
      // rectangle's top.
      const double y0 = top + H - e2[q + 1] * s, y1 = top + H - e2[q] * s;
      o << "<rect id=\"c" << p << "-" << q << "\" x=\"" << num(x0) << "\" y=\"" << num(y0) << "\" width=\""
        << num(x1 - x0) << "\" height=\"" << num(y1 - y0) << "\" fill=\"" << fill << "\"/>\n";
    }
  o << "</g>\n<rect x=\"" << num(left) << "\" y=\"" << num(top) << "\" width=\"" << num(W) << "\" height=\"" << num(H)
    << "\" fill=\"none\" stroke=\"black\"/>\n";

  // Axes: round coordinates along both sides, and the axis names.
  const double st1 = nice_step(X, 5), st2 = nice_step(Y, 5);
  // The small tolerance keeps a last tick that falls on the far edge from being lost to rounding.
  for (double x = 0; x <= X * (1 + 1e-9); x += st1) {
    const double px = left + x * s;
    o << "<line x1=\"" << num(px) << "\" y1=\"" << num(top + H) << "\" x2=\"" << num(px) << "\" y2=\""
      << num(top + H + 5) << "\" stroke=\"black\"/>\n<text x=\"" << num(px) << "\" y=\"" << num(top + H + 18)
      << "\" text-anchor=\"middle\">" << num(x, "%g") << "</text>\n";
  }
  for (double y = 0; y <= Y * (1 + 1e-9); y += st2) {
    const double py = top + H - y * s;
    o << "<line x1=\"" << num(left - 5) << "\" y1=\"" << num(py) << "\" x2=\"" << num(left) << "\" y2=\"" << num(py)
      << "\" stroke=\"black\"/>\n<text x=\"" << num(left - 8) << "\" y=\"" << num(py + 4)
      << "\" text-anchor=\"end\">" << num(y, "%g") << "</text>\n";
  }
  const std::string in = unit.empty() ? "" : " (" + xml(unit) + ")";
  o << "<text x=\"" << num(left + W / 2) << "\" y=\"" << num(top + H + 38) << "\" text-anchor=\"middle\">"
    << axis_name[c.a1] << in << "</text>\n<text x=\"" << num(left - 50) << "\" y=\"" << num(top + H / 2)
    << "\" text-anchor=\"middle\" transform=\"rotate(-90 " << num(left - 50) << " " << num(top + H / 2) << ")\">"
    << axis_name[c.a2] << in << "</text>\n";

  // The colour bar, low at the bottom, with decades (or round values) marked.
  const double bx = left + W + 40, bw = 18;
  const int steps = 128;
  o << "<g shape-rendering=\"crispEdges\">\n";
  for (int n = 0; n < steps; ++n) {
    // Strips fill the bar from the bottom, each coloured at its middle, (n + 0.5) / 128; the extra
    // half pixel of height closes gaps between them.
    const double y0 = top + bar - (n + 1) * bar / steps;
    o << "<rect x=\"" << num(bx) << "\" y=\"" << num(y0) << "\" width=\"" << num(bw) << "\" height=\""
      << num(bar / steps + 0.5) << "\" fill=\"" << hex_of((n + 0.5) / steps) << "\"/>\n";
  }
  o << "</g>\n<rect x=\"" << num(bx) << "\" y=\"" << num(top) << "\" width=\"" << num(bw) << "\" height=\""
    << num(bar) << "\" fill=\"none\" stroke=\"black\"/>\n";
  auto mark = [&](double t, const std::string& label) {
    const double y = top + bar - t * bar;
    o << "<line x1=\"" << num(bx + bw) << "\" y1=\"" << num(y) << "\" x2=\"" << num(bx + bw + 5) << "\" y2=\""
      << num(y) << "\" stroke=\"black\"/>\n<text x=\"" << num(bx + bw + 8) << "\" y=\"" << num(y + 4) << "\">"
      << label << "</text>\n";
  };
  if (log) {
    // At most 13 decade marks: a 30-decade range marks every third decade.
    const int every = std::max(1, int(std::ceil((d1 - d0) / 12)));
    for (int d = int(d0); d <= int(d1); d += every)
      mark((d - d0) / (d1 - d0), "10<tspan dy=\"-6\" font-size=\"11\">" + std::to_string(d) + "</tspan>");
  } else {
    const double stv = nice_step(d1 - d0, 6);
    // Marks start at the first multiple of the step at or above d0, and the tolerance keeps one
    // that falls on d1.
    for (double v = std::ceil(d0 / stv) * stv; v <= d1 + stv * 1e-9; v += stv) mark((v - d0) / (d1 - d0), num(v, "%g"));
  }
  o << "<text x=\"" << num(bx) << "\" y=\"" << num(top - 30) << "\">"
    << speak(c.error ? "errore relativo stimato" : "flusso scalare \u03c6") << "</text>\n"
    << "<text x=\"" << num(bx) << "\" y=\"" << num(top - 14) << "\" font-size=\"12\">"
    << speak(log ? "scala logaritmica" : "scala lineare") << "</text>\n";
  // Legend rows stack downward below the colour bar, 18 pixels apart, and appear only for colours
  // the picture used.
  double ly = top + bar + 22;
  auto legend = [&](const char* fill, const char* text) {
    o << "<rect x=\"" << num(bx) << "\" y=\"" << num(ly - 11) << "\" width=\"12\" height=\"12\" fill=\"" << fill
      << "\" stroke=\"black\"/>\n<text x=\"" << num(bx + 18) << "\" y=\"" << num(ly) << "\">" << speak(text) << "</text>\n";
    ly += 18;
  };
  if (zeros) legend(zero_colour, "zero o negativo");
  if (nonfinite) legend(nonfinite_colour, "NaN o infinito");
  o << "</svg>\n";
  return o.str();
}

namespace {

// Writes a picture to its file.
void write_svg(const std::string& name, const std::string& text) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << text;
  // The flush checks the whole write, and a failure is reported through fail with the file's name.
  if (!f.flush()) fail(name + ": errore di scrittura (" + std::strerror(errno) + ")");
}

}  // namespace

void write_pictures(const State& s, const std::vector<Cut>& cuts, const PlotOptions& po, const std::vector<Cut>& errors) {
  // One scale covers all nine cuts and one log scale covers all error planes; with per_panel set,
  // each picture uses its own scale instead.
  const Scale shared = scale_of(cuts, po.log);
  const Scale errs = errors.empty() ? shared : scale_of(errors, true);
  // With error planes, each cut stands beside its error, so the grid doubles to six columns.
  const int columns = errors.empty() ? 3 : 6;
  std::ostringstream page;
  // The page fills the window: three rows of three panels, each picture
  // drawn as large as its panel allows, whatever its shape.
  page << "<!DOCTYPE html>\n<html lang=\"" << (language() == Language::english ? "en" : "it")
       << "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << speak("kvar3d: i nove tagli") << "</title>\n"
       << "<style>html,body{height:100%;margin:0}body{font-family:sans-serif;display:flex;flex-direction:column}"
          "header{padding:.3em .8em}h1{font-size:1.15em;margin:0}p{font-size:.85em;margin:.2em 0}"
          "main{flex:1;min-height:0;display:grid;grid-template-columns:repeat("
       << columns << ",minmax(0,1fr));"
          "grid-template-rows:repeat(3,minmax(0,1fr));gap:.3em;padding:0 .5em .5em}"
          "figure{margin:0;min-height:0;min-width:0}img{width:100%;height:100%;object-fit:contain}</style>\n"
          "</head>\n<body>\n"
       << "<header><h1>" << speak("Flusso scalare sui nove tagli") << "</h1>\n<p>"
       << speak("Righe: piani medi, primo strato di celle, ultimo strato. ")
       << speak(std::string("Scala dei colori ") + (po.log ? "logaritmica" : "lineare") +
                (po.per_panel ? ", propria di ogni pannello: lo stesso colore vale valori diversi in pannelli diversi."
                              : ", la stessa per tutti e nove i pannelli: lo stesso colore vale lo stesso flusso."))
       << (errors.empty() ? ""
                          : speak(" A destra di ogni taglio il suo errore relativo stimato (kvar3d --error-bars: "
                                  "maglia, direzioni e iterazione), su una scala logaritmica comune."))
       << "</p></header>\n<main>\n";
  for (std::size_t n = 0; n < cuts.size(); ++n) {
    const Cut& c = cuts[n];
    // The stem drops the four-character .txt, so kvarxy1.txt gives kvarxy1.svg.
    const std::string stem = c.name.substr(0, c.name.size() - 4);
    const std::string svg = stem + ".svg";
    write_svg(svg, picture(s, c, po.per_panel ? scale_of({c}, po.log) : shared, po.unit));
    page << "<figure><img src=\"" << svg << "\" alt=\"" << title_of(s, c) << "\"></figure>\n";
    if (errors.empty()) continue;
    // The error picture's name joins error_picture_prefix to the stem after its first four
    // characters, here xy1.
    const std::string err = std::string(error_picture_prefix) + stem.substr(4) + ".svg";
    // errors[n] belongs to cuts[n], because read_errors builds one error plane per cut in the same
    // order.
    write_svg(err, picture(s, errors[n], po.per_panel ? scale_of({errors[n]}, true) : errs, po.unit));
    page << "<figure><img src=\"" << err << "\" alt=\"" << title_of(s, errors[n]) << "\"></figure>\n";
  }
  page << "</main>\n</body>\n</html>\n";
  std::ofstream f("kvarcuts.html", std::ios::binary | std::ios::trunc);
  f << page.str();
  if (!f.flush()) fail(std::string("kvarcuts.html: errore di scrittura (") + std::strerror(errno) + ")");
}

namespace {

// kvar3d.vtk read back: the text, and where the reading stands.
struct VtkText {
  std::string t;
  std::size_t at = 0;
  bool binary = false;

  // Every reading error ends here, with a message that the file does not match this run.
  [[noreturn]] void bad(const std::string& what) const {
    fail("kvar3d.vtk: " + what + ": il file non viene da questa esecuzione (kvar3d --vtk lo scrive di nuovo)");
  }
  std::string line() {
    if (at >= t.size()) bad("il file finisce prima del previsto");
    const std::size_t e = t.find('\n', at);
    // A last line without a newline is returned whole and leaves the cursor at the end of the
    // text.
    const std::string l = t.substr(at, e == std::string::npos ? std::string::npos : e - at);
    at = e == std::string::npos ? t.size() : e + 1;
    return l;
  }
  void expect(const std::string& want) {
    const std::string l = line();
    if (l != want) bad("riga \"" + l.substr(0, 60) + "\" dove si attende \"" + want + "\"");
  }
  // n values, then the end of their line.
  void values(std::size_t n, std::vector<double>& v) {
    v.resize(n);
    if (binary) {
      // Binary values need 8 bytes each, plus one more byte for the newline that must follow them.
      if (t.size() - at < 8 * n + 1) bad("i valori finiscono prima del previsto");
      for (std::size_t q = 0; q < n; ++q) {
        std::uint64_t u = 0;
        // Bytes are taken most significant first, then copied bit for bit into the double.
        for (int b = 0; b < 8; ++b) u = (u << 8) | (unsigned char)t[at++];
        std::memcpy(&v[q], &u, sizeof u);
      }
    } else {
      for (std::size_t q = 0; q < n; ++q) {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\n')) ++at;
        const std::size_t e = t.find_first_of(" \n", at);
        const std::string w = t.substr(at, e == std::string::npos ? std::string::npos : e - at);
        char* end = nullptr;
        v[q] = std::strtod(w.c_str(), &end);
        // A word that strtod does not take whole is refused.
        if (w.empty() || *end != '\0') bad("valore illeggibile \"" + w.substr(0, 30) + "\"");
        at += w.size();
      }
    }
    // After the last value the cursor must stand on a newline; in ASCII, a blank before that
    // newline is refused.
    if (at >= t.size() || t[at] != '\n') bad("una riga di valori non finisce dove deve");
    ++at;
  }
};

}  // namespace

namespace {

// The cell fields of the run's kvar3d.vtk by name, each nx ny nz with x
// fastest, once the file is checked to hold this deck's mesh and the flux of
// the run's cut files on every cut; `why` says what the file is read for.
std::map<std::string, std::vector<double>> read_vtk(const State& s, const std::vector<Cut>& cuts, const std::string& why) {
  std::ifstream f("kvar3d.vtk", std::ios::binary);
  if (!f) fail(std::string("kvar3d.vtk: impossibile leggere il file (") + std::strerror(errno) + "): " + why);
  // The whole file is read into memory and parsed with a cursor.
  VtkText v{std::string(std::istreambuf_iterator<char>(f), {})};
  v.expect("# vtk DataFile Version 3.0");
  // The title line is read and not checked.
  v.line();
  const std::string kind = v.line();
  if (kind != "ASCII" && kind != "BINARY") v.bad("formato \"" + kind.substr(0, 20) + "\"");
  v.binary = kind == "BINARY";
  v.expect("DATASET RECTILINEAR_GRID");
  // Each axis has one more point than cells.
  v.expect("DIMENSIONS " + std::to_string(s.nx + 1) + " " + std::to_string(s.ny + 1) + " " + std::to_string(s.nz + 1));
  std::vector<double> w;
  for (int a = 0; a < 3; ++a) {
    const int m = cells(s, a) + 1;
    v.expect(std::string(1, char('X' + a)) + "_COORDINATES " + std::to_string(m) + " double");
    v.values(std::size_t(m), w);
    // Coordinates must equal the deck's edges exactly, not merely within rounding.
    for (int q = 1; q <= m; ++q)
      if (w[std::size_t(q - 1)] != edges(s, a)[q]) v.bad(std::string("le coordinate ") + axis_name[a] + " non sono quelle del deck");
  }
  v.expect("CELL_DATA " + std::to_string(long(s.nx) * s.ny * s.nz));
  std::map<std::string, std::vector<double>> fields;
  v.expect("SCALARS phi double 1");
  v.expect("LOOKUP_TABLE default");
  v.values(s.cells(), fields["phi"]);
  // The fields after phi, each "SCALARS name double 1", its table and values.
  while (v.at < v.t.size()) {
    const std::string head = v.line();
    const std::string lead = "SCALARS ", tail = " double 1";
    // The name is the text between the two fixed pieces, and it must not be empty.
    if (head.rfind(lead, 0) != 0 || head.size() <= lead.size() + tail.size() ||
        head.compare(head.size() - tail.size(), tail.size(), tail) != 0)
      v.bad("riga \"" + head.substr(0, 60) + "\" dove si attende un campo SCALARS");
    v.expect("LOOKUP_TABLE default");
    v.values(s.cells(), fields[head.substr(lead.size(), head.size() - lead.size() - tail.size())]);
  }
  const std::vector<double>& phi = fields["phi"];
  // Each cut's flux, as its file writes it, must be the file's.
  for (const Cut& c : cuts) {
    const int n2 = cells(s, c.a2);
    for (std::size_t q = 0; q < c.phi.size(); ++q) {
      int ijk[3];
      ijk[c.a1] = int(q) / n2 + 1;
      ijk[c.a2] = int(q) % n2 + 1;
      ijk[c.a3] = c.cell;
      double written = 0;
      // phi is printed as the cut files print it and then read back, so the two are compared at
      // the cut files' precision; NaN matches NaN.
      parse_flux(field_e(phi[s.cel(ijk[0], ijk[1], ijk[2])], 14, 7), written);
      const double cut = c.phi[q];
      if (!(written == cut || (std::isnan(written) && std::isnan(cut))))
        v.bad("il flusso della cella (" + std::to_string(ijk[0]) + ", " + std::to_string(ijk[1]) + ", " +
              std::to_string(ijk[2]) + ") non è quello di " + c.name);
    }
  }
  return fields;
}

// The values of a field on the plane of `axis` through `cell`, as a Cut.
Cut cut_of(const State& s, const std::vector<double>& field, const std::string& name, int axis, int cell) {
  // The in-plane axes come in ascending order, the same pairing as in read_cuts' table: a plane
  // normal to y has x first and z second.
  Cut plane{name, axis == 0 ? 1 : 0, axis == 2 ? 1 : 2, axis, cell, {}};
  const int n1 = cells(s, plane.a1), n2 = cells(s, plane.a2);
  for (int p = 1; p <= n1; ++p)
    for (int q = 1; q <= n2; ++q) {
      int ijk[3];
      ijk[plane.a1] = p;
      ijk[plane.a2] = q;
      ijk[axis] = cell;
      plane.phi.push_back(field[s.cel(ijk[0], ijk[1], ijk[2])]);
    }
  return plane;
}

}  // namespace

Cut read_plane(const State& s, const std::vector<Cut>& cuts, int axis, double value) {
  const int n = cells(s, axis);
  const double* e = edges(s, axis);
  // The negated test also refuses a NaN value.
  if (!(value >= e[1] && value <= e[n + 1]))
    fail(std::string("--plane ") + axis_name[axis] + "=" + num(value, "%g") + ": fuori dalla griglia, dove " +
         axis_name[axis] + " va da " + num(e[1], "%g") + " a " + num(e[n + 1], "%g"));
  // A value on an inner edge goes to the cell above it, while one on the top edge stays in cell n.
  // With edges 0, 1, 2, 3, value 1 gives cell 2 and value 3 gives cell 3.
  int cell = 1;
  while (cell < n && value >= e[cell + 1]) ++cell;  // the cell that holds value; its upper edge is the next one's
  // The 3D file is read only after the value is checked, and it must match the cut files.
  const auto fields = read_vtk(s, cuts, "--plane disegna dal file 3D, che kvar3d scrive con --vtk");
  return cut_of(s, fields.at("phi"), "kvar3d.vtk", axis, cell);
}

std::vector<Cut> read_errors(const State& s, const std::vector<Cut>& cuts) {
  auto fields = read_vtk(s, cuts, "--errors disegna le barre d'errore che kvar3d --error-bars vi scrive");
  if (!fields.count("err_mesh") || !fields.count("err_dirs") || !fields.count("err_iter"))
    fail("kvar3d.vtk: non ha le barre d'errore (err_mesh, err_dirs, err_iter): kvar3d --error-bars le scrive");
  const std::vector<double>& phi = fields["phi"];
  std::vector<double> rel(s.cells());
  for (std::size_t c = 0; c < rel.size(); ++c) {
    // The three errors are summed and divided by the absolute value of phi: 0.01 + 0.02 + 0.005
    // over phi = -0.5 gives 0.07. A cell with phi 0 gets 0.
    const double e = (fields["err_mesh"][c] + fields["err_dirs"][c]) + fields["err_iter"][c];
    rel[c] = phi[c] != 0 ? e / std::fabs(phi[c]) : 0.0;
  }
  std::vector<Cut> out;
  for (const Cut& c : cuts) {
    // Each error plane takes its cut's normal and layer, so it lines up with that cut.
    out.push_back(cut_of(s, rel, c.name, c.a3, c.cell));
    out.back().error = true;
  }
  return out;
}

std::string write_plane(const State& s, const std::vector<Cut>& cuts, const Cut& plane, const PlotOptions& po) {
  // The name carries the normal's axis and the cell number, after plane_picture_prefix.
  const std::string name = std::string(plane_picture_prefix) + axis_name[plane.a3] + std::to_string(plane.cell) + ".svg";
  // Without per_panel, the plane shares the nine cuts' scale, so its colours mean what they mean
  // on the page.
  write_svg(name, picture(s, plane, po.per_panel ? scale_of({plane}, po.log) : scale_of(cuts, po.log), po.unit));
  return name;
}

}  // namespace kvar
