#include "text/language.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstddef>
#include <optional>
#include <unordered_map>

namespace kvar {

namespace {

// The catalogue's text: docs/glossary.md, built in.
const char* const glossary =
#include "catalogue_text.inc"
    ;

std::atomic<Language> chosen{Language::italian};

const std::string hole = "\u00ab\u2026\u00bb";  // «…»

// One entry with holes, cut at them: Italian pieces it[0] «…» it[1] ... and
// the English pieces with, between them, the Italian hole each one takes.
struct Pattern {
  std::vector<std::string> it, en;
  std::vector<int> order;
  std::size_t letters = 0;  // the Italian's own characters: the longest is tried first
};

struct Book {
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::string> plain;  // entries without holes
  std::vector<Pattern> patterns;
};

std::vector<std::string> cut_italian(const std::string& s) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t h; (h = s.find(hole, at)) != std::string::npos; at = h + hole.size())
    pieces.push_back(s.substr(at, h - at));
  pieces.push_back(s.substr(at));
  return pieces;
}

// The English pieces and the hole each «…» (in turn) or «N» (the N-th) takes.
void cut_english(const std::string& s, Pattern& p) {
  std::size_t at = 0;
  int next = 0;
  for (std::size_t k = 0; (k = s.find("\u00ab", at)) != std::string::npos;) {
    const std::size_t e = s.find("\u00bb", k);
    if (e == std::string::npos) break;
    const std::string inner = s.substr(k + 2, e - k - 2);
    int index = -1;
    if (inner == "\u2026")
      index = next++;
    else if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; }))
      index = std::stoi(inner) - 1;
    if (index < 0) {
      at = e + 2;
      continue;
    }
    p.en.push_back(s.substr(at, k - at));
    p.order.push_back(index);
    at = e + 2;
  }
  p.en.push_back(s.substr(at));
}

// Entry lines: - `Italian` — `English`, then anything.
Book read_book() {
  Book b;
  const std::string text = glossary, dash = "` \u2014 `";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("- `", 0) != 0) continue;
    const std::size_t mid = line.find(dash, 3);
    if (mid == std::string::npos) continue;
    const std::size_t close = line.find('`', mid + dash.size());
    if (close == std::string::npos) continue;
    b.entries.push_back({line.substr(3, mid - 3), line.substr(mid + dash.size(), close - mid - dash.size())});
  }
  for (const Entry& e : b.entries) {
    Pattern p;
    p.it = cut_italian(e.it);
    if (p.it.size() == 1) {
      b.plain.emplace(e.it, e.en);
      continue;
    }
    cut_english(e.en, p);
    for (const std::string& piece : p.it) p.letters += piece.size();
    if (p.letters == 0) continue;
    b.patterns.push_back(std::move(p));
  }
  std::stable_sort(b.patterns.begin(), b.patterns.end(),
                   [](const Pattern& x, const Pattern& y) { return x.letters > y.letters; });
  return b;
}

const Book& book() {
  static const Book b = read_book();
  return b;
}

std::optional<std::string> speak_core(const std::string& core, int depth);

// The holes of s under p, leftmost first; false where p does not fit.
bool fit(const Pattern& p, const std::string& s, std::vector<std::string>& holes) {
  const std::string &first = p.it.front(), &last = p.it.back();
  // A hole that opens a message holds a name (a file, a face), never a
  // message of its own: "file:line: ..." is cut at its ": " instead.
  if (first.empty()) {
    const std::size_t end = s.find(p.it[1]);
    if (end == std::string::npos || s.substr(0, end).find(": ") != std::string::npos) return false;
  }
  if (s.size() < first.size() + last.size()) return false;
  if (s.compare(0, first.size(), first) != 0) return false;
  if (s.compare(s.size() - last.size(), last.size(), last) != 0) return false;
  const std::size_t limit = s.size() - last.size();
  std::size_t at = first.size();
  holes.clear();
  for (std::size_t k = 1; k + 1 < p.it.size(); ++k) {
    const std::size_t f = s.find(p.it[k], at);
    if (f == std::string::npos || f + p.it[k].size() > limit) return false;
    holes.push_back(s.substr(at, f - at));
    at = f + p.it[k].size();
  }
  holes.push_back(s.substr(at, limit - at));
  return true;
}

std::optional<std::string> translate(const std::string& s, int depth) {
  const Book& b = book();
  if (const auto it = b.plain.find(s); it != b.plain.end()) return it->second;
  std::vector<std::string> holes;
  for (const Pattern& p : b.patterns) {
    if (!fit(p, s, holes)) continue;
    std::string out = p.en[0];
    for (std::size_t k = 0; k < p.order.size(); ++k) {
      const std::size_t h = std::size_t(p.order[k]);
      const std::string& raw = h < holes.size() ? holes[h] : hole;
      const std::optional<std::string> said = depth < 4 ? speak_core(raw, depth + 1) : std::nullopt;
      out += said ? *said : raw;
      out += p.en[k + 1];
    }
    return out;
  }
  return std::nullopt;
}

// A text without its outer blanks: whole, or else cut at a ": " (a program's
// name, a file and line, a subject before their message) where what follows
// is known, the part before said the same way.
std::optional<std::string> speak_core(const std::string& core, int depth) {
  if (std::optional<std::string> said = translate(core, depth)) return said;
  if (depth >= 4) return std::nullopt;
  for (std::size_t p = core.find(": "); p != std::string::npos; p = core.find(": ", p + 2)) {
    const std::optional<std::string> rest = translate(core.substr(p + 2), depth + 1);
    if (!rest) continue;
    const std::optional<std::string> head = speak_core(core.substr(0, p), depth + 1);
    return (head ? *head : core.substr(0, p)) + ": " + *rest;
  }
  return std::nullopt;
}

std::string speak_line(const std::string& line) {
  const std::size_t a = line.find_first_not_of(" \t\r"), z = line.find_last_not_of(" \t\r");
  if (a == std::string::npos) return line;
  const std::optional<std::string> said = speak_core(line.substr(a, z - a + 1), 0);
  return said ? line.substr(0, a) + *said + line.substr(z + 1) : line;
}

}  // namespace

void set_language(Language lang) { chosen = lang; }

Language language() { return chosen; }

bool language_named(const std::string& name, Language& lang) {
  if (name == "it" || name == "italiano") return lang = Language::italian, true;
  if (name == "en" || name == "english") return lang = Language::english, true;
  return false;
}

// The language: --lang= anywhere on the line, else KVAR3D_LANG, else Italian
// (the locale is not consulted). False with the option that names no language.
bool choose_language(int argc, char** argv, std::string& wrong) {
  Language lang = Language::italian;
  if (const char* env = std::getenv("KVAR3D_LANG"); env && *env && !language_named(env, lang))
    wrong = std::string("KVAR3D_LANG=") + env;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.rfind("--lang=", 0) != 0) continue;
    if (!language_named(arg.substr(7), lang)) wrong = arg;
  }
  set_language(lang);
  return wrong.empty();
}

std::string speak(const std::string& text) {
  if (chosen == Language::italian) return text;
  std::string out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out += speak_line(text.substr(at, nl - at)) + "\n";
  if (at < text.size()) out += speak_line(text.substr(at));
  return out;
}

const std::vector<Entry>& catalogue() { return book().entries; }

}  // namespace kvar
