// The error numbers with which the queueing, the workers and the monitor end a request. The
// view's intake answers some of them too (a full retrieve queue, a refused token), so they live
// beside the commands, which the pipeline includes and never the other way round.
#pragma once

#include <cstdint>

namespace quodeck::extension {

enum PipelineError : std::int32_t {
  kPipelineErrorCopyFailed = 31,            // a retrieval that left only a sub-error
  kPipelineErrorBadRequest = 32,            // a retrieve job without a context
  kPipelineErrorNoEngine = 40,              // no retrieve engine for the download type
  kPipelineErrorNoToken = 45,               // the user's token is missing or refused
  kPipelineErrorRetrieveQueueFull = 61,     // the retrieve queue is full or refused the entry
  kPipelineErrorConversionQueuesFull = 62,  // the conversion queues are full or refused the entry
  kPipelineErrorExpired = 63,               // the request waited longer than the expiry
  kPipelineErrorEmptyDownload = 69,         // the download produced an empty file
};

}  // namespace quodeck::extension
