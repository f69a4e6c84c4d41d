file(REMOVE_RECURSE
  "../bin/fuzz_cfg"
  "../bin/fuzz_cfg.pdb"
  "CMakeFiles/fuzz_cfg.dir/fuzz_cfg.cpp.o"
  "CMakeFiles/fuzz_cfg.dir/fuzz_cfg.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_cfg.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
