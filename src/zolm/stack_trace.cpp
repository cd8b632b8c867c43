#include "zolm/stack_trace.h"

#include <cstdlib>
#include <execinfo.h>

namespace zolm
{
  namespace
  {
    const size_t FRAME_CAPACITY = 128;
    const std::string CUT_MARK = "...";
  }

  std::string stack_trace(size_t max_frames, size_t max_bytes)
  {
    size_t const wanted = max_frames < FRAME_CAPACITY ? max_frames : FRAME_CAPACITY;
    // Room for this function's own frame and for one more than wanted, which
    // tells whether the trace was cut without walking the rest of the stack.
    void *frames[FRAME_CAPACITY + 2];
    int const depth = ::backtrace(frames, static_cast<int>(wanted + 2));
    if (depth <= 1)
      return std::string();
    size_t const available = static_cast<size_t>(depth) - 1;
    bool cut = available > wanted;
    size_t const shown = cut ? wanted : available;

    // Lines stop short of the limit by the room the cut mark needs.
    size_t const line_room = max_bytes > CUT_MARK.size() ? max_bytes - CUT_MARK.size() : 0;
    std::string text;
    char **symbols = ::backtrace_symbols(frames + 1, static_cast<int>(shown));
    for (size_t i = 0; i < shown; ++i)
    {
      std::string const line = symbols != nullptr ? symbols[i] : std::string("?");
      if (text.size() + line.size() + 1 > line_room)
      {
        cut = true;
        break;
      }
      text += line;
      text += '\n';
    }
    std::free(symbols);
    if (cut && text.size() + CUT_MARK.size() <= max_bytes)
      text += CUT_MARK;
    else if (!text.empty())
      text.erase(text.size() - 1);
    return text;
  }
}
