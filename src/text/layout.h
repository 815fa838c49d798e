// Text layouts: the notation (1X,I5,5(1X,E14.7)) and the exact characters of
// every field, plus the console forms of values written without a layout.
#pragma once

#include <string>
#include <vector>

namespace kvar {

// One element of a layout.
struct Item {
  enum Kind { I, E, X, Text, Slash, Group } kind;
  int w = 0;                // I, E: field width; X: blanks; Group: repeat count
  int d = 0;                // E: significant digits
  std::string text;         // Text
  std::vector<Item> items;  // Group
};

// A parsed layout: the elements of its outer parentheses.
struct Layout {
  std::vector<Item> items;
};

// A value of one write: an integer or a double.
struct Val {
  bool isint;
  long long i;
  double d;
  Val(int v) : isint(true), i(v), d(0) {}
  Val(long long v) : isint(true), i(v), d(0) {}
  Val(double v) : isint(false), i(0), d(v) {}
};

// Parses "(...)"; a malformed layout is a programming error and throws.
Layout parse_layout(const std::string& s);

// Applies a layout to the values of one write: the lines, without line ends.
std::vector<std::string> apply_layout(const Layout& lay, const std::vector<Val>& vals);

// The Iw field.
std::string field_i(long long v, int w);
// The Ew.d field.
std::string field_e(double v, int w, int d);

// E14.7 without its leading blanks, for messages.
std::string short_e(double v);

// Console forms of values written without a layout: 12 and 24 columns.
std::string console_int(long long v);
std::string console_real(double v);

}  // namespace kvar
