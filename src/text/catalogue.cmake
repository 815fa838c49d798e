# The message catalogue, docs/glossary.md, built into a target that compiles
# text/language.cpp: written as a string literal into
# <build>/generated/catalogue_text.inc; editing the glossary reconfigures.
function(kvar_catalogue target top)
  file(READ ${top}/docs/glossary.md KVAR_GLOSSARY)
  configure_file(${top}/src/text/catalogue_text.inc.in ${CMAKE_BINARY_DIR}/generated/catalogue_text.inc @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${top}/docs/glossary.md)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
