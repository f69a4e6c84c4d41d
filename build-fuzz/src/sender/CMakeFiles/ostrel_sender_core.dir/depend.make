# Empty dependencies file for ostrel_sender_core.
# This may be replaced when dependencies are built.
