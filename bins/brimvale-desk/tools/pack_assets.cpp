// Build step: packs the built web frontend into the C++ source of the program's asset table.
//   brimvale-desk-pack-assets <asset folder> <output .cpp>
// The output is replaced only when its content changes, so an unchanged frontend does not
// recompile the table.

#include <fstream>
#include <iostream>
#include <sstream>

#include "asset_pack.hpp"
#include "brimvale/base/error.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: brimvale-desk-pack-assets <asset folder> <output .cpp>\n";
    return 2;
  }
  try {
    const auto packed = brimvale::desk::PackedAssets::from_folder(argv[1]);
    const std::string source = brimvale::desk::generated_table_source(packed.table());
    {
      std::ifstream old(argv[2], std::ios::binary);
      std::ostringstream current;
      current << old.rdbuf();
      if (old && current.str() == source) return 0;
    }
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << source;
      if (!out.flush()) throw brimvale::Error("write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) throw brimvale::Error("rename " + tmp);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "brimvale-desk-pack-assets: " << brimvale::describe(e) << "\n";
    return 1;
  }
}
