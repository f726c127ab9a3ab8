// gen_dissector: writes the Wireshark dissector for the probe's stream.
//
//   gen_dissector TEMPLATE OUTPUT
//
// Reads the Lua template (dissector_template.lua), puts the layout tables in
// place of its --@LAYOUTS@ line and writes the result to OUTPUT. Exit code 0,
// 1 when the template cannot be read or OUTPUT cannot be written, 2 when a
// layout does not parse.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/wireshark/dissector_layouts.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: gen_dissector TEMPLATE OUTPUT\n", stderr);
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "gen_dissector: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string lua, error;
  if (!orv::dissector::generateLua(text.str(), lua, error)) {
    std::fprintf(stderr, "gen_dissector: %s\n", error.c_str());
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << lua;
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen_dissector: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
