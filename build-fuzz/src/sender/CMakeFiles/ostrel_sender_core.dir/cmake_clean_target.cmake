file(REMOVE_RECURSE
  "libostrel_sender_core.a"
)
