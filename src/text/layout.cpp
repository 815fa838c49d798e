/*
 * Turns a layout such as (1X,I5,5(1X,E14.7)) into a tree of Items, then runs that tree over the
 * values of one write to produce fixed-column lines. parse_layout feeds the string to Parser,
 * whose list and item call each other for nested groups. apply_layout hands the tree to Writer,
 * which takes values in order and, while values remain, repeats the layout from its last outer
 * group. field_i and field_e make the field texts and are reused by short_e and console_int.
 * console_real builds its own 24-column form.
 */
#include "text/layout.h"
#include "text/language.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kvar {

namespace {

// Recursive descent over s, with p as the read position; every syntax error throws through bad
// with the whole layout in the message.
struct Parser {
  const std::string& s;
  std::size_t p = 0;

  [[noreturn]] void bad() { throw std::logic_error("layout malformato: " + s); }
  bool digit() const { return p < s.size() && s[p] >= '0' && s[p] <= '9'; }
  // At least one digit is required, so "I" alone or "E5." is rejected.
  int number() {
    if (!digit()) bad();
    int v = 0;
    while (digit()) v = v * 10 + (s[p++] - '0');
    return v;
  }
  void expect(char c) {
    if (p >= s.size() || s[p] != c) bad();
    ++p;
  }

  // An empty group "()" is rejected, because item finds ')', which is neither X nor '(' after the
  // default count.
  std::vector<Item> list() {
    std::vector<Item> out;
    expect('(');
    for (;;) {
      out.push_back(item());
      if (p < s.size() && s[p] == ',') {
        ++p;
        continue;
      }
      expect(')');
      return out;
    }
  }

  Item item() {
    Item it{};
    if (p >= s.size()) bad();
    if (s[p] == '/') {
      ++p;
      it.kind = Item::Slash;
      return it;
    }
    // The text runs to the next quote with no escape, so a text cannot contain a quote.
    if (s[p] == '"') {
      std::size_t q = s.find('"', p + 1);
      if (q == std::string::npos) bad();
      it.kind = Item::Text;
      it.text = s.substr(p + 1, q - p - 1);
      p = q + 1;
      return it;
    }
    if (s[p] == 'I') {
      ++p;
      it.kind = Item::I;
      it.w = number();
      return it;
    }
    if (s[p] == 'E') {
      ++p;
      it.kind = Item::E;
      it.w = number();
      expect('.');
      it.d = number();
      // Ew.0 is rejected because field_e must place at least one digit after the point.
      if (it.d < 1) bad();
      return it;
    }
    // A missing count means 1: "X" is one blank and "(…)" a group run once.
    int n = digit() ? number() : 1;
    if (p < s.size() && s[p] == 'X') {
      ++p;
      it.kind = Item::X;
      it.w = n;
      return it;
    }
    if (p < s.size() && s[p] == '(') {
      it.kind = Item::Group;
      it.w = n;
      it.items = list();
      return it;
    }
    bad();
  }
};

// Runs a layout over the values. Blanks of nX are held back until something
// follows them on the same line, so a line never ends in such blanks.
struct Writer {
  const std::vector<Val>& vals;
  std::size_t next = 0;
  std::vector<std::string> lines;
  std::string cur;
  int blanks = 0;

  // Pending blanks are written only when something follows, so a line's trailing blanks are
  // dropped.
  void put(const std::string& s) {
    cur.append(std::size_t(blanks), ' ');
    blanks = 0;
    cur += s;
  }
  void end_line() {
    lines.push_back(cur);
    cur.clear();
    blanks = 0;
  }
  // A value of the wrong kind for its field throws rather than being converted.
  std::string field(const Item& it, const Val& v) {
    if (it.kind == Item::I) {
      if (!v.isint) throw std::logic_error("I richiede un intero");
      return field_i(v.i, it.w);
    }
    if (v.isint) throw std::logic_error("E richiede un reale");
    return field_e(v.d, it.w, it.d);
  }
  // False when a data element found no value left: the write stops there.
  bool run(const std::vector<Item>& items, std::size_t from = 0) {
    for (std::size_t n = from; n < items.size(); ++n) {
      const Item& it = items[n];
      switch (it.kind) {
        case Item::Text: language() == Language::italian ? put(it.text) : put(speak(it.text)); break;
        case Item::X: blanks += it.w; break;
        case Item::Slash: end_line(); break;
        case Item::I:
        case Item::E:
          // Once the values run out, the write stops mid-layout and any Text after this point is
          // not written.
          if (next == vals.size()) return false;
          put(field(it, vals[next++]));
          break;
        case Item::Group:
          for (int r = 0; r < it.w; ++r)
            if (!run(it.items)) return false;
          break;
      }
    }
    return true;
  }
};

bool has_data(const std::vector<Item>& items) {
  for (const Item& it : items)
    if (it.kind == Item::I || it.kind == Item::E || (it.kind == Item::Group && has_data(it.items))) return true;
  return false;
}

}  // namespace

Layout parse_layout(const std::string& s) {
  Parser ps{s};
  Layout lay{ps.list()};
  // Characters after the outer closing parenthesis are an error too.
  if (ps.p != s.size()) ps.bad();
  return lay;
}

