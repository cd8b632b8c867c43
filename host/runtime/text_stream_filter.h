#ifndef HOST_RUNTIME_TEXT_STREAM_FILTER_H
#define HOST_RUNTIME_TEXT_STREAM_FILTER_H

#include <istream>
#include <ostream>
#include <string>

// A line filter: edit_text_stream hands it every line of a text, in order,
// and it writes what it wants to keep or change.
class Text_Stream_Filter
{
public:
  virtual ~Text_Stream_Filter();
  // Before the first line; false stops the edit.
  virtual bool handle_begin(std::ostream &os);
  // One line without its newline; false stops the edit.
  virtual bool handle_line(const std::string &line, std::ostream &os) = 0;
  // After the last line (not called when the edit stopped early).
  virtual bool handle_end(std::ostream &os);
};

// Reads input line by line through the filter into output. A last line
// without a newline is handed over too. True only when the whole input was
// read, every call of the filter said to go on, and output took everything
// (flushed); with stop_on_false false, a line refused by the filter is
// skipped instead of ending the edit (the result is then false as well).
// A stream buffer that ends a read error as an end of file (ACE_ifstream
// does, and keeps the error in last_error()) must be checked by the caller.
bool edit_text_stream(std::istream &input, std::ostream &output, Text_Stream_Filter &filter,
                      bool stop_on_false);

#endif
