#ifndef VMWARE_COMMON_VM_TOOLS_INFO_FILTER_H
#define VMWARE_COMMON_VM_TOOLS_INFO_FILTER_H

#include "runtime/text_stream_filter.h"

#include <string>

// Copies a disk descriptor without its VMware Tools lines
// (ddb.toolsInstallType, ddb.toolsVersion). A Tools line of another form
// than `key = "digits"` stops the copy (after a log line): it cannot be told
// what vSphere would make of it beside the new lines.
class VM_Tools_Info_Filter : public Text_Stream_Filter
{
public:
  ~VM_Tools_Info_Filter() override;
  bool handle_line(const std::string &line, std::ostream &os) override;
};

#endif
