# Writes a C++ source that holds files as arrays (embedded.h), run at build
# time: cmake -DMANIFEST=<file> -DOUTPUT=<source> -DSYMBOL=<name> -P embed.cmake
# Each line of the manifest is "NAME<tab>PATH": the file at PATH, found by NAME.
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "\t" tab)
  string(SUBSTRING "${entry}" 0 ${tab} name)
  math(EXPR start "${tab} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A line break every 32 bytes keeps the source readable by tools.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kData${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by emulated/emulator/embed.cmake; do not edit.
#include \"emulator/embedded.h\"

namespace olun::emu {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${table}    {nullptr, nullptr, 0},
};
}  // namespace

extern const EmbeddedFiles ${SYMBOL};
const EmbeddedFiles ${SYMBOL} = {kFiles, ${index}};

}  // namespace olun::emu
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
