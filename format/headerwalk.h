#ifndef EVIZAD_HEADERWALK_H
#define EVIZAD_HEADERWALK_H

#include "format/archivereader.h"

#include <functional>

// Visits the headers of `reader`'s archive in order, passing over their
// content. `visit` returns false to stop the walk. True when the walk
// reached the end marker; false when `visit` stopped it or the archive is
// damaged or cut (the reader's error says which).
bool walkHeaders(ArchiveReader &reader, const std::function<bool(const EntryHeader &)> &visit);

#endif
