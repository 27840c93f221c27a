// The directory walk that chooses what is sent.
#pragma once

// Walks `directory` depth first, each directory's subdirectories before its own files, and sends
// every regular file whose name matches `mask`. Returns 1 when any transfer or subdirectory walk
// failed, when an entry or a directory was reported (a name the server cannot tell from another's,
// a directory that cannot be listed, an entry that cannot be examined), when the walk was cut
// short by a lost connection, or when nothing could be listed at all; else 0. With a window, the
// last file's end has been answered when it returns.
int walk_directory(const char* directory, const char* mask);
