
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cfg/src/sender/config.cpp" "src/sender/CMakeFiles/ostrel_sender_core.dir/config.cpp.o" "gcc" "src/sender/CMakeFiles/ostrel_sender_core.dir/config.cpp.o.d"
  "/work/wt/cfg/src/sender/run.cpp" "src/sender/CMakeFiles/ostrel_sender_core.dir/run.cpp.o" "gcc" "src/sender/CMakeFiles/ostrel_sender_core.dir/run.cpp.o.d"
  "/work/wt/cfg/src/sender/sender.cpp" "src/sender/CMakeFiles/ostrel_sender_core.dir/sender.cpp.o" "gcc" "src/sender/CMakeFiles/ostrel_sender_core.dir/sender.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cfg/build-fuzz/src/libs/CMakeFiles/ostrel.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
