file(REMOVE_RECURSE
  "libostrel.a"
)
