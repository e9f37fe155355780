// Per-connection serve loop (filled in with the front end).
