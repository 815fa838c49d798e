// The language the programs speak: Italian, or English on request
// (--lang=en, KVAR3D_LANG=en, Python's set_language). The machine's locale
// is never consulted, so a run writes the same bytes anywhere.
//
// Messages are written in Italian where they are made; speak() turns a text
// into the chosen language line by line just before it is shown, from the
// catalogue docs/glossary.md, which pairs every Italian message with its
// English («…» marks where a message puts a number, a name or another
// message; the English may say «1», «2» ... to take them in another order).
#pragma once

#include <string>
#include <vector>

namespace kvar {

enum class Language { italian, english };

// The language of the process: one setting, like a locale, read by every
// place that shows a text.
void set_language(Language lang);
Language language();

// "it" or "en" (also "italiano", "english"); false for anything else.
bool language_named(const std::string& name, Language& lang);

// Chooses the language of a program's run: --lang= anywhere on its command
// line, else KVAR3D_LANG, else Italian. False, with the setting in `wrong`,
// where one names no language.
bool choose_language(int argc, char** argv, std::string& wrong);

// The text in the chosen language: itself in Italian; in English each line
// (its leading and trailing blanks kept) as the catalogue gives it, a line
// the catalogue does not know unchanged.
std::string speak(const std::string& text);

// The catalogue's entries, for tests: Italian and English side by side.
struct Entry {
  std::string it, en;
};
const std::vector<Entry>& catalogue();

}  // namespace kvar
