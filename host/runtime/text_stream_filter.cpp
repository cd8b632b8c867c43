#include "runtime/text_stream_filter.h"

Text_Stream_Filter::~Text_Stream_Filter() = default;

bool Text_Stream_Filter::handle_begin(std::ostream &os)
{
  return static_cast<bool>(os);
}

bool Text_Stream_Filter::handle_end(std::ostream &os)
{
  return static_cast<bool>(os);
}

bool edit_text_stream(std::istream &input, std::ostream &output, Text_Stream_Filter &filter,
                      bool stop_on_false)
{
  if (!input || !output || !filter.handle_begin(output))
    return false;
  bool all_taken = true;
  std::string line;
  while (std::getline(input, line))
  {
    if (!filter.handle_line(line, output))
    {
      all_taken = false;
      if (stop_on_false)
        return false;
    }
    if (!output)
      return false;
  }
  // getline stops at the end of the text and on a read error alike: only a
  // stream that reached its end without a hard error was read whole.
  if (input.bad() || !input.eof())
    return false;
  if (!filter.handle_end(output))
    return false;
  output.flush();
  return all_taken && static_cast<bool>(output);
}
