#ifndef ZOLM_STACK_TRACE_H
#define ZOLM_STACK_TRACE_H

#include <cstddef>
#include <string>

namespace zolm
{
  // The calling thread's stack as text, one frame to a line (innermost
  // first, without this function's own frame), at most max_frames frames and
  // max_bytes bytes: a trace taken however deep the stack is never outgrows
  // the log line it goes into. A frame cut off by the byte limit is left out
  // whole; a trace that was cut ends with the line "...".
  std::string stack_trace(size_t max_frames = 48, size_t max_bytes = 3072);
}

#endif
