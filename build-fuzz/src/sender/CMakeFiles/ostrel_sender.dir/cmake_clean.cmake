file(REMOVE_RECURSE
  "../../bin/ostrel_sender"
  "../../bin/ostrel_sender.pdb"
  "CMakeFiles/ostrel_sender.dir/main.cpp.o"
  "CMakeFiles/ostrel_sender.dir/main.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ostrel_sender.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
