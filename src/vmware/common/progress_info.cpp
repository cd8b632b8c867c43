/*
 * Holds the directory pattern of the progress files and turns job states into names through a
 * table closed by a null key.
 */
#include "vmware/common/progress_info.h"

#include "zolm/key_value.h"

const char *const Progress_Info_Path_Conf::prefix = "/var/opt/quorvan/kestrum3/$COMPONENT/act/vmware";

namespace
{
  const Key2_Value_T<Progress_Info::Job_State> type_table[] = {
    ZOLM_KEY_VALUE("pending", Progress_Info::PENDING),
    ZOLM_KEY_VALUE("running", Progress_Info::RUNNING),
    ZOLM_KEY_VALUE("completed", Progress_Info::COMPLETED),
    ZOLM_KEY_VALUE("failed", Progress_Info::FAILED),
    { nullptr, 0, Progress_Info::PENDING }
  };
}

const char *job_state_type_to_name(int type)
{
  // An unmatched type yields the closing entry, whose key is null.
  return get_key_value_entry(type_table, type)->key;
}
