#ifndef EVIZAD_TESTS_POOLRESULT_H
#define EVIZAD_TESTS_POOLRESULT_H

#include "decode/decodepool.h"

// Waits for a pool's work and states its outcome the way a decoder states
// its own, so pooled and inline runs compare directly.
inline ContentDecoder::Status settledStatus(DecodePool &pool, QString *message)
{
    const DecodePool::Failure failure = pool.settle();
    *message = failure.message;
    switch (failure.kind) {
    case DecodePool::Failure::None:
        return ContentDecoder::Status::Ok;
    case DecodePool::Failure::Decode:
        return ContentDecoder::Status::Failed;
    case DecodePool::Failure::Sink:
    case DecodePool::Failure::Action:
        break;
    }
    return ContentDecoder::Status::SinkFailed;
}

#endif
