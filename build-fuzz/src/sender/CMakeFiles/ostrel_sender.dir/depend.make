# Empty dependencies file for ostrel_sender.
# This may be replaced when dependencies are built.
