/*
 * Builds the state that jobs of one pass share: a null report selects the strict damage policy, a
 * non-null one salvage, and payloads decode through decoders borrowed from the shelf.
 */
#include "extract/passcontext.h"

#include "extract/jobs.h"

namespace ExtractPass {

// The policy receives this object half-built, so it is declared last; entryDone stays a reference
// and must outlive the pass.
PassContext::PassContext(OutputTarget &target, const QByteArray &password, SalvageReport *report,
                         const std::function<void(const EntryHeader &)> &entryDone, int jobsInFlight)
    : target(target), decoders(password, jobsInFlight), outputs(jobsInFlight), password(password), report(report),
      entryDone(entryDone), policy(report ? salvagePolicy(*this) : strictPolicy(*this))
{
}

// Defined here because the header only forward-declares DamagePolicy, which unique_ptr must see
// complete to delete.
PassContext::~PassContext() = default;

EntryRecord recordOf(const EntryHeader &header, qint64 offset)
{
    EntryRecord record;
    record.entry.named = true;
    record.entry.rawPath = entryPath(header);
    record.entry.path = entryText(record.entry.rawPath);
    record.entry.offset = offset;
    record.entry.size = header.size;
    return record;
}

ExtractFailure wrongPassword()
{
    ExtractFailure failure;
    failure.kind = Kind::WrongPassword;
    failure.message = QStringLiteral("The password is wrong: no encrypted content decrypts with it");
    return failure;
}

DecodeStatus decodePayload(PassContext &pass, const ContentFormat &format,
                           const SharedBytes &payload, ByteSink &sink, QString *message, bool *leftOver)
{
    // For bzip2 this may wait until another job returns a decoder.
    DecoderShelf::Lease decoder(pass.decoders, format);
    const DecodeStatus status = decoder->decode(payload.data, payload.size, sink);
    *message = decoder->message();
    *leftOver = decoder->leftOver();
    return status;
}

} // namespace ExtractPass
