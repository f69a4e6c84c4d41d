# CMake generated Testfile for 
# Source directory: /work/wt/cfg
# Build directory: /work/wt/cfg/build-fuzz
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("src/libs")
subdirs("src/sender")
subdirs("fuzz")
