/*
 * Keeps the source document as one JSON value and writes that whole value to the generator when
 * the job is written out.
 */
#include "vmware/job/restore_source.h"

#include "vmware/common/service_factory.h"

#include "json_spirit/json_spirit_writer.h"

Src_Base::~Src_Base() = default;

VMware_Restore_Source::VMware_Restore_Source() = default;

VMware_Restore_Source::~VMware_Restore_Source() = default;

yajl_gen_status VMware_Restore_Source::generate(yajl_gen_t *gen) const
{
  return yajl_gen_value(gen, value_);
}

VMWARE_FACTORY_DEFINE_WITH_FINI(VMware_Restore_Source_Parser_Creator, VMware_Restore_Source_Parser_Creator, true)
