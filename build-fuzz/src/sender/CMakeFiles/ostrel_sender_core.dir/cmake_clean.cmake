file(REMOVE_RECURSE
  "CMakeFiles/ostrel_sender_core.dir/config.cpp.o"
  "CMakeFiles/ostrel_sender_core.dir/config.cpp.o.d"
  "CMakeFiles/ostrel_sender_core.dir/run.cpp.o"
  "CMakeFiles/ostrel_sender_core.dir/run.cpp.o.d"
  "CMakeFiles/ostrel_sender_core.dir/sender.cpp.o"
  "CMakeFiles/ostrel_sender_core.dir/sender.cpp.o.d"
  "libostrel_sender_core.a"
  "libostrel_sender_core.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ostrel_sender_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
