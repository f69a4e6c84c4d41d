# Empty compiler generated dependencies file for fuzz_cfg.
# This may be replaced when dependencies are built.
