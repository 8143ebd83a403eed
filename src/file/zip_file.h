#pragma once
// A zip archive as a read-only, flat directory of the file object model. The archive may fill a
// whole file, be appended to other data, or sit in the ".zip" section of an ELF file. Entries
// are listed under their full stored names, looked up without regard to ASCII letter case (a
// "\" in the name asked for matches a stored "/"), and open as forward-only readable files that
// inflate on the fly and check the CRC-32 at their end. Only stored and deflated entries can be
// read; there is no ZIP64, encryption or multi-disk support.
//
// The archive objects, their iterators and identifiers and every opened entry share one
// archive state, destroyed with the last archive object or open entry; iterators and
// identifiers do not keep it alive. Entries of one archive may be read on different threads at
// once (reads of the archive file are serialised); each object itself is used by one thread at
// a time.
#include "file/dir.h"

// Takes ownership of the file and opens the archive in it. Null when the file holds no readable
// archive (the file is then destroyed); the reason is not passed on.
si_dir* CreateZipDir(ri_file* archive);
