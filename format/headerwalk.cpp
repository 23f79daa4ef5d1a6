/*
 * Loops over a reader's entries, handing each header to the callback and stepping over its
 * content.
 */
#include "format/headerwalk.h"

bool walkHeaders(ArchiveReader &reader, const std::function<bool(const EntryHeader &)> &visit)
{
    for (;;) {
        EntryHeader header;
        const ArchiveReader::Step step = reader.next(header);
        if (step != ArchiveReader::Step::Entry)
            return step == ArchiveReader::Step::End;
        // visit() runs first, so a header whose content is cut short has still been seen.
        if (!visit(header) || !reader.contentFits() || !reader.skip(header.size))
            return false;
    }
}
