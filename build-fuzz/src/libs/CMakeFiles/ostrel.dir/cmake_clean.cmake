file(REMOVE_RECURSE
  "CMakeFiles/ostrel.dir/common/alloc.cpp.o"
  "CMakeFiles/ostrel.dir/common/alloc.cpp.o.d"
  "CMakeFiles/ostrel.dir/common/clock.cpp.o"
  "CMakeFiles/ostrel.dir/common/clock.cpp.o.d"
  "CMakeFiles/ostrel.dir/common/digits.cpp.o"
  "CMakeFiles/ostrel.dir/common/digits.cpp.o.d"
  "CMakeFiles/ostrel.dir/common/errors.cpp.o"
  "CMakeFiles/ostrel.dir/common/errors.cpp.o.d"
  "CMakeFiles/ostrel.dir/common/format.cpp.o"
  "CMakeFiles/ostrel.dir/common/format.cpp.o.d"
  "CMakeFiles/ostrel.dir/common/settings.cpp.o"
  "CMakeFiles/ostrel.dir/common/settings.cpp.o.d"
  "CMakeFiles/ostrel.dir/common/strings.cpp.o"
  "CMakeFiles/ostrel.dir/common/strings.cpp.o.d"
  "CMakeFiles/ostrel.dir/conf/cfg.cpp.o"
  "CMakeFiles/ostrel.dir/conf/cfg.cpp.o.d"
  "CMakeFiles/ostrel.dir/conf/getopt.cpp.o"
  "CMakeFiles/ostrel.dir/conf/getopt.cpp.o.d"
  "CMakeFiles/ostrel.dir/log/log.cpp.o"
  "CMakeFiles/ostrel.dir/log/log.cpp.o.d"
  "libostrel.a"
  "libostrel.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ostrel.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
