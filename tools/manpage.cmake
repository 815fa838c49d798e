# The manual page kvar3d.1, from the text of `kvar3d --help` itself: run as
#   cmake -DKVAR3D=path/to/kvar3d -DOUT=kvar3d.1 -DVERSION=x.y.z -P tools/manpage.cmake
execute_process(COMMAND "${KVAR3D}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kvar3d --help failed (${rc})")
endif()
# roff: a backslash is written \e, and a line may not begin with a dot or an apostrophe.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(FIND "${help}" "\n\n" cut)
string(SUBSTRING "${help}" 0 ${cut} synopsis)
math(EXPR rest "${cut} + 2")
string(SUBSTRING "${help}" ${rest} -1 body)
file(WRITE "${OUT}"
  ".TH KVAR3D 1 \"\" \"kvar3d ${VERSION}\" \"kvar3d\"\n"
  ".SH NAME\n"
  "kvar3d \\- trasporto stazionario a una velocità in una scatola 3D, ordinate discrete\n"
  ".SH SYNOPSIS\n.nf\n${synopsis}\n.fi\n"
  ".SH DESCRIPTION\n.nf\n${body}.fi\n"
  ".SH SEE ALSO\n"
  "kvarplot \\-\\-help; in share/doc/kvar3d il deck d'esempio (kvar3d.dat) e il glossario\n"
  "di ogni messaggio in inglese (glossary.md)\n")
