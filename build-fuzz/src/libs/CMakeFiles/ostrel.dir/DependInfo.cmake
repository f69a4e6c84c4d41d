
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cfg/src/libs/common/alloc.cpp" "src/libs/CMakeFiles/ostrel.dir/common/alloc.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/alloc.cpp.o.d"
  "/work/wt/cfg/src/libs/common/clock.cpp" "src/libs/CMakeFiles/ostrel.dir/common/clock.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/clock.cpp.o.d"
  "/work/wt/cfg/src/libs/common/digits.cpp" "src/libs/CMakeFiles/ostrel.dir/common/digits.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/digits.cpp.o.d"
  "/work/wt/cfg/src/libs/common/errors.cpp" "src/libs/CMakeFiles/ostrel.dir/common/errors.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/errors.cpp.o.d"
  "/work/wt/cfg/src/libs/common/format.cpp" "src/libs/CMakeFiles/ostrel.dir/common/format.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/format.cpp.o.d"
  "/work/wt/cfg/src/libs/common/settings.cpp" "src/libs/CMakeFiles/ostrel.dir/common/settings.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/settings.cpp.o.d"
  "/work/wt/cfg/src/libs/common/strings.cpp" "src/libs/CMakeFiles/ostrel.dir/common/strings.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/common/strings.cpp.o.d"
  "/work/wt/cfg/src/libs/conf/cfg.cpp" "src/libs/CMakeFiles/ostrel.dir/conf/cfg.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/conf/cfg.cpp.o.d"
  "/work/wt/cfg/src/libs/conf/getopt.cpp" "src/libs/CMakeFiles/ostrel.dir/conf/getopt.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/conf/getopt.cpp.o.d"
  "/work/wt/cfg/src/libs/log/log.cpp" "src/libs/CMakeFiles/ostrel.dir/log/log.cpp.o" "gcc" "src/libs/CMakeFiles/ostrel.dir/log/log.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
