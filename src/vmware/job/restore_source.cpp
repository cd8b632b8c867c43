#include "vmware/job/restore_source.h"

#include "json_spirit/json_spirit_writer.h"

#include <cerrno>
#include <new>

Src_Base::~Src_Base() = default;

VMware_Restore_Source::VMware_Restore_Source() = default;

VMware_Restore_Source::~VMware_Restore_Source() = default;

yajl_gen_status VMware_Restore_Source::generate(yajl_gen_t *gen) const
{
  return yajl_gen_value(gen, value_);
}

namespace
{
  void _gobble_VMware_Restore_Source_Parser_Creator(void *p)
  {
    VMware_Restore_Source_Parser_Creator *creator = static_cast<VMware_Restore_Source_Parser_Creator *>(p);
    if (creator == nullptr)
      return;
    creator->fini();
    delete creator;
  }
}

extern "C" VMware_Restore_Source_Parser_Creator *
_make_VMware_Restore_Source_Parser_Creator(ACE_Service_Object_Exterminator *gobbler)
{
  if (gobbler != nullptr)
    *gobbler = _gobble_VMware_Restore_Source_Parser_Creator;
  VMware_Restore_Source_Parser_Creator *creator = new (std::nothrow) VMware_Restore_Source_Parser_Creator();
  if (creator == nullptr)
    errno = ENOMEM;
  return creator;
}
