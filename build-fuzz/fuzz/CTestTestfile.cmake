# CMake generated Testfile for 
# Source directory: /work/wt/cfg/fuzz
# Build directory: /work/wt/cfg/build-fuzz/fuzz
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[fuzz_cfg_replay]=] "/work/wt/cfg/build-fuzz/bin/fuzz_cfg" "/work/wt/cfg/fuzz/corpus/fuzz_cfg")
set_tests_properties([=[fuzz_cfg_replay]=] PROPERTIES  TIMEOUT "300" _BACKTRACE_TRIPLES "/work/wt/cfg/fuzz/CMakeLists.txt;15;add_test;/work/wt/cfg/fuzz/CMakeLists.txt;0;")