std::vector<std::string> apply_layout(const Layout& lay, const std::vector<Val>& vals) {
  Writer wr{vals, 0, {}, {}, 0};
  // Reversion happens only when the first pass got through every data element.
  if (wr.run(lay.items)) {
    // Format reversion: go on from the right-most group of the outer list,
    // or from the first element when there is none.
    std::size_t from = 0;
    // With (1X,I5,5(1X,E14.7)), one integer and seven reals: the first pass writes I5 and five
    // reals. from is 2, so a new line repeats the group and stops at its third E, giving two
    // lines.
    for (std::size_t n = 0; n < lay.items.size(); ++n)
      if (lay.items[n].kind == Item::Group) from = n;
    std::vector<Item> tail(lay.items.begin() + long(from), lay.items.end());
    // A tail with no data element could never consume a value, and the loop below would never end.
    if (wr.next < vals.size() && !has_data(tail)) throw std::logic_error("layout senza campi per i valori");
    while (wr.next < vals.size()) {
      wr.end_line();
      if (!wr.run(lay.items, from)) break;
    }
  }
  // The line in progress is always kept, so the result has at least one line, which may be empty.
  wr.end_line();
  return wr.lines;
}

// A number wider than w, minus sign included, becomes stars: field_i(-123, 3) gives ***.
std::string field_i(long long v, int w) {
  std::string s = std::to_string(v);
  if (int(s.size()) > w) return std::string(std::size_t(w), '*');
  return std::string(std::size_t(w) - s.size(), ' ') + s;
}

std::string field_e(double v, int w, int d) {
  if (std::isnan(v) || std::isinf(v)) {
    std::string s = std::isnan(v) ? " NaN" : (v < 0 ? " -Infinity" : " Infinity");
    if (int(s.size()) > w) return std::string(std::size_t(w), '*');
    return s + std::string(std::size_t(w) - s.size(), ' ');
  }
  const bool neg = v < 0;  // minus zero is written as zero
  // .DDDDDDDE+XX (or +XXX past 99): d digits and the exponent, d + 5 columns.
  std::string body(std::size_t(d) + 5, '0');
  body[0] = '.';
  int e = 0;
  if (v != 0) {
    // D.DDDDDDe+XX, correctly rounded (ties to even) from the exact binary
    // value: to_chars rounds as printf does, several times faster.
    char buf[32];
    std::string big;
    char* b = buf;
    // The text needs at most d + 6 characters: digit, point, d - 1 digits, e, sign and three
    // exponent digits.
    if (d + 10 > int(sizeof buf)) {
      big.resize(std::size_t(d) + 10);
      b = &big[0];
    }
    // For 123.456 with d = 7, to_chars gives 1.234560e+02, so the body is .1234560 and e = 2 + 1 =
    // 3. Reading e from the rounded text keeps it right when rounding carries, as with 9.99999999
    // becoming 1.000000e+01.
    char* end = std::to_chars(b, b + d + 10, std::fabs(v), std::chars_format::scientific, d - 1).ptr;
    body[1] = b[0];
    std::copy(b + 2, b + 2 + (d - 1), &body[2]);
    const char* ep = std::find(b, end, 'e');
    for (const char* c = ep + 2; c < end; ++c) e = e * 10 + (*c - '0');
    e = (ep[1] == '-' ? -e : e) + 1;
  }
  const int ae = e < 0 ? -e : e;
  char* x = &body[std::size_t(d) + 1];
  // From an exponent of 100 the sign replaces the letter, so the width stays d + 5: 1e100 gives
  // .1000000+101.
  if (ae <= 99) {
    x[0] = 'E';
    x[1] = e < 0 ? '-' : '+';
  } else {
    x[0] = e < 0 ? '-' : '+';
    x[1] = char('0' + ae / 100);
  }
  x[2] = char('0' + ae / 10 % 10);
  x[3] = char('0' + ae % 10);
  const int need = d + 5 + (neg ? 1 : 0);
  if (w < need) return std::string(std::size_t(w), '*');
  // One spare column beyond need gets a leading 0. For 123.456 in E14.7, need is 12, giving "
  // 0.1234560E+03". For -123.456, need is 13, giving "-0.1234560E+03".
  std::string f(std::size_t(w - need) - (w > need ? 1 : 0), ' ');
  if (neg) f += '-';
  if (w > need) f += '0';
  return f + body;
}

std::string short_e(double v) {
  // A finite E14.7 needs at most 13 columns, so it is never stars. NaN and infinities keep their
  // trailing blanks.
  const std::string f = field_e(v, 14, 7);
  return f.substr(f.find_first_not_of(' '));
}

std::string console_int(long long v) { return field_i(v, 12); }

std::string console_real(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    std::string s = std::isnan(v) ? " NaN" : (v < 0 ? " -Infinity" : " Infinity");
    return s + std::string(24 - s.size(), ' ');
  }
  std::string body;
  if (v == 0) {
    // Zero takes the 22-character scientific form of the values below.
    body = "0.000000000000000E+000";
  } else {
    // Rounded to 15 significant digits: D.DDDDDDDDDDDDDDe+XX.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));
    std::string b(buf);
    std::string dg = b.substr(0, 1) + b.substr(2, 14);
    int e = std::atoi(b.c_str() + b.find('e') + 1);
    // Exponents -1 to 14 are written in fixed notation in 19 columns, followed by 5 blanks. 0.5
    // gives 0.500000000000000 after two blanks.
    if (e >= -1 && e <= 14) {
      if (e == -1)
        body = "0." + dg;
      else
        body = dg.substr(0, std::size_t(e + 1)) + "." + dg.substr(std::size_t(e + 1));
      if (v < 0) body = "-" + body;
      return std::string(19 - body.size(), ' ') + body + "     ";
    }
    char ex[16];
    std::snprintf(ex, sizeof ex, "E%c%03d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    // 1e20 gives 1.000000000000000E+020, 22 characters right-aligned in 24.
    body = dg.substr(0, 1) + "." + dg.substr(1) + "0" + ex;
    if (v < 0) body = "-" + body;
  }
  return std::string(24 - body.size(), ' ') + body;
}

}  // namespace kvar
